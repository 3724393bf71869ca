/*
 * Gives every dialog test in the program one GUI that is built once and kept: a harness display, a
 * started toolkit, the catalogs, event draining, a recorder for message boxes, and window
 * screenshots. Each fixture's SetUp calls StartDialogGui before it makes a dialog. The first call
 * builds the harness and starts the toolkit, and later calls reuse them. The environment is
 * registered with the test framework, so its TearDown releases the locale, the toolkit, the
 * harness and the settings folder when the program ends. ScreenshotOfWindow captures again and
 * again until the server has drawn a stable picture.
 */
#include "dialog_test_gui.h"

#include <kvtest/gui_harness.h>
#include <kvtest/shell_command.h>
#include <kvtest/wx_assert.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/intl.h>
#include <wx/translation.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace kvagent::testing {

namespace {

// Keeps the harness and the toolkit for the whole test program.
class DialogGuiEnvironment : public ::testing::Environment {
public:
    // Only the first call does the work; later calls just report whether the harness is ready.
    bool Start(std::string* error) {
        if (started_) {
            return harness_->Ready();
        }
        started_ = true;
        // A 1024 x 768 display without a tray, shared by every test of the program.
        harness_ = std::make_unique<kv::testing::GuiHarness>(
            kv::testing::GuiOptions{.width = 1024, .height = 768, .tray = false});
        if (!harness_->Ready()) {
            *error = harness_->Error();
            return false;
        }
        kv::testing::InstallWxAssertHandler();
        // A caret that does not blink keeps two screenshots in a row alike.
        char settings[] = "/tmp/kvgtk-XXXXXX";
        if (mkdtemp(settings) != nullptr) {
            settingsDir_ = settings;
            std::filesystem::create_directories(settingsDir_ + "/gtk-3.0");
            std::ofstream(settingsDir_ + "/gtk-3.0/settings.ini")
                << "[Settings]\ngtk-cursor-blink=false\n";
            // GTK reads $XDG_CONFIG_HOME/gtk-3.0/settings.ini, so the variable has to be set
            // before the toolkit starts below.
            setenv("XDG_CONFIG_HOME", settingsDir_.c_str(), 1);
        }
        // Static, so the argument strings outlive this call while the toolkit holds on to argv.
        static char program[] = "dialog_test";
        static char* argv[] = {program, nullptr};
        int argc = 1;
        // The instance must exist before wxEntryStart, which then initialises this plain wxApp.
        wxApp::SetInstance(new wxApp);
        if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
            *error = "the toolkit did not start on the harness display";
            return false;
        }
        toolkitStarted_ = true;
        return true;
    }

    // Order matters: the locale goes while the toolkit is still up, the toolkit is cleaned up
    // before the harness whose display it uses, and the settings folder goes last.
    void TearDown() override {
        locale_.reset();
        if (toolkitStarted_) {
            wxTheApp->OnExit();
            wxEntryCleanup();
        }
        harness_.reset();
        if (!settingsDir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(settingsDir_, ignored);
        }
    }

    // Takes a name such as "ja_JP". It returns false if the name is unknown, the locale can't be
    // set, or the "KorvaneAgent" catalog isn't found under KV_AGENT_LANG_DIR. A new wxLocale
    // replaces and deletes any earlier one. wxLOCALE_DONT_LOAD_DEFAULT keeps the toolkit's own
    // catalog out.
    bool UseCatalog(const wxString& language) {
        const wxLanguageInfo* info = wxLocale::FindLanguageInfo(language);
        if (info == nullptr) {
            return false;
        }
        locale_ = std::make_unique<wxLocale>();
        if (!locale_->Init(info->Language, wxLOCALE_DONT_LOAD_DEFAULT)) {
            return false;
        }
        locale_->AddCatalogLookupPathPrefix(KV_AGENT_LANG_DIR);
        return locale_->AddCatalog("KorvaneAgent");
    }

    const kv::testing::GuiHarness* Harness() const { return harness_.get(); }

private:
    bool started_ = false;
    bool toolkitStarted_ = false;
    std::unique_ptr<kv::testing::GuiHarness> harness_;
    std::unique_ptr<wxLocale> locale_;
    std::string settingsDir_;  // the toolkit's settings for the tests
};

// Built on first use; the test framework owns the environment once it is added and calls its
// TearDown at the end of the program.
DialogGuiEnvironment* Environment() {
    static DialogGuiEnvironment* environment = static_cast<DialogGuiEnvironment*>(
        ::testing::AddGlobalTestEnvironment(new DialogGuiEnvironment));
    return environment;
}

}  // namespace

bool StartDialogGui(std::string* error) {
    return Environment()->Start(error);
}

bool UseAgentCatalog(const wxString& language) {
    return Environment()->UseCatalog(language);
}

// Installs a new global wxTranslations for the test catalogs under KV_TEST_LANG_DIR; wx takes
// ownership and drops the previous one. It is installed even when the catalog fails to load, and
// the result only reports the load.
bool UseTestCatalog(const wxString& language) {
    auto* translations = new wxTranslations;
    translations->SetLanguage(language);
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(KV_TEST_LANG_DIR);
    const bool loaded = translations->AddCatalog("KorvaneAgent");
    wxTranslations::Set(translations);
    return loaded;
}

// One pass can queue more work (a Destroy is finished at idle time, for example), so twenty rounds
// of pending events, native dispatch and yield let chains of events settle before the next step.
void DrainEvents() {
    for (int round = 0; round < 20; ++round) {
        wxTheApp->ProcessPendingEvents();
        while (wxTheApp->Pending()) {
            wxTheApp->Dispatch();
        }
        wxTheApp->Yield(true);
    }
}

BoxRecorder::BoxRecorder(std::vector<int> answers) : answers_(std::move(answers)) {
    Register();
}

BoxRecorder::~BoxRecorder() = default;

// Message boxes are recorded as message, title and style, and get the queued answers in order.
// With answers {wxID_YES, wxID_NO}, the first box gets YES, the second NO, and every later one
// wxID_OK. Any other dialog is noted by title only and gets wxID_NONE.
int BoxRecorder::Enter(wxDialog* dialog) {
    auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
    if (box == nullptr) {
        dialogs_.push_back(dialog->GetTitle());
        return wxID_NONE;
    }
    boxes_.push_back({box->GetMessage(), box->GetTitle(), box->GetMessageDialogStyle()});
    // The optional look_ callback runs while the box is "open", before its answer is chosen.
    if (look_) {
        look_();
    }
    if (answers_.empty()) {
        return wxID_OK;
    }
    const int answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
}

void BoxRecorder::Exit(wxDialog* /*dialog*/) {}

namespace {

// The window's part of the screen as a PNG file; its pixels' mean (0 black
// to 1 white) in *mean. The file carries no times, so that two pictures of
// the same pixels are the same bytes however long a capture takes.
bool CropWindow(const kv::testing::GuiHarness& harness, const wxRect& rect,
                const std::string& pngPath, double* mean) {
    // ImageMagick crops the full-screen capture to the window rectangle, strips metadata and
    // date/time chunks, and then prints the crop's mean brightness.
    const std::string whole = pngPath + ".screen.png";
    if (!harness.Screenshot(whole)) {
        return false;
    }
    int status = -1;
    const std::string answer = kv::testing::RunShell(
        wxString::Format("convert '%s' -crop %dx%d+%d+%d +repage -strip "
                         "-define png:exclude-chunks=date,time '%s' && "
                         "convert '%s' -format '%%[fx:mean]' info:",
                         whole, rect.width, rect.height, rect.x, rect.y, pngPath, pngPath)
            .utf8_string(),
        &status);
    // The full-screen capture is only an intermediate file and is removed whether or not convert
    // succeeded.
    std::remove(whole.c_str());
    *mean = std::atof(answer.c_str());
    return status == 0;
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Returns true only once a capture is brighter than 0.2 and byte-identical to the one before. So
// the earliest success is the second attempt, and after 300 attempts with 20 ms sleeps (at least 6
// s of sleeping) it gives up.
bool ScreenshotOfWindow(wxTopLevelWindow* window, const std::string& pngPath) {
    window->Show();
    window->Raise();
    window->Refresh();
    const kv::testing::GuiHarness* harness = Environment()->Harness();
    if (harness == nullptr) {
        return false;
    }
    // A fresh build folder has no screenshot folder yet.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(pngPath).parent_path(), ignored);
    // The server draws when it gets to it: the picture counts once it is no
    // longer black and two in a row are the same.
    std::string previous;
    for (int attempt = 0; attempt < 300; ++attempt) {
        window->Update();
        DrainEvents();
        double mean = 0;
        if (!CropWindow(*harness, window->GetScreenRect(), pngPath, &mean)) {
            return false;
        }
        std::string current = FileBytes(pngPath);
        if (mean > 0.2 && current == previous) {
            return true;
        }
        previous = std::move(current);
        wxMilliSleep(20);
    }
    return false;
}

}  // namespace kvagent::testing
