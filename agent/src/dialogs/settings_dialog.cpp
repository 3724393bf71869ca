#include "settings_dialog.h"

#include <kvNetLink.h>
#include <win32/wtext.h>
#include <wx/button.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/statbox.h>
#include <wx/statline.h>

#include <algorithm>

#include "agent_log.h"
#include "agent_login.h"
#include "data_folder_files.h"
#include "dialog_results.h"
#include "dialog_setup.h"
#include "disk_list_model.h"
#include "settings_input.h"
#include "text_helpers.h"

namespace kvagent {

// Registered for creation by name under the class name the agent core uses.
KV_DIALOG_CLASS_INFO(SettingsDialog, "configure")

wxBEGIN_EVENT_TABLE(SettingsDialog, wxDialog) EVT_CLOSE(SettingsDialog::OnCloseWindow)
    EVT_BUTTON(kSettingsApplyId, SettingsDialog::OnApplyClick)
        EVT_BUTTON(kSettingsCancelId, SettingsDialog::OnCancelClick) wxEND_EVENT_TABLE()

            namespace {
    constexpr int kServerTextId = 10007;
    constexpr int kNameTextId = 10008;
    constexpr int kPasswordTextId = 10009;
    constexpr int kDiskPanelId = 10000;
    constexpr int kHorizontalLineId = 10001;
    constexpr int kVerticalLineId = 10018;

    const WCHAR kStructTocName[] = u"struct.toc";
    const WCHAR kIdentityName[] = u"identity.ppk";
    const WCHAR kDiskTocName[] = u"dsk.toc";

    wxFont BoldTahoma() {
        return wxFont(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false,
                      "Tahoma");
    }

    wxString WideText(const WCHAR* text) {
        return wxString::FromUTF8(kv::ToUtf8(reinterpret_cast<const char16_t*>(text)));
    }

    wxString DiskProbeCodeName(UINT32 code) {
        const WCHAR* name = ZQPRB_ErrCodeToStr(code);
        if (name == nullptr || name[0] == 0) {
            return wxString::Format("%u", static_cast<unsigned>(code));
        }
        return WideText(name);
    }

    void ShowInputError(const wxString& english) {
        wxMessageBox(ExpandTranslated(english), ExpandTranslated("%P Agent: Input Error"),
                     wxOK | wxICON_EXCLAMATION);
    }

}  // namespace

SettingsDialog::SettingsDialog() {
    Clear();
}

SettingsDialog::SettingsDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                               const wxPoint& position, const wxSize& size, long style) {
    Clear();
    Create(parent, id, caption, position, size, style);
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::Clear() {
    toc_ = std::make_unique<TocDataStruct>();
    configRow_ = std::make_unique<DbConfigRow>();
}

bool SettingsDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                            const wxPoint& position, const wxSize& size, long style) {
    return CreateDialogWindow(
        *this, parent, id, caption, position, size, style, [this] { CreateControls(); }, "dialog");
}

int SettingsDialog::ShowModal() {
    return ShowModalUnlessBuildFailed(*this, database_, ended_);
}

void SettingsDialog::CreateControls() {
    WriteAgentLog("AGENT: KV_SETTING_START");
    BuildLayout();
    SetTexts();
    SetInputLimits();
    ReadCurrentValues();
    if (!ReadTableOfContents()) {
        return;
    }
    BuildDiskList();
}

void SettingsDialog::BuildLayout() {
    auto* topSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(topSizer);

    auto* groupBox = new wxStaticBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                     wxDefaultSize, 0, "groupBox");
    auto* groupSizer = new wxStaticBoxSizer(groupBox, wxHORIZONTAL);
    topSizer->Add(groupSizer, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    auto* leftColumn = new wxBoxSizer(wxVERTICAL);
    groupSizer->Add(leftColumn, 0, wxALL, 5);
    introText_ = new wxStaticText(this, wxID_STATIC, wxEmptyString, wxDefaultPosition,
                                  wxDefaultSize, 0, "staticText");
    introText_->SetFont(BoldTahoma());
    leftColumn->Add(introText_, 0, wxGROW | wxALL, 5);
    leftColumn->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    leftColumn->Add(new wxStaticLine(this, kHorizontalLineId, wxDefaultPosition, wxDefaultSize,
                                     wxLI_HORIZONTAL, "staticLine"),
                    0, wxGROW | wxALL, 5);

    auto addRow = [&](wxStaticText* label, wxTextCtrl* text) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        leftColumn->Add(row, 0, wxGROW | wxALL, 5);
        row->Add(label, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        row->Add(text, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    };
    serverLabel_ = new wxStaticText(this, wxID_STATIC, wxEmptyString, wxDefaultPosition,
                                    wxDefaultSize, 0, "staticText");
    serverText_ = new wxTextCtrl(this, kServerTextId, wxEmptyString, wxDefaultPosition,
                                 wxDefaultSize, 0, wxDefaultValidator, "text");
    addRow(serverLabel_, serverText_);
    auto* nameLabel = new wxStaticText(this, wxID_STATIC, _("Agent Name:"), wxDefaultPosition,
                                       wxDefaultSize, 0, "staticText");
    nameText_ = new wxTextCtrl(this, kNameTextId, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                               0, wxDefaultValidator, "text");
    addRow(nameLabel, nameText_);
    auto* passwordLabel = new wxStaticText(this, wxID_STATIC, _("Agent Password:"),
                                           wxDefaultPosition, wxDefaultSize, 0, "staticText");
    passwordText_ = new wxTextCtrl(this, kPasswordTextId, wxEmptyString, wxDefaultPosition,
                                   wxDefaultSize, wxTE_PASSWORD, wxDefaultValidator, "text");
    addRow(passwordLabel, passwordText_);

    groupSizer->Add(new wxStaticLine(this, kVerticalLineId, wxDefaultPosition, wxDefaultSize,
                                     wxLI_VERTICAL, "staticLine"),
                    0, wxGROW | wxALL, 5);

    auto* rightColumn = new wxBoxSizer(wxVERTICAL);
    groupSizer->Add(rightColumn, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    auto* diskHeading = new wxStaticText(this, wxID_STATIC, _("Select disk(s) to backup:"),
                                         wxDefaultPosition, wxDefaultSize, 0, "staticText");
    diskHeading->SetFont(BoldTahoma());
    rightColumn->Add(diskHeading, 0, wxALL, 5);
    diskPanel_ = new wxScrolledWindow(this, kDiskPanelId, wxDefaultPosition, wxDefaultSize,
                                      wxSUNKEN_BORDER | wxVSCROLL, "panel");
    diskPanel_->SetBackgroundColour(wxColour(255, 255, 255));
    rightColumn->Add(diskPanel_, 1, wxGROW | wxALL, 5);
    diskPanel_->SetScrollbars(1, 1, 0, 0);
    diskSizer_ = new wxBoxSizer(wxVERTICAL);
    diskPanel_->SetSizer(diskSizer_);
    diskPanel_->SetMinSize(wxSize(370, 300));

    topSizer->Add(2, 2, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    topSizer->Add(buttonRow, 0, wxALIGN_RIGHT | wxALL, 5);
    applyButton_ = new wxButton(this, kSettingsApplyId, _("Apply"), wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, "button");
    buttonRow->Add(applyButton_, 0, wxALIGN_CENTER_VERTICAL, 5);
    buttonRow->Add(5, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    cancelButton_ = new wxButton(this, kSettingsCancelId, _("Cancel"), wxDefaultPosition,
                                 wxDefaultSize, 0, wxDefaultValidator, "button");
    buttonRow->Add(cancelButton_, 0, wxALIGN_CENTER_VERTICAL, 5);
}

void SettingsDialog::SetTexts() {
    SetTitle(ExpandTranslated("%P Agent: Settings"));
    introText_->SetLabel(
        ExpandTranslated("Enter %P IP Address, Agent Name and Password.%N%NSelect the disk(s) to "
                         "backup."));
    serverLabel_->SetLabel(ExpandTranslated("%P IP Address:"));
}

void SettingsDialog::SetInputLimits() {
    serverText_->SetMaxLength(kServerMaxChars);
    nameText_->SetMaxLength(kNameMaxChars);
    passwordText_->SetMaxLength(kPasswordMaxChars);
    serverText_->SetValidator(ServerValidator());
    nameText_->SetValidator(NameValidator());
    passwordText_->SetValidator(PasswordValidator());
}

void SettingsDialog::ReadCurrentValues() {
    database_.Open("AGENT: KV_CONFIG_OPEN_DB_ERR");
    database_.Check(ZQSDB_getconfig(database_.Handle(), configRow_.get()),
                    "AGENT: KV_CONFIG_GETCONFIG_FAILED");
    database_.Check(ZQSDB_getstate(database_.Handle(), &stateRow_, &bsiRow_, &cibRow_),
                    "AGENT: KV_CONFIG_GETSTATE_FAILED");
    const wxString client = WideText(configRow_->client);
    const wxString server = WideText(configRow_->server);
    nameText_->ChangeValue(client == WideText(ZQSDB_UNSET_CLIENT) ? wxString() : client);
    serverText_->ChangeValue(server == WideText(ZQSDB_UNSET) ? wxString() : server);
}

bool SettingsDialog::ReadTableOfContents() {
    const DWORD request = ZQSDB_SendRQ(ZQSDB_EVENT_USR);
    if (request != ZQSDB_SUCCESS) {
        ShowMessageRow();
        WriteAgentLog("AGENT: SENT_EVT_STRUCT_TOC_ERR - " + StateDbCodeName(request));
        return false;
    }
    WideBuffer path;
    UINT32 read = ZQPRB_ERR_READ_TOCSTRUCT_OPENERR;
    if (DataFolderFile(kStructTocName, path)) {
        read = ZQPRB_ReadTocDataStruct(toc_.get(), path);
    }
    // A table that could not be read whole counts as one without disks.
    if (read != 0 || toc_->DiskCount == 0) {
        ShowMessageRow();
        WriteAgentLog("AGENT: SETTING_GET_DISKTOC_ERR");
        return false;
    }
    return true;
}

void SettingsDialog::ShowMessageRow() {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    diskSizer_->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    messageRow_ = new wxStaticText(diskPanel_, wxID_STATIC, _("Unable to get disk information"),
                                   wxDefaultPosition, wxDefaultSize, 0, "staticText");
    row->Add(messageRow_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    diskPanel_->FitInside();
}

void SettingsDialog::BuildDiskList() {
    const DiskListModel model = kvagent::BuildDiskList(*toc_);
    for (const DiskEntry& disk : model.disks) {
        auto* check = new wxCheckBox(diskPanel_, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                     wxDefaultSize, 0, wxDefaultValidator, "check");
        check->SetValue(false);
        diskChecks_.push_back(check);
        auto* label = new wxStaticText(diskPanel_, wxID_ANY, disk.label, wxDefaultPosition,
                                       wxSize(65, 40), 0, "staticText");
        // 65 x 40 holds the three lines in the system's dialog font; a larger
        // font widens the label rather than cutting its lines off.
        const wxSize best = label->GetBestSize();
        label->SetMinSize(wxSize(std::max(65, best.GetWidth()), std::max(40, best.GetHeight())));
        diskLabels_.push_back(label);
    }
    for (size_t d = 0; d < model.disks.size(); ++d) {
        const DiskEntry& disk = model.disks[d];
        // The disk's first row holds its check box, its label and its first
        // bar; each further bar stands in a row of its own below it.
        auto* firstRow = new wxBoxSizer(wxHORIZONTAL);
        diskSizer_->Add(firstRow, 0, wxALIGN_RIGHT | wxALL, 5);
        firstRow->Add(diskChecks_[d], 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        firstRow->Add(diskLabels_[d], 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        for (size_t b = 0; b < disk.bars.size(); ++b) {
            wxBoxSizer* row = firstRow;
            if (b > 0) {
                row = new wxBoxSizer(wxHORIZONTAL);
                diskSizer_->Add(row, 0, wxALIGN_RIGHT | wxALL, 5);
            }
            diskRowSizers_.push_back(row);
            const UsageBarSpec& spec = disk.bars[b];
            auto* bar = new SGauge(diskPanel_, wxID_STATIC, 100, wxDefaultPosition, wxSize(235, 40),
                                   spec.colour, spec.text, spec.value);
            usageBars_.push_back(bar);
            // A horizontal row aligns its items only vertically.
            row->Add(bar, 0, wxALL, 2);
        }
        diskSizer_->Add(new wxStaticLine(diskPanel_, wxID_STATIC, wxDefaultPosition, wxDefaultSize,
                                         wxLI_HORIZONTAL, "staticLine"),
                        0, wxGROW | wxALL, 5);
        if (!disk.selectable) {
            diskChecks_[d]->Disable();
            diskLabels_[d]->Disable();
        }
    }
    diskPanel_->FitInside();
    PresetStoredChoice();

    if (!model.hasNtfsVolume) {
        for (size_t d = 0; d < diskChecks_.size(); ++d) {
            diskChecks_[d]->Disable();
            diskLabels_[d]->Disable();
        }
        wxMessageBox(_("No valid NTFS drive (volume) available.") + "\n\n" +
                         ExpandTranslated("%P Agent requires at least one NTFS drive (volume) "
                                          "to be present on your machine.") +
                         "\n" + _("Volume Shadow Copy service requires one NTFS drive (volume)."),
                     ExpandTranslated("%P Agent: Warning"), wxOK | wxICON_EXCLAMATION);
    }
}

void SettingsDialog::PresetStoredChoice() {
    const wxString stored = WideText(configRow_->disk);
    if (stored == WideText(ZQSDB_UNSET)) {
        return;
    }
    for (size_t i = 0; i < stored.length() && i < diskChecks_.size(); ++i) {
        if (stored[i] == '1') {
            diskChecks_[i]->SetValue(true);
        }
    }
}

void SettingsDialog::OnApplyClick(wxCommandEvent& /*event*/) {
    if (ended_) {
        return;
    }
    const wxString server = serverText_->GetValue();
    const wxString name = nameText_->GetValue().Lower();
    const wxString password = passwordText_->GetValue();
    std::vector<bool> ticked;
    std::vector<bool> selectable;
    for (wxCheckBox* check : diskChecks_) {
        ticked.push_back(check->GetValue());
        selectable.push_back(check->IsEnabled());
    }
    switch (CheckSettingsInput(server, name, password, DiskSelectionText(ticked, selectable))) {
        case SettingsInputFault::BlankField:
            ShowInputError(
                "One or more required fields are blank.%N%NPlease fill in all "
                "required fields.");
            return;
        case SettingsInputFault::InvalidCharacter:
            ShowInputError("Input field contains invalid non-English characters.");
            return;
        case SettingsInputFault::NoDiskChosen:
            ShowInputError(
                "No disk has being selected for backup.%N%NPlease select at least "
                "one disk.");
            return;
        case SettingsInputFault::None:
            break;
    }
    WideBuffer identity;
    if (!DataFolderFile(kIdentityName, identity) || ZQNET_createsshid(identity) != 0) {
        wxMessageBox(ExpandTranslated("Unable to create communication ID."),
                     ExpandTranslated("%P Agent: Error"), wxOK | wxICON_EXCLAMATION);
        WriteAgentLog("AGENT: SETTING_CREATE_SSHID_ERR");
        return;
    }
    WriteAgentLog("AGENT: SETTING_CREATE_SSHID");
    const AgentLoginResult login =
        LogInAgent(identity, server, name, password, WideText(configRow_->cid));
    if (login.code == 0) {
        WriteAgentLog("AGENT: SETTING_AUTH_CLI_PWD_PASSED");
        WriteAgentLog("AGENT: SETTING_DELETE_SSHID");
        ZQNET_delsshid(identity);
        StoreAppliedSettings(server, name, DiskSelectionText(ticked, selectable), login.clientId);
    } else {
        ReportFailedLogin(login);
    }
    WriteAgentLog("AGENT: SETTING_DELETE_SSHID");
    ZQNET_delsshid(identity);
}

void SettingsDialog::StoreAppliedSettings(const wxString& server, const wxString& name,
                                          const wxString& selection, const wxString& clientId) {
    ToWideBuffer(server, configRow_->server);
    ToWideBuffer(name, configRow_->client);
    ToWideBuffer(selection, configRow_->disk);
    ToWideBuffer(clientId, configRow_->cid);
    WriteAgentLog("AGENT: SETTING_WRITE_KVAGENT_DB");
    const DWORD configCode = ZQSDB_setconfig(database_.Handle(), configRow_.get());
    if (configCode != ZQSDB_SUCCESS) {
        EndWithDatabaseError("AGENT: KV_CONFIG_SETCONFIG_FAILED - " + StateDbCodeName(configCode));
        return;
    }
    WriteAgentLog("AGENT: SETTING_GEN_DSK_TOC");
    WideBuffer tocPath;
    UINT32 tocCode = ZQPRB_ERR_SAVETOC_FILETOC_OPENWERR;
    if (DataFolderFile(kDiskTocName, tocPath)) {
        tocCode = ZQPRB_GenerateTocFile(tocPath, toc_.get(), 1);
    }
    if (tocCode != 0) {
        EndWithDatabaseError("AGENT: KV_CONFIG_GEN_DSK_TOC_FAILED - " + DiskProbeCodeName(tocCode));
        return;
    }
    // The two flags alone: what the service wrote meanwhile into the other
    // values of the state row stays.
    WriteAgentLog("AGENT: SETTING_RESET_PHYDSK_RECOV");
    DWORD stateCode = ZQSDB_setstateflag(database_.Handle(), ZQSDB_FLAG_RECOVERED, 0);
    if (stateCode == ZQSDB_SUCCESS) {
        stateCode = ZQSDB_setstateflag(database_.Handle(), ZQSDB_FLAG_PHYDISKCHG, 0);
    }
    if (stateCode != ZQSDB_SUCCESS) {
        EndWithDatabaseError("AGENT: KV_CONFIG_SETSTATE_FAILED - " + StateDbCodeName(stateCode));
        return;
    }
    database_.Close();
    ended_ = true;
    EndModal(kSettingsApplyId);
}

void SettingsDialog::EndWithDatabaseError(const wxString& logLine) {
    WriteAgentLog(logLine);
    database_.Close();
    ended_ = true;
    EndModal(kResultDatabaseError);
}

void SettingsDialog::OnCancelClick(wxCommandEvent& /*event*/) {
    if (ended_) {
        return;
    }
    ConfirmCancel(kSettingsCancelId, true);
}

void SettingsDialog::OnCloseWindow(wxCloseEvent& event) {
    if (ended_) {
        return;
    }
    // A close that cannot be refused ends the dialog as a confirmed cancel.
    ConfirmCancel(kSettingsDialogId, event.CanVeto());
}

void SettingsDialog::ConfirmCancel(int result, bool ask) {
    if (ask) {
        const int answer = wxMessageBox(
            ExpandTranslated("Do you really want to cancel %P Agent settings?%N%N%P Agent will "
                             "revert to existing settings."),
            ExpandTranslated("%P Agent: Question"), wxYES_NO | wxICON_QUESTION, this);
        if (answer != wxYES || ended_) {
            return;
        }
    }
    RemoveDataFolderFile(kStructTocName);
    WideBuffer identity;
    DataFolderFile(kIdentityName, identity);
    WriteAgentLog("AGENT: SETTING_DELETE_SSHID");
    ZQNET_delsshid(identity);
    WriteAgentLog("AGENT: SETTING_CANCEL");
    database_.Close();
    ended_ = true;
    EndModal(result);
}

}  // namespace kvagent
