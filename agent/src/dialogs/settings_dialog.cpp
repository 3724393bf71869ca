/*
 * Builds and runs the agent's settings dialog. The build lays out the fields and an empty disk
 * panel, fills in the stored server and name from the state database, then reads the disk table
 * and adds one block per disk with its check box, label and usage bars. Apply and Cancel collect
 * what the window holds and hand it, with the callbacks made by Services(), to the rules in
 * settings_rules; the dialog only shows the box they return and ends with their result. End closes
 * the database and sets ended_, after which every handler returns at once.
 */
#include "settings_dialog.h"

#include <kvNetLink.h>
#include <win32/wtext.h>
#include <wx/button.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/statbox.h>
#include <wx/statline.h>

#include <algorithm>

#include "agent_log.h"
#include "agent_login.h"
#include "data_folder_files.h"
#include "dialog_box.h"
#include "dialog_results.h"
#include "dialog_setup.h"
#include "disk_list_model.h"
#include "settings_input.h"
#include "settings_rules.h"
#include "text_helpers.h"

namespace kvagent {

// Registered for creation by name under the class name the agent core uses.
KV_DIALOG_CLASS_INFO(SettingsDialog, "configure")

wxBEGIN_EVENT_TABLE(SettingsDialog, wxDialog) EVT_CLOSE(SettingsDialog::OnCloseWindow)
    EVT_BUTTON(kSettingsApplyId, SettingsDialog::OnApplyClick)
        EVT_BUTTON(kSettingsCancelId, SettingsDialog::OnCancelClick) wxEND_EVENT_TABLE()

            namespace {
    // Fixed window ids for the three fields, the disk panel and the two dividing lines.
    constexpr int kServerTextId = 10007;
    constexpr int kNameTextId = 10008;
    constexpr int kPasswordTextId = 10009;
    constexpr int kDiskPanelId = 10000;
    constexpr int kHorizontalLineId = 10001;
    constexpr int kVerticalLineId = 10018;

    // File names inside the agent's data folder; DataFolderFile turns each into a full path.
    const WCHAR kStructTocName[] = u"struct.toc";
    const WCHAR kIdentityName[] = u"identity.ppk";
    const WCHAR kDiskTocName[] = u"dsk.toc";

    // The 8-point bold Tahoma used for the intro text and the disk heading.
    wxFont BoldTahoma() {
        return wxFont(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false,
                      "Tahoma");
    }

    // Turns a WCHAR string from the state database or the disk library into a wxString by way of
    // UTF-8.
    wxString WideText(const WCHAR* text) {
        return wxString::FromUTF8(kv::ToUtf8(reinterpret_cast<const char16_t*>(text)));
    }

}  // namespace

// Used for creation by class name; Clear makes the rows so they exist before a later Create runs
// the build.
SettingsDialog::SettingsDialog() {
    Clear();
}

SettingsDialog::SettingsDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                               const wxPoint& position, const wxSize& size, long style) {
    // Clear must come before Create, because Create runs CreateControls, which reads into toc_ and
    // configRow_.
    Clear();
    Create(parent, id, caption, position, size, style);
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::Clear() {
    // make_unique with no arguments value-initialises, so both rows start zeroed before the
    // database and the disk library fill them.
    toc_ = std::make_unique<TocDataStruct>();
    configRow_ = std::make_unique<DbConfigRow>();
}

bool SettingsDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                            const wxPoint& position, const wxSize& size, long style) {
    // CreateDialogWindow runs CreateControls while the window is being created.
    return CreateDialogWindow(
        *this, parent, id, caption, position, size, style, [this] { CreateControls(); }, "dialog");
}

int SettingsDialog::ShowModal() {
    return ShowModalUnlessBuildFailed(*this, database_, ended_);
}

// The order matters: the controls must exist before their texts and limits are set, and configRow_
// must be read before BuildDiskList presets the stored choice from it. A failed table read leaves
// the panel holding only its message row.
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
    // A group box holds two columns split by a vertical line, the fields on the left and the
    // scrolling disk panel on the right; the buttons sit right-aligned below it.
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

    // The label and its field get the same proportion, so each half of a row takes the same width.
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
    // A one-pixel scroll unit with a zero virtual size lets the later FitInside calls set the
    // scrollable height to what the panel holds.
    diskPanel_->SetScrollbars(1, 1, 0, 0);
    diskSizer_ = new wxBoxSizer(wxVERTICAL);
    diskPanel_->SetSizer(diskSizer_);
    // 370 x 300 keeps the panel at a usable size while it is still empty or holds only the message
    // row.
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

// The length limits stop typing past the buffers, and the validators filter keys;
// CheckSettingsInput repeats the character check at Apply for text that was pasted in.
void SettingsDialog::SetInputLimits() {
    serverText_->SetMaxLength(kServerMaxChars);
    nameText_->SetMaxLength(kNameMaxChars);
    passwordText_->SetMaxLength(kPasswordMaxChars);
    serverText_->SetValidator(ServerValidator());
    nameText_->SetValidator(NameValidator());
    passwordText_->SetValidator(PasswordValidator());
}

void SettingsDialog::ReadCurrentValues() {
    // Open and Check each take the log line to write if their step fails.
    database_.Open("AGENT: KV_CONFIG_OPEN_DB_ERR");
    database_.Check(ZQSDB_getconfig(database_.Handle(), configRow_.get()),
                    "AGENT: KV_CONFIG_GETCONFIG_FAILED");
    database_.Check(ZQSDB_getstate(database_.Handle(), &stateRow_, &bsiRow_, &cibRow_),
                    "AGENT: KV_CONFIG_GETSTATE_FAILED");
    const wxString client = WideText(configRow_->client);
    const wxString server = WideText(configRow_->server);
    // The placeholder values for an unset client or server show as empty fields rather than as the
    // placeholder text.
    nameText_->ChangeValue(client == WideText(ZQSDB_UNSET_CLIENT) ? wxString() : client);
    serverText_->ChangeValue(server == WideText(ZQSDB_UNSET) ? wxString() : server);
}

bool SettingsDialog::ReadTableOfContents() {
    // If the request cannot be sent, the table is not read at all and the panel shows its message
    // row.
    const DWORD request = ZQSDB_SendRQ(ZQSDB_EVENT_USR);
    if (request != ZQSDB_SUCCESS) {
        ShowMessageRow();
        WriteAgentLog("AGENT: SENT_EVT_STRUCT_TOC_ERR - " + StateDbCodeName(request));
        return false;
    }
    WideBuffer path;
    // read starts at the disk library's open error, so a data-folder path that cannot be built
    // takes the same path as a file that cannot be opened.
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

// The message is placed centred inside the disk panel itself, and FitInside updates the panel's
// scroll size to fit it.
void SettingsDialog::ShowMessageRow() {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    diskSizer_->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    messageRow_ = new wxStaticText(diskPanel_, wxID_STATIC, _("Unable to get disk information"),
                                   wxDefaultPosition, wxDefaultSize, 0, "staticText");
    row->Add(messageRow_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    diskPanel_->FitInside();
}

// All check boxes and labels are made first, in model order, so diskChecks_[d] and diskLabels_[d]
// always match model.disks[d]; the second loop places them by that index.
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
        // For example, a best size of 58 x 52 gives a minimum of 65 x 52.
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
            // Bar 0 joins the first row beside the check box, and each later bar gets a new
            // right-aligned row. A disk with three bars therefore takes three rows and adds three
            // entries to diskRowSizers_.
            wxBoxSizer* row = firstRow;
            if (b > 0) {
                row = new wxBoxSizer(wxHORIZONTAL);
                diskSizer_->Add(row, 0, wxALIGN_RIGHT | wxALL, 5);
            }
            diskRowSizers_.push_back(row);
            const UsageBarSpec& spec = disk.bars[b];
            // Each gauge is made with a range of 100 and uses the colour, text and value the model
            // gave for this bar.
            auto* bar = new SGauge(diskPanel_, wxID_STATIC, 100, wxDefaultPosition, wxSize(235, 40),
                                   spec.colour, spec.text, spec.value);
            usageBars_.push_back(bar);
            // A horizontal row aligns its items only vertically.
            row->Add(bar, 0, wxALL, 2);
        }
        diskSizer_->Add(new wxStaticLine(diskPanel_, wxID_STATIC, wxDefaultPosition, wxDefaultSize,
                                         wxLI_HORIZONTAL, "staticLine"),
                        0, wxGROW | wxALL, 5);
        // A disk the model marks as not selectable keeps its bars, but its check box and label are
        // greyed.
        if (!disk.selectable) {
            diskChecks_[d]->Disable();
            diskLabels_[d]->Disable();
        }
    }
    // FitInside runs once all blocks are placed. PresetStoredChoice must follow the loops, because
    // it indexes diskChecks_.
    diskPanel_->FitInside();
    PresetStoredChoice();

    // With no NTFS volume every disk is disabled, including any the stored choice just ticked.
    // Apply reads IsEnabled as selectable, so each counts as "0" and Apply reports that no disk
    // was chosen.
    if (!model.hasNtfsVolume) {
        for (size_t d = 0; d < diskChecks_.size(); ++d) {
            diskChecks_[d]->Disable();
            diskLabels_[d]->Disable();
        }
        ShowDialogBox({ExpandTranslated("%P Agent: Warning"),
                       _("No valid NTFS drive (volume) available.") + "\n\n" +
                           ExpandTranslated("%P Agent requires at least one NTFS drive (volume) "
                                            "to be present on your machine.") +
                           "\n" + _("Volume Shadow Copy service requires one NTFS drive (volume)."),
                       wxOK | wxICON_EXCLAMATION});
    }
}

// The stored choice holds one character per disk in list order, and a "1" at position i ticks
// check box i. For example, "0101" with three disks ticks only the second; the extra character is
// ignored, and a shorter string leaves the remaining disks unticked.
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

// Bundles the dialog's open database handle and the agent's functions as callbacks. The ones that
// capture this read toc_ and diskPanel_ when called, so the bundle must not outlive the dialog.
SettingsServices SettingsDialog::Services() {
    SettingsServices services;
    services.database = database_.Handle();
    services.log = [](const wxString& line) { WriteAgentLog(line); };
    services.identityPath = [](WideBuffer& path) { return DataFolderFile(kIdentityName, path); };
    services.createIdentity = [](const WCHAR* path) {
        return static_cast<int>(ZQNET_createsshid(path));
    };
    services.deleteIdentity = [](const WCHAR* path) { ZQNET_delsshid(path); };
    services.logIn = [this](const WCHAR* identity, const wxString& server, const wxString& name,
                            const wxString& password, const wxString& storedClientId) {
        return LogInAgent(identity, server, name, password, storedClientId, diskPanel_);
    };
    services.writeDiskToc = [this]() -> UINT32 {
        WideBuffer path;
        // Without a path, the disk library's open-for-write error is returned, so the caller logs
        // it like any other failed write.
        if (!DataFolderFile(kDiskTocName, path)) {
            return ZQPRB_ERR_SAVETOC_FILETOC_OPENWERR;
        }
        return ZQPRB_GenerateTocFile(path, toc_.get(), 1);
    };
    services.removeDiskTable = [] { RemoveDataFolderFile(kStructTocName); };
    return services;
}

// Takes each check box's ticked and enabled state in list order. The box is shown and answered
// before afterBox runs, and End comes last because it closes the database.
void SettingsDialog::OnApplyClick(wxCommandEvent& /*event*/) {
    if (ended_) {
        return;
    }
    SettingsFields fields;
    fields.server = serverText_->GetValue();
    fields.name = nameText_->GetValue();
    fields.password = passwordText_->GetValue();
    for (wxCheckBox* check : diskChecks_) {
        fields.ticked.push_back(check->GetValue());
        fields.selectable.push_back(check->IsEnabled());
    }
    const SettingsOutcome outcome = ApplySettings(fields, *configRow_, Services());
    if (outcome.box) {
        ShowDialogBox(*outcome.box);
    }
    if (outcome.afterBox) {
        outcome.afterBox();
    }
    if (outcome.result) {
        End(*outcome.result);
    }
}

void SettingsDialog::End(int result) {
    database_.Close();
    ended_ = true;
    // ended_ is set before EndModal, so any event that arrives while the modal loop unwinds is
    // ignored by the handlers.
    EndModal(result);
}

void SettingsDialog::OnCancelClick(wxCommandEvent& /*event*/) {
    if (ended_) {
        return;
    }
    // The Cancel button always asks before cancelling.
    ConfirmCancel(kSettingsCancelId, true);
}

void SettingsDialog::OnCloseWindow(wxCloseEvent& event) {
    if (ended_) {
        return;
    }
    // A close that cannot be refused ends the dialog as a confirmed cancel.
    ConfirmCancel(kSettingsDialogId, event.CanVeto());
}

// ended_ is checked again after the question, because the dialog can end while the question box is
// open. Services() reads the database handle, so it is built before End closes the database.
void SettingsDialog::ConfirmCancel(int result, bool ask) {
    if (ask) {
        const int answer = ShowDialogBox(CancelSettingsQuestion(), this);
        if (answer != wxYES || ended_) {
            return;
        }
    }
    CancelSettings(Services());
    End(result);
}

}  // namespace kvagent
