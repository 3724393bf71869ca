#include "dialog_recorder.h"

#include <dlfcn.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

namespace kvagent::driver {
namespace {

// The texts a dialog shows: a box's message (and its extended part), or the
// static texts of any other dialog, one a line.
void CollectTexts(wxWindow* window, wxString* texts) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* text = dynamic_cast<wxStaticText*>(child)) {
            if (!texts->empty()) {
                *texts += "\n";
            }
            *texts += text->GetLabel();
        }
        CollectTexts(child, texts);
    }
}

wxString DialogTexts(wxDialog* dialog) {
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
        wxString message = box->GetMessage();
        if (!box->GetExtendedMessage().empty()) {
            message += "\n\n" + box->GetExtendedMessage();
        }
        return message;
    }
    wxString texts;
    CollectTexts(dialog, &texts);
    return texts;
}

// The toolkit's GTK boxes run GTK's own loop: they end with a GTK response.
bool RespondNative(wxDialog* dialog, int id) {
    int response = 0;
    switch (id) {
        case wxID_OK:
            response = -5;
            break;
        case wxID_CANCEL:
            response = -6;
            break;
        case wxID_YES:
            response = -8;
            break;
        case wxID_NO:
            response = -9;
            break;
        default:
            return false;
    }
    using Respond = void (*)(void*, int);
    auto respond = reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
    if (respond == nullptr || dialog->GetHandle() == nullptr) {
        return false;
    }
    respond(dialog->GetHandle(), response);
    return true;
}

}  // namespace

int DialogIdFromText(const wxString& text) {
    static const struct {
        const char* name;
        int id;
    } kNames[] = {{"yes", wxID_YES}, {"no", wxID_NO}, {"ok", wxID_OK}, {"cancel", wxID_CANCEL}};
    for (const auto& entry : kNames) {
        if (text.IsSameAs(entry.name, false)) {
            return entry.id;
        }
    }
    long id = 0;
    return text.ToLong(&id) ? static_cast<int>(id) : wxID_NONE;
}

int DialogRecorder::Enter(wxDialog* dialog) {
    // A box with its icon (the toolkit's generic message dialog) enters the
    // hook twice, from its own modal run and then from the dialog's: one box,
    // one record.
    for (const OpenDialog& open : open_) {
        if (open.dialog == dialog) {
            return wxID_NONE;
        }
    }
    DialogRecord record{dialog->GetClassInfo()->GetClassName(), dialog->GetTitle(),
                        DialogTexts(dialog), "open"};
    if (!answers_.empty()) {
        int id = answers_.front();
        answers_.pop_front();
        record.answer = wxString::Format("%d", id);
        records_.push_back(record);
        return id;
    }
    records_.push_back(record);
    open_.push_back({dialog, records_.size() - 1});
    return wxID_NONE;
}

void DialogRecorder::Exit(wxDialog* dialog) {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (it->dialog == dialog) {
            DialogRecord& record = records_[it->record];
            if (record.answer == "open") {
                // A box ended by the user's input: the toolkit's GTK boxes
                // keep no return code.
                int code = dialog->GetReturnCode();
                record.answer = code != 0 ? wxString::Format("%d", code) : wxString("closed");
            }
            open_.erase(std::next(it).base());
            return;  // the generic box's second pass finds it gone
        }
    }
}

bool DialogRecorder::Dismiss(int id) {
    if (open_.empty()) {
        return false;
    }
    OpenDialog& open = open_.back();
    records_[open.record].answer = wxString::Format("%d", id);
    if (dynamic_cast<wxMessageDialog*>(open.dialog) != nullptr) {
        return RespondNative(open.dialog, id);
    }
    open.dialog->EndModal(id);
    return true;
}

}  // namespace kvagent::driver
