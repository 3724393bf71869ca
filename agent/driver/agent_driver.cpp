/*
 * Serves test requests from a Unix socket on a thread of its own and answers each one on the wx
 * GUI thread. Start binds the socket and a wake pipe. Serve then accepts one client at a time, and
 * ServeClient cuts that client's input into tab-separated request lines. Each request is posted
 * with CallAfter to Answer, which reads or changes agent state, windows, the dialog recorder and
 * the opened-dialog list. Meanwhile the socket thread waits on a promise and then writes the
 * records and a last ok or error line. Stop writes to the wake pipe so that both poll loops
 * return, joins the thread and removes the socket file.
 */
#include "agent_driver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/hyperlink.h>
#include <wx/listbox.h>
#include <wx/taskbar.h>
#include <wx/toplevel.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include "agent_app.h"
#include "agent_globals.h"
#include "agent_state.h"
#include "balloon_notice.h"
#include "dialog_opening.h"
#include "dialog_recorder.h"
#include "driver_protocol.h"
#include "main_gui.h"
#include "notice_window.h"
#include "tray_icon.h"

namespace kvagent::driver {
namespace {

std::string Utf8(const wxString& text) {
    return std::string(text.utf8_str());
}

std::string Number(long value) {
    return std::to_string(value);
}

std::string Record(const std::vector<std::string>& fields) {
    return JoinFields(fields);
}

// Appends one record for this window, then recurses depth first into each child that is not
// top-level, at depth plus one. Top-level children are skipped because the windows command reaches
// each of them through wxTopLevelWindows.
void ReportWindow(wxWindow* window, int depth, std::vector<std::string>* records) {
    // Hidden windows have no place on the screen: their own rectangle then.
    wxWindow* top = wxGetTopLevelParent(window);
    wxRect rect = top != nullptr && top->IsShown() ? window->GetScreenRect() : window->GetRect();
    // List items are joined with line feeds, which JoinFields escapes as \n, so the record stays
    // on one line; for example, items A and B give the field A\nB.
    std::string items;
    // Stays -1 for any window that is not a list box.
    int rows = -1;
    if (auto* list = dynamic_cast<wxItemContainerImmutable*>(window)) {
        for (unsigned i = 0; i < list->GetCount(); ++i) {
            items += (i == 0 ? "" : "\n") + Utf8(list->GetString(i));
        }
    }
    if (auto* list = dynamic_cast<wxListBox*>(window)) {
        rows = list->GetCountPerPage();
    }
    records->push_back(
        Record({Number(depth), Utf8(window->GetClassInfo()->GetClassName()),
                Utf8(window->GetName()), Utf8(window->GetLabel()), Number(window->IsShown()),
                Number(window->IsEnabled()), Number(rect.x), Number(rect.y), Number(rect.width),
                Number(rect.height), items, Number(rows)}));
    for (wxWindow* child : window->GetChildren()) {
        if (!child->IsTopLevel()) {
            ReportWindow(child, depth + 1, records);
        }
    }
}

// Copies the whole screen into a bitmap of the screen's size and writes it as PNG; false when the
// blit or the save fails.
bool SaveScreen(const std::string& path) {
    wxScreenDC screen;
    wxSize size = screen.GetSize();
    wxBitmap shot(size.x, size.y);
    {
        // The memory DC lives only inside this block, so the bitmap is no longer selected into it
        // when SaveFile runs.
        wxMemoryDC memory(shot);
        if (!memory.Blit(0, 0, size.x, size.y, &screen, 0, 0)) {
            return false;
        }
    }
    return shot.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
}

// The menu command the tray menu's Exit sends, queued to the tray icon as a
// choice the user made now.
void QueueTrayExit(MainGui* main) {
    if (AgentTrayIcon* tray = main->TrayIcon()) {
        // Without a tray icon nothing is queued, and callers still report success.
        tray->QueueEvent(new wxCommandEvent(wxEVT_MENU, kTrayExit));
    }
}

}  // namespace

AgentDriver::AgentDriver(DialogRecorder& recorder) : recorder_(recorder) {}

AgentDriver::~AgentDriver() {
    Stop();
}

bool AgentDriver::Start(const std::string& socketPath) {
    sockaddr_un address{};
    // sun_path needs room for a terminating NUL, so a path as long as the array is refused; the
    // zeroed address supplies that NUL after memcpy.
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
        return false;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    int wake[2];
    // The wake pipe lets Stop break the blocking poll calls in Serve and ServeClient.
    if (pipe2(wake, O_CLOEXEC) != 0) {
        return false;
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Removes a socket file left behind at this path, which would otherwise make bind fail.
    unlink(socketPath.c_str());
    // Every failure goes through Stop, which closes whichever descriptors were opened and sets
    // them back to -1.
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
        Stop();
        return false;
    }
    path_ = socketPath;
    // The thread starts only once every descriptor and path_ are set, because Serve reads them
    // without a lock.
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void AgentDriver::CloseOwnDatabase(ZQSDB_DBHANDLE applicationDatabase) {
    // A handle equal to the application's is not closed here, because the application closes that
    // one itself; the field is cleared in both cases, so a second call closes nothing.
    if (ownDatabase_ != nullptr && ownDatabase_ != applicationDatabase) {
        ZQSDB_closeDB(&ownDatabase_);
    }
    ownDatabase_ = nullptr;
}

void AgentDriver::Stop() {
    // Set before the wake byte, so either loop sees it once poll returns. The byte is never read,
    // so every later poll on the pipe returns at once.
    stopping_ = true;
    if (wakeWrite_ >= 0) {
        char wake = 1;
        (void)!write(wakeWrite_, &wake, 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // Descriptors go back to -1 and path_ is cleared, so when the destructor calls Stop again
    // after an explicit Stop, nothing is closed or unlinked twice.
    for (int* fd : {&listener_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (!path_.empty()) {
        unlink(path_.c_str());
        path_.clear();
    }
}

void AgentDriver::Serve() {
    while (!stopping_) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        // A poll error or a wake byte only loops back to the stopping_ check. Clients are served
        // one after another, each to its end, before the next accept.
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            continue;
        }
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            ServeClient(client);
            close(client);
        }
    }
}

void AgentDriver::ServeClient(int fd) {
    // pending holds the bytes after the last line feed. For example, reads of "ping\nfl" and then
    // "ags\n" answer ping at once and flags once the rest arrives.
    std::string pending;
    char buffer[4096];
    while (!stopping_) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            continue;
        }
        ssize_t got = read(fd, buffer, sizeof buffer);
        // End of input or a read error ends this client; Serve then closes its descriptor.
        if (got <= 0) {
            return;
        }
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            // SplitFields always returns at least one field, so Answer can read request[0] even
            // for an empty line.
            std::vector<std::string> request = SplitFields(pending.substr(0, end));
            pending.erase(0, end + 1);
            // The answer is made on the GUI thread; a request still queued
            // when the agent ends is dropped with the queue.
            struct Result {
                std::promise<void> done;
                std::vector<std::string> records;
                std::string error;
                bool ok = false;
            };
            // Shared ownership keeps the promise and the records alive if this thread returns
            // before the GUI thread runs the posted call.
            auto result = std::make_shared<Result>();
            std::future<void> done = result->done.get_future();
            wxTheApp->CallAfter([this, request, result] {
                result->ok = Answer(request, &result->records, &result->error);
                result->done.set_value();
            });
            // An answer made is sent also when the agent is ending (the box
            // that was ended let its start-up fail, for one).
            bool ready = false;
            // Waiting in 50 ms steps lets Stop end the wait. Stop joins this thread from the GUI
            // thread, which then cannot run the posted call.
            while (!ready && !stopping_) {
                ready = done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
            }
            if (!ready) {
                return;
            }
            std::string answer;
            for (const std::string& record : result->records) {
                answer += "* " + record + "\n";
            }
            // Each record gets the "* " prefix and the reason is escaped; for example, records
            // "a\tb" and "c" with success give "* a\tb\n* c\nok\n".
            answer += result->ok ? "ok\n" : "error " + EscapeField(result->error) + "\n";
            // MSG_NOSIGNAL keeps a departed client from raising SIGPIPE; a short or failed send
            // ends the connection.
            if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(answer.size())) {
                return;
            }
        }
    }
}

// Dispatches on the command and its exact field count. A known command with the wrong count falls
// through to the unknown-request error; for example, "notify\t1" gives "unknown request notify".
bool AgentDriver::Answer(const std::vector<std::string>& request, std::vector<std::string>* records,
                         std::string* error) {
    const std::string& command = request[0];
    AgentState& state = wxGetApp().State();
    MainGui* main = wxGetApp().MainWindow();
    if (command == "ping") {
        return true;
    }
    if (command == "flags") {
        // Atomics and booleans are widened to long, so each one prints as 0 or 1 through Number.
        const std::pair<const char*, long> kFlags[] = {
            {"AgentIdle", state.agentIdle.load()},
            {"BalloonVisible", state.notices.visible.load()},
            {"TrayIconFailed", state.trayIconFailed},
            {"AutoStart", state.autoStart},
            {"EndSessionAllowed", state.sessionEnd.endSessionAllowed},
            {"LogoffRequested", state.sessionEnd.logoffRequested},
            {"BalloonTimer", main != nullptr && main->BalloonTimerRunning()},
            {"LogTimer", main != nullptr && main->LogTimerRunning()},
        };
        for (const auto& [name, value] : kFlags) {
            records->push_back(Record({name, Number(value)}));
        }
        records->push_back(Record({"UiLanguage", Utf8(UiLanguage)}));
        return true;
    }
    if (command == "tray") {
        AgentTrayIcon* tray = main != nullptr ? main->TrayIcon() : nullptr;
        records->push_back(Record({"icon", Number(state.trayShown.index)}));
        records->push_back(Record({"tooltip", Utf8(state.trayShown.tooltip)}));
        records->push_back(
            Record({"installed", Number(tray != nullptr && tray->IsIconInstalled())}));
        records->push_back(Record({"available", Number(wxTaskBarIcon::IsAvailable())}));
        return true;
    }
    if (command == "trayicon" && request.size() == 3) {
        AgentTrayIcon* tray = main != nullptr ? main->TrayIcon() : nullptr;
        if (tray == nullptr) {
            *error = "no tray icon";
            return false;
        }
        // atoi turns a non-numeric index into 0; a false from SetTrayIcon becomes the "not set"
        // error.
        if (!SetTrayIcon(*tray, state.trayShown, atoi(request[1].c_str()),
                         wxString::FromUTF8(request[2]))) {
            *error = "not set";
            return false;
        }
        return true;
    }
    if (command == "windows") {
        for (wxWindow* top : wxTopLevelWindows) {
            ReportWindow(top, 0, records);
        }
        return true;
    }
    if (command == "notices") {
        for (wxWindow* top : wxTopLevelWindows) {
            auto* notice = dynamic_cast<notice::NotificationMessageDialog*>(top);
            // Notices already being destroyed are skipped, so a closing one is not reported.
            if (notice == nullptr || notice->IsBeingDeleted()) {
                continue;
            }
            wxRect rect = notice->GetScreenRect();
            records->push_back(Record(
                {Number(notice->IsShown()), Number(rect.x), Number(rect.y), Number(rect.width),
                 Number(rect.height), Utf8(notice->TitleText()), Utf8(notice->MessageText()),
                 Number(notice->HideTimerRunning()), Number(notice->HasPicture())}));
        }
        return true;
    }
    if (command == "notify" && request.size() == 5) {
        if (main == nullptr) {
            *error = "no main window";
            return false;
        }
        // The shared pending notice is filled first; then the balloon is shown and its repeat
        // timer restarted with the same values.
        notice::PendingNotice& pending = state.notices.pending;
        pending.iconCode = atoi(request[1].c_str());
        pending.timeout = atoi(request[2].c_str());
        pending.title = wxString::FromUTF8(request[3]);
        pending.message = wxString::FromUTF8(request[4]);
        main->ShowBalloon(pending.title, pending.message, pending.iconCode, pending.timeout);
        main->RestartBalloonTimer();
        return true;
    }
    if (command == "boxes") {
        for (const DialogRecord& box : recorder_.Records()) {
            records->push_back(Record(
                {Utf8(box.className), Utf8(box.title), Utf8(box.message), Utf8(box.answer)}));
        }
        return true;
    }
    if ((command == "answer" || command == "dismiss") && request.size() == 2) {
        // answer only queues the id for the next box the recorder sees. dismiss ends the innermost
        // box open now and fails when none is open.
        int id = DialogIdFromText(wxString::FromUTF8(request[1]));
        if (id == wxID_NONE) {
            *error = "unknown id " + request[1];
            return false;
        }
        if (command == "answer") {
            recorder_.QueueAnswer(id);
            return true;
        }
        if (!recorder_.Dismiss(id)) {
            *error = "no box open";
            return false;
        }
        return true;
    }
    if (command == "open" && request.size() == 2) {
        // The dialog opens later on the GUI thread, so this answer is sent before it runs.
        if (!OpenDialogLater(request[1])) {
            *error = "unknown dialog " + request[1];
            return false;
        }
        return true;
    }
    if (command == "opened") {
        for (const OpenedDialog& dialog : OpenedDialogs()) {
            records->push_back(Record({dialog.name, dialog.result}));
        }
        return true;
    }
    if (command == "shot" && request.size() == 2) {
        if (!SaveScreen(request[1])) {
            *error = "screenshot failed";
            return false;
        }
        return true;
    }
    if (command == "mainstate") {
        // The database as the service's answer opens it, then the main
        // state, after this answer (a box it shows waits for its end).
        if (state.database == nullptr) {
            // ownDatabase_ remembers a handle opened here so that CloseOwnDatabase can close it at
            // exit. If the open fails, the state keeps no database and the main state is still
            // requested.
            ZQSDB_DBHANDLE database = nullptr;
            if (ZQSDB_openDB(ZQSDB_DB_FILE_NAME, &database) == 0) {
                state.database = database;
                ownDatabase_ = database;
            }
        }
        // Looks the main window up again when it runs, since the window may be gone by then.
        wxTheApp->CallAfter([] {
            if (MainGui* window = wxGetApp().MainWindow()) {
                window->GetMainState();
            }
        });
        return true;
    }
    if (command == "workers") {
        MainGui* window = wxGetApp().MainWindow();
        records->push_back(
            Record({"cib", Number(window != nullptr && window->CibThreadRunning())}));
        records->push_back(Record({"action", Number(state.actionLinkMode.load())}));
        return true;
    }
    if ((command == "pausesync" || command == "resumesync") &&
        (request.size() == 1 || (request.size() == 2 && request[1] == "exit"))) {
        // The Pause Sync link is never enabled: its handler is reached by its
        // event alone, queued here and handled after this answer.
        if (main == nullptr) {
            *error = "no main window";
            return false;
        }
        // Queued events are handled in order after this answer, so with exit the link's handler
        // runs before the tray Exit.
        main->GetEventHandler()->QueueEvent(new wxHyperlinkEvent(
            main, command == "pausesync" ? kIdPauseSyncLink : kIdResumeSyncLink, wxString()));
        if (request.size() == 2) {
            // The tray menu's Exit, chosen while the switch waits.
            QueueTrayExit(main);
        }
        return true;
    }
    if (command == "trayexit") {
        if (main == nullptr) {
            *error = "no main window";
            return false;
        }
        QueueTrayExit(main);
        return true;
    }
    *error = "unknown request " + command;
    return false;
}

}  // namespace kvagent::driver
