// The driven build's hook on modal boxes and dialogs: records the class,
// title and texts of each, answers the next ones with ids queued by the test
// (without showing them) and ends the open one on request.
#pragma once

#include <wx/modalhook.h>
#include <wx/string.h>

#include <deque>
#include <vector>

namespace kvagent::driver {

struct DialogRecord {
    wxString className;
    wxString title;
    wxString message;
    wxString answer;  // the id it ended with, "open" while it shows
};

class DialogRecorder : public wxModalDialogHook {
public:
    const std::vector<DialogRecord>& Records() const { return records_; }
    void QueueAnswer(int id) { answers_.push_back(id); }
    // Ends the box that is open (the innermost) with the id; false when none.
    bool Dismiss(int id);

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    struct OpenDialog {
        wxDialog* dialog;
        size_t record;
    };
    std::vector<DialogRecord> records_;
    std::deque<int> answers_;
    std::vector<OpenDialog> open_;
};

// An id by its name ("yes", "no", "ok", "cancel") or number; wxID_NONE when
// neither.
int DialogIdFromText(const wxString& text);

}  // namespace kvagent::driver
