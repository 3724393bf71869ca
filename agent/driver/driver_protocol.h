// The protocol of the agent's driven build (tests only; the product has no
// driver). The driven build listens on the Unix socket named by the
// environment variable KV_AGENT_DRIVER and answers one request at a time on
// the agent's GUI thread.
//
// A request is one line: the command, then its arguments, separated by tabs.
// An answer is zero or more records, each a line "* " followed by its fields
// separated by tabs, then a last line "ok" or "error <reason>". Texts in
// requests and records escape a backslash, tab and line feed as "\\", "\t"
// and "\n".
//
//   ping                      nothing
//   flags                     "<name>\t<value>" for AgentIdle, BalloonVisible,
//                             TrayIconFailed, AutoStart, EndSessionAllowed,
//                             LogoffRequested, BalloonTimer and LogTimer (1
//                             while running), UiLanguage
//   tray                      "icon\t<index>", "tooltip\t<text>",
//                             "installed\t<0|1>", "available\t<0|1>"
//   trayicon <index> <tooltip>
//                             what a state display does to the tray: the
//                             icon of the index set with the tooltip
//   windows                   every window, top-level ones first, each
//                             followed by its children:
//                             "<depth>\t<class>\t<name>\t<label>\t<shown>\t
//                             <enabled>\t<x>\t<y>\t<width>\t<height>\t<items>\t
//                             <rows>" (screen rectangle; items of a list, one
//                             a line; rows: how many a list shows whole, -1)
//   notices                   each notice window: "<shown>\t<x>\t<y>\t<width>\t
//                             <height>\t<title>\t<message>\t<hide timer 0|1>\t
//                             <picture 0|1>"
//   notify <code> <timeout> <title> <message>
//                             what a state display does: the pending notice
//                             set and shown, the two-hourly repetition started
//   boxes                     every modal box and dialog so far, in order:
//                             "<class>\t<title>\t<message>\t<answer>" (answer:
//                             the id it ended with, "open" while it shows)
//   answer <id>               the next box ends with this id (wxID_YES, ...,
//                             or "yes", "no", "ok", "cancel") without showing
//   dismiss <id>              the box that is open ends with this id
//   shot <png path>           the whole screen, as the agent's display shows it
//   open <dialog>             opens the dialog (Settings, BackupType,
//                             ScheduleBackup, Options, About, BadSectorWarning,
//                             ShutDown) as the main window's link does, right
//                             after this answer
//   opened                    each dialog opened so far, in order:
//                             "<dialog>\t<result>" (result: the id it ended
//                             with, "open" while it runs)
//   mainstate                 opens KVAgent.db of the working folder when the
//                             agent has no database yet, then shows the main
//                             state (after the answer)
//   workers                   "cib\t<0|1>" (the protection thread runs),
//                             "action\t<ActionLinkMode>"
//   pausesync [exit]          the Pause Sync link's event, handled after the
//                             answer (the link itself is never enabled); with
//                             "exit", the tray menu's Exit queued right after it
//                             (chosen while the pause waits)
//   resumesync [exit]         the same with the Resume Sync link's event
//   trayexit                  the tray menu's Exit, queued to the tray icon
#pragma once

#include <string>
#include <vector>

namespace kvagent::driver {

inline constexpr const char* kSocketVariable = "KV_AGENT_DRIVER";

inline std::string EscapeField(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

inline std::string UnescapeField(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[++i];
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return out;
}

// Splits a line at its tabs and unescapes each field.
inline std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(UnescapeField(line.substr(start, tab - start)));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// Joins fields into one line, each escaped.
inline std::string JoinFields(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        line += (i == 0 ? "" : "\t") + EscapeField(fields[i]);
    }
    return line;
}

}  // namespace kvagent::driver
