/*
 * Runs the agent's login at the backup server and turns the outcome into log lines and the user's
 * box. LogInAgent converts the server and the name into fixed buffers once, then calls CallLogin
 * inside a LoginBusy. A failure on the API version is retried with mode "1", and a client-id
 * mismatch asks the user before a forced retry, also with mode "1". ReportOfFailedLogin chooses
 * the box text from the final code, and every log line names codes through the network library's
 * names.
 */
#include "agent_login.h"

#include <kvNetLink.h>
#include <kvStateDb.h>
#include <string.h>
#include <win32/wtext.h>
#include <wx/app.h>
#include <wx/busyinfo.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/intl.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <algorithm>

#include "agent_log.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

// A code the library has no name for is logged as its decimal number, so 42 gives "42".
wxString NetCodeName(UINT32 code) {
    const WCHAR* name = ZQNET_ErrCodeToStr(code);
    if (name == nullptr || name[0] == 0) {
        return wxString::Format("%u", static_cast<unsigned>(code));
    }
    return wxString::FromUTF8(kv::ToUtf8(reinterpret_cast<const char16_t*>(name)));
}

wxString AuthErrorLine(UINT32 code) {
    return "AGENT: AUTH_ERR ErrCode: " + NetCodeName(code);
}

void LogAuthError(UINT32 code) {
    WriteAgentLog(AuthErrorLine(code));
}

// One login call. The password sits in its working buffer only for the call.
UINT32 CallLogin(const WCHAR* identityPath, const WideBuffer& server, const WideBuffer& name,
                 const wxString& password, const wxString& mode, wxString& clientId) {
    WideBuffer passwordBuffer;
    WideBuffer modeBuffer;
    // Zeroed so that an answer the call leaves unwritten reads as an empty client id, which the
    // check below turns into a failure.
    WideBuffer answer = {};
    ToWideBuffer(password, passwordBuffer);
    ToWideBuffer(mode, modeBuffer);
    UINT32 code =
        ZQNET_net_cltpwdcid(identityPath, server, name, passwordBuffer, modeBuffer, answer);
    // Only the password buffer is wiped. explicit_bzero cannot be dropped as a dead store, as a
    // plain memset of a buffer about to go out of scope can be.
    explicit_bzero(passwordBuffer, sizeof passwordBuffer);
    clientId = wxString::FromUTF8(kv::ToUtf8(reinterpret_cast<const char16_t*>(answer)));
    if (code == ZQNET_SUCCESS && clientId.empty()) {
        code = ZQNET_ERR_NETAPI_CLTPWD_NETFAIL;
    }
    return code;
}

// Every window of the agent disabled and the busy notice shown while the
// server is asked; pending events are handled before they come back, so
// clicks made meanwhile reach disabled windows.
class LoginBusy {
public:
    // Members are built in declaration order. The disabler first disables the windows that already
    // exist, so the notice created after it stays enabled.
    explicit LoginBusy(wxWindow* uncovered)
        : disabler_(true), notice_(_("Authenticating Agent Name and Password, please wait...")) {
        LetTheNoticeDraw(uncovered);
    }
    // This body runs before the members are destroyed, so the flush happens while the windows are
    // still disabled and the notice still shows. Only then does the notice close and the windows
    // come back.
    ~LoginBusy() {
        if (wxTheApp != nullptr) {
            wxTheApp->Yield(true);
        }
    }

private:
    // The toolkit draws the notice from its loop, which the login call then
    // blocks: without this the notice would stay blank or unseen for the
    // whole call. Only drawing and window events are handled meanwhile (no
    // input), until the notice has drawn, within a bound.
    void LetTheNoticeDraw(wxWindow* uncovered) {
        if (wxTopLevelWindows.empty()) {
            return;
        }
        // The wxBusyInfo has just been created, so its window is taken to be the newest top-level
        // one, at the end of the list.
        wxWindow* notice = wxTopLevelWindows.GetLast()->GetData();
        KeepNoticeOff(notice, uncovered);
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        if (loop == nullptr) {
            return;
        }
        notice->Bind(wxEVT_PAINT, &LoginBusy::OnNoticePaint, this);
        // The wait runs at most 500 rounds, with a 10 ms sleep after each round in which the
        // notice has not drawn: about five seconds of sleeping before it gives up.
        for (int wait = 0; wait < kNoticeDrawWaits && !noticeDrawn_; ++wait) {
            loop->YieldFor(wxEVT_CATEGORY_UI);
            if (!noticeDrawn_) {
                wxMilliSleep(10);
            }
        }
        // Unbound before returning so that no later paint calls into this object.
        notice->Unbind(wxEVT_PAINT, &LoginBusy::OnNoticePaint, this);
    }

    void OnNoticePaint(wxPaintEvent& event) {
        noticeDrawn_ = true;
        event.Skip();
    }

    static constexpr int kNoticeDrawWaits = 500;  // 10 ms each

    wxWindowDisabler disabler_;
    wxBusyInfo notice_;
    bool noticeDrawn_ = false;
};

bool TakeOwnershipAsked() {
    const wxString message =
        _("Authentication failed.") + "\n\n" +
        ExpandTranslated(
            "The Agent account you are authenticating is currently associated to another "
            "computer.%N%NDo you wish to take ownership and associate this Agent account with "
            "this computer?%N%NIf you are not sure, click NO.");
    return ShowDialogBox({_("Authentication Error"), message, wxYES_NO | wxICON_EXCLAMATION}) ==
           wxYES;
}

// Only the placeholder marks an agent that never logged in; any other
// stored text, even an empty one, is the mode of an existing agent.
bool IsUnconfiguredAgent(const wxString& storedClientId) {
    return storedClientId == "QM";
}

}  // namespace

void KeepNoticeOff(wxWindow* notice, wxWindow* uncovered) {
    // Nothing moves when no list is given, when the notice is itself the list, or when the two do
    // not overlap.
    if (uncovered == nullptr || notice == uncovered) {
        return;
    }
    const wxRect noticeRect = notice->GetScreenRect();
    const wxRect listRect = uncovered->GetScreenRect();
    if (!noticeRect.Intersects(listRect)) {
        return;
    }
    constexpr int kGap = 8;
    const wxRect dialogRect = wxGetTopLevelParent(uncovered)->GetScreenRect();
    const wxRect screen = wxDisplay(uncovered).GetClientArea();
    const int width = noticeRect.GetWidth();
    const int height = noticeRect.GetHeight();
    const int centred = dialogRect.GetLeft() + (dialogRect.GetWidth() - width) / 2;
    // The centred x is clamped into the screen's client area, and GetRight is the last pixel,
    // hence the +1. Example: client area 0–1919 by 0–1039, a dialog at x 500 with width 600 and
    // bottom 799, and a notice of 400 by 100. Then x = 600 and below = 808, and 908 ≤ 1040, so the
    // notice moves to (600, 808).
    const int x = std::max(screen.GetLeft(), std::min(centred, screen.GetRight() + 1 - width));
    const int below = dialogRect.GetBottom() + 1 + kGap;
    const int above = dialogRect.GetTop() - kGap - height;
    if (below + height <= screen.GetBottom() + 1) {
        notice->Move(x, below);
    } else if (above >= screen.GetTop()) {
        notice->Move(x, above);
    } else if (listRect.GetLeft() - kGap - width >= screen.GetLeft()) {
        // Beside the list the notice keeps its height on screen. When no place fits, it stays
        // where it was.
        notice->Move(listRect.GetLeft() - kGap - width, noticeRect.GetTop());
    }
}

wxString LoginModeFor(const wxString& storedClientId) {
    return IsUnconfiguredAgent(storedClientId) ? wxString("0") : storedClientId;
}

AgentLoginResult LogInAgent(const WCHAR* identityPath, const wxString& server, const wxString& name,
                            const wxString& password, const wxString& storedClientId,
                            wxWindow* uncovered) {
    WideBuffer serverBuffer;
    WideBuffer nameBuffer;
    ToWideBuffer(server, serverBuffer);
    WriteAgentLog("AGENT: SETTING_AUTH_CLI_PWD");
    ToWideBuffer(name, nameBuffer);
    const wxString mode = LoginModeFor(storedClientId);
    WriteAgentLog(IsUnconfiguredAgent(storedClientId) ? "AGENT: NEW_UNCONFIG_AGENT"
                                                      : "AGENT: EXISTING_AGENT");

    // The first busy scope ends before any question box, so the windows are enabled again and the
    // notice is gone while the user answers.
    AgentLoginResult result;
    {
        LoginBusy busy(uncovered);
        WriteAgentLog("AGENT: AUTHEN_API_NEW");
        result.code =
            CallLogin(identityPath, serverBuffer, nameBuffer, password, mode, result.clientId);
        // A server that rejects the new API version is asked again with the older mode "1".
        if (result.code == ZQNET_ERR_NETAPI_APIVER_FAIL) {
            LogAuthError(result.code);
            WriteAgentLog("AGENT: AUTHEN_API_OLD");
            result.code =
                CallLogin(identityPath, serverBuffer, nameBuffer, password, "1", result.clientId);
        }
    }
    // A mismatch from either call leads to the question. When the user declines, the result keeps
    // the mismatch code and has ownershipDeclined set.
    if (result.code == ZQNET_ERR_NETAPI_CLTPWD_CIDFAIL) {
        WriteAgentLog("AGENT: AUTHEN_API_NEW_CID_MISMATCHED");
        LogAuthError(result.code);
        if (!TakeOwnershipAsked()) {
            result.ownershipDeclined = true;
            return result;
        }
        LoginBusy busy(uncovered);
        WriteAgentLog("AGENT: AUTHEN_API_NEW_FORCE_CID");
        result.code =
            CallLogin(identityPath, serverBuffer, nameBuffer, password, "1", result.clientId);
    }
    return result;
}

FailedLoginReport ReportOfFailedLogin(const AgentLoginResult& result) {
    if (result.ownershipDeclined) {
        return {std::nullopt, "AGENT: AUTHEN_API_NEW_FORCE_CID ABORTED"};
    }
    // Only a wrong password or an unknown client name gives the credentials text; every other code
    // gives the network text.
    const bool refused = result.code == ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL ||
                         result.code == ZQNET_ERR_NETAPI_CLTPWD_NOCLIENT;
    const wxString message =
        refused ? ExpandTranslated("Authentication failed:%N%NInvaild Agent Name or Password.")
                : ExpandTranslated(
                      "Authentication failed:%N%NPlease check network connection and %P IP "
                      "address.");
    return {DialogBox{_("Authentication Error"), message, wxOK | wxICON_EXCLAMATION},
            AuthErrorLine(result.code)};
}

}  // namespace kvagent
