// The agent's dialogs in the test process: one GUI harness (Xvfb, Tahoma
// through its fontconfig file) and the toolkit started on it once per test
// program, message boxes answered and recorded through a modal hook,
// screenshots of one window, and the agent's Japanese catalog on request.
#pragma once

#include <gtest/gtest.h>
#include <wx/modalhook.h>
#include <wx/string.h>
#include <wx/toplevel.h>

#include <functional>
#include <string>
#include <vector>

namespace kvagent::testing {

// Started by the first test that asks; stopped when the test program ends.
// False (with the reason in *error) when the harness could not start.
bool StartDialogGui(std::string* error);

// Loads the agent's catalog of the language ("ja_JP") for the rest of the
// test program; false when the locale or the catalog is missing.
bool UseAgentCatalog(const wxString& language);

// Uses a catalog of the tests (tests/lang/<language>) for the rest of the
// test program, without changing the C library's locale.
bool UseTestCatalog(const wxString& language);

// Lets the toolkit handle what is pending: layout, paints, posted events.
void DrainEvents();

// A message box as it was shown: its text, caption and style.
struct ShownBox {
    wxString message;
    wxString caption;
    long style = 0;
};

// While it lives, every message box is recorded and answered with the
// next answer (wxID_OK when none are left) without being shown; any other
// modal dialog runs as usual, its title recorded.
class BoxRecorder : public wxModalDialogHook {
public:
    explicit BoxRecorder(std::vector<int> answers = {});
    ~BoxRecorder() override;

    const std::vector<ShownBox>& Boxes() const { return boxes_; }
    const std::vector<wxString>& DialogsShown() const { return dialogs_; }
    // Runs `look` as each box comes up, before it is answered: what the
    // world is like while the box is open.
    void LookAtEachBox(std::function<void()> look) { look_ = std::move(look); }

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    std::vector<int> answers_;
    std::function<void()> look_;
    std::vector<ShownBox> boxes_;
    std::vector<wxString> dialogs_;
};

// Shows the window, waits until it is drawn, and writes what the screen
// shows of it to the PNG file. False when the screenshot failed.
bool ScreenshotOfWindow(wxTopLevelWindow* window, const std::string& pngPath);

}  // namespace kvagent::testing
