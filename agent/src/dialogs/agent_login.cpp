#include "agent_login.h"

#include <kvNetLink.h>
#include <kvStateDb.h>
#include <string.h>
#include <win32/wtext.h>
#include <wx/app.h>
#include <wx/busyinfo.h>
#include <wx/evtloop.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include "agent_log.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

wxString NetCodeName(UINT32 code) {
    const WCHAR* name = ZQNET_ErrCodeToStr(code);
    if (name == nullptr || name[0] == 0) {
        return wxString::Format("%u", static_cast<unsigned>(code));
    }
    return wxString::FromUTF8(kv::ToUtf8(reinterpret_cast<const char16_t*>(name)));
}

void LogAuthError(UINT32 code) {
    WriteAgentLog("AGENT: AUTH_ERR ErrCode: " + NetCodeName(code));
}

// One login call. The password sits in its working buffer only for the call.
UINT32 CallLogin(const WCHAR* identityPath, const WideBuffer& server, const WideBuffer& name,
                 const wxString& password, const wxString& mode, wxString& clientId) {
    WideBuffer passwordBuffer;
    WideBuffer modeBuffer;
    WideBuffer answer = {};
    ToWideBuffer(password, passwordBuffer);
    ToWideBuffer(mode, modeBuffer);
    UINT32 code =
        ZQNET_net_cltpwdcid(identityPath, server, name, passwordBuffer, modeBuffer, answer);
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
    LoginBusy()
        : disabler_(true), notice_(_("Authenticating Agent Name and Password, please wait...")) {
        LetTheNoticeDraw();
    }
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
    void LetTheNoticeDraw() {
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        if (loop == nullptr || wxTopLevelWindows.empty()) {
            return;
        }
        wxWindow* notice = wxTopLevelWindows.GetLast()->GetData();
        notice->Bind(wxEVT_PAINT, &LoginBusy::OnNoticePaint, this);
        for (int wait = 0; wait < kNoticeDrawWaits && !noticeDrawn_; ++wait) {
            loop->YieldFor(wxEVT_CATEGORY_UI);
            if (!noticeDrawn_) {
                wxMilliSleep(10);
            }
        }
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
    return wxMessageBox(message, _("Authentication Error"), wxYES_NO | wxICON_EXCLAMATION) == wxYES;
}

}  // namespace

wxString LoginModeFor(const wxString& storedClientId) {
    if (storedClientId.empty() || storedClientId == "QM") {
        return "0";
    }
    return storedClientId;
}

AgentLoginResult LogInAgent(const WCHAR* identityPath, const wxString& server, const wxString& name,
                            const wxString& password, const wxString& storedClientId) {
    WideBuffer serverBuffer;
    WideBuffer nameBuffer;
    ToWideBuffer(server, serverBuffer);
    WriteAgentLog("AGENT: SETTING_AUTH_CLI_PWD");
    ToWideBuffer(name, nameBuffer);
    const wxString mode = LoginModeFor(storedClientId);
    WriteAgentLog(mode == "0" ? "AGENT: NEW_UNCONFIG_AGENT" : "AGENT: EXISTING_AGENT");

    AgentLoginResult result;
    {
        LoginBusy busy;
        WriteAgentLog("AGENT: AUTHEN_API_NEW");
        result.code =
            CallLogin(identityPath, serverBuffer, nameBuffer, password, mode, result.clientId);
        if (result.code == ZQNET_ERR_NETAPI_APIVER_FAIL) {
            LogAuthError(result.code);
            WriteAgentLog("AGENT: AUTHEN_API_OLD");
            result.code =
                CallLogin(identityPath, serverBuffer, nameBuffer, password, "1", result.clientId);
        }
    }
    if (result.code == ZQNET_ERR_NETAPI_CLTPWD_CIDFAIL) {
        WriteAgentLog("AGENT: AUTHEN_API_NEW_CID_MISMATCHED");
        LogAuthError(result.code);
        if (!TakeOwnershipAsked()) {
            result.ownershipDeclined = true;
            return result;
        }
        LoginBusy busy;
        WriteAgentLog("AGENT: AUTHEN_API_NEW_FORCE_CID");
        result.code =
            CallLogin(identityPath, serverBuffer, nameBuffer, password, "1", result.clientId);
    }
    return result;
}

void ReportFailedLogin(const AgentLoginResult& result) {
    if (result.ownershipDeclined) {
        WriteAgentLog("AGENT: AUTHEN_API_NEW_FORCE_CID ABORTED");
        return;
    }
    const bool refused = result.code == ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL ||
                         result.code == ZQNET_ERR_NETAPI_CLTPWD_NOCLIENT;
    const wxString message =
        refused ? ExpandTranslated("Authentication failed:%N%NInvaild Agent Name or Password.")
                : ExpandTranslated(
                      "Authentication failed:%N%NPlease check network connection and %P IP "
                      "address.");
    wxMessageBox(message, _("Authentication Error"), wxOK | wxICON_EXCLAMATION);
    LogAuthError(result.code);
}

}  // namespace kvagent
