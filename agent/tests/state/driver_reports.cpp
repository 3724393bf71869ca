/*
 * Answers the tests' questions about what the driven agent reports: its window list, its boxes and
 * its notices. Searches take the first match in list order. The window list puts each depth-0
 * window before its deeper children, so TopLevelWindows can cut one window and its subtree out of
 * it. Each client overload fetches a fresh list on every call, so a wait loop sees the agent's
 * current state each time it asks.
 */
#include "driver_reports.h"

#include <algorithm>
#include <iterator>

namespace kvagent::testing {

size_t CountOf(const std::string& text, const std::string& piece) {
    // Each search starts just past the previous match, so matches never overlap: "aa" in "aaaa"
    // counts 2, not 3.
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

namespace {

// Returns the first matching label in list order; with shownOnly false, a hidden static text can
// match too.
std::string StaticTextHolding(const std::vector<WindowReport>& windows, const std::string& piece,
                              bool shownOnly) {
    for (const WindowReport& window : windows) {
        if (window.className == "wxStaticText" && (window.shown || !shownOnly) &&
            window.label.find(piece) != std::string::npos) {
            return window.label;
        }
    }
    return std::string();
}

}  // namespace

std::string TextHolding(const std::vector<WindowReport>& windows, const std::string& piece) {
    return StaticTextHolding(windows, piece, false);
}

std::string TextHolding(const AgentDriverClient& agent, const std::string& piece) {
    return TextHolding(agent.Windows(), piece);
}

std::string ShownTextHolding(const std::vector<WindowReport>& windows, const std::string& piece) {
    return StaticTextHolding(windows, piece, true);
}

bool Shows(const std::vector<WindowReport>& windows, const std::string& className,
           const std::string& label) {
    return std::any_of(windows.begin(), windows.end(), [&](const WindowReport& w) {
        return w.className == className && w.label == label && w.shown;
    });
}

bool Shows(const AgentDriverClient& agent, const std::string& className, const std::string& label) {
    return Shows(agent.Windows(), className, label);
}

std::optional<WindowReport> Labelled(const std::vector<WindowReport>& windows,
                                     const std::string& start) {
    for (const WindowReport& window : windows) {
        // A prefix test: rfind from position 0 can match only at the start, so "Backup" matches
        // "Backup Settings" but not "Run Backup". Hidden windows are not skipped.
        if (window.label.rfind(start, 0) == 0) {
            return window;
        }
    }
    return std::nullopt;
}

bool ShowsLabel(const std::vector<WindowReport>& windows, const std::string& label) {
    return std::any_of(windows.begin(), windows.end(),
                       [&](const WindowReport& w) { return w.label == label && w.shown; });
}

std::vector<WindowReport> TopLevelWindows(const std::vector<WindowReport>& windows,
                                          const std::string& className) {
    std::vector<WindowReport> found;
    for (const WindowReport& window : windows) {
        // Only the first shown top-level window of the class is taken, and collection stops at the
        // next depth-0 window. For [A, a1, B, b1, C], with B the one of the class, the result is
        // [B, b1]. Children of other top-level windows are dropped because `found` is still empty
        // while they pass.
        if (window.depth == 0) {
            if (!found.empty()) {
                break;
            }
            if (window.className == className && window.shown) {
                found.push_back(window);
            }
        } else if (!found.empty()) {
            found.push_back(window);
        }
    }
    return found;
}

std::vector<WindowReport> OfClass(const std::vector<WindowReport>& windows,
                                  const std::string& className) {
    std::vector<WindowReport> found;
    std::copy_if(windows.begin(), windows.end(), std::back_inserter(found),
                 [&](const WindowReport& w) { return w.className == className; });
    return found;
}

bool TopLevelShown(const AgentDriverClient& agent, const std::string& title) {
    for (const WindowReport& window : agent.Windows()) {
        // The first top-level window with this title decides, so an earlier hidden one masks a
        // later shown one.
        if (window.depth == 0 && window.label == title) {
            return window.shown;
        }
    }
    return false;
}

WindowReport ShownLink(const std::vector<WindowReport>& windows, const std::string& label) {
    for (const WindowReport& link : OfClass(windows, "ColouredLink")) {
        if (link.label == label && link.shown) {
            return link;
        }
    }
    // A default report; callers tell this from a real link by its empty class.
    return WindowReport{};
}

WindowReport ShownLink(const AgentDriverClient& agent, const std::string& label) {
    return ShownLink(agent.Windows(), label);
}

std::set<std::string> StaticTexts(const std::vector<WindowReport>& windows) {
    // The set drops duplicate labels and sorts them, so list order is lost.
    std::set<std::string> texts;
    for (const WindowReport& window : OfClass(windows, "wxStaticText")) {
        texts.insert(window.label);
    }
    return texts;
}

bool HasNotice(const AgentDriverClient& agent, const std::string& message) {
    const std::vector<NoticeReport> notices = agent.Notices();
    return std::any_of(notices.begin(), notices.end(), [&](const NoticeReport& notice) {
        // A substring test, so a notice that only contains the message also counts.
        return notice.message.find(message) != std::string::npos;
    });
}

std::optional<BoxReport> OpenBox(const AgentDriverClient& agent) {
    for (const BoxReport& box : agent.Boxes()) {
        if (box.answer == "open") {
            return box;
        }
    }
    return std::nullopt;
}

std::string LastAnswerOf(const AgentDriverClient& agent, const std::string& className) {
    const std::vector<BoxReport> boxes = agent.Boxes();
    // Walks backwards so that the most recent box of the class wins.
    for (auto box = boxes.rbegin(); box != boxes.rend(); ++box) {
        if (box->className == className) {
            return box->answer;
        }
    }
    return std::string();
}

std::string BoxesSeen(const AgentDriverClient& agent) {
    std::string seen;
    for (const BoxReport& box : agent.Boxes()) {
        // Fields are joined with " | ", one box per line.
        seen += box.className + " | " + box.title + " | " + box.message + " | " + box.answer + "\n";
    }
    return seen;
}

}  // namespace kvagent::testing
