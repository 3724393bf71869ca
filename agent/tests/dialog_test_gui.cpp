#include "dialog_test_gui.h"

#include <kvtest/gui_harness.h>
#include <kvtest/shell_command.h>
#include <kvtest/wx_assert.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/intl.h>
#include <wx/translation.h>
#include <wx/msgdlg.h>

#include <memory>

namespace kvagent::testing {

namespace {

// Keeps the harness and the toolkit for the whole test program.
class DialogGuiEnvironment : public ::testing::Environment {
public:
    bool Start(std::string* error) {
        if (started_) {
            return harness_->Ready();
        }
        started_ = true;
        harness_ = std::make_unique<kv::testing::GuiHarness>(
            kv::testing::GuiOptions{.width = 1024, .height = 768, .tray = false});
        if (!harness_->Ready()) {
            *error = harness_->Error();
            return false;
        }
        kv::testing::InstallWxAssertHandler();
        static char program[] = "dialog_test";
        static char* argv[] = {program, nullptr};
        int argc = 1;
        wxApp::SetInstance(new wxApp);
        if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
            *error = "the toolkit did not start on the harness display";
            return false;
        }
        toolkitStarted_ = true;
        return true;
    }

    void TearDown() override {
        locale_.reset();
        if (toolkitStarted_) {
            wxTheApp->OnExit();
            wxEntryCleanup();
        }
        harness_.reset();
    }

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
};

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

bool UseTestCatalog(const wxString& language) {
    auto* translations = new wxTranslations;
    translations->SetLanguage(language);
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(KV_TEST_LANG_DIR);
    const bool loaded = translations->AddCatalog("KorvaneAgent");
    wxTranslations::Set(translations);
    return loaded;
}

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

int BoxRecorder::Enter(wxDialog* dialog) {
    auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
    if (box == nullptr) {
        dialogs_.push_back(dialog->GetTitle());
        return wxID_NONE;
    }
    boxes_.push_back({box->GetMessage(), box->GetTitle(), box->GetMessageDialogStyle()});
    if (answers_.empty()) {
        return wxID_OK;
    }
    const int answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
}

void BoxRecorder::Exit(wxDialog* /*dialog*/) {}

bool ScreenshotOfWindow(wxTopLevelWindow* window, const std::string& pngPath) {
    window->Show();
    window->Raise();
    window->Refresh();
    window->Update();
    DrainEvents();
    const kv::testing::GuiHarness* harness = Environment()->Harness();
    const std::string whole = pngPath + ".screen.png";
    if (harness == nullptr || !harness->Screenshot(whole)) {
        return false;
    }
    const wxRect rect = window->GetScreenRect();
    int status = -1;
    kv::testing::RunShell(wxString::Format("convert '%s' -crop %dx%d+%d+%d +repage '%s'", whole,
                                           rect.width, rect.height, rect.x, rect.y, pngPath)
                              .utf8_string(),
                          &status);
    std::remove(whole.c_str());
    return status == 0;
}

}  // namespace kvagent::testing
