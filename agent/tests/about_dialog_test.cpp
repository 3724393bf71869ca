// The About box: made by name, OK and the close box, its built-in banner,
// and its fixed English texts under the Japanese catalog.
#include <gtest/gtest.h>
#include <wx/bitmap.h>

#include <string>

#include "about_dialog.h"
#include "dialog_results.h"
#include "dialog_test_gui.h"
#include "picture_store.h"

namespace kvagent {
namespace {

// The expected VersionText label in both tests; the screenshot test checks that it stays the same
// under the Japanese catalog.
const char* const kVersionLines = "Korvane Agent\n3.6.0\n(build 20130222)";

class AboutDialogTest : public ::testing::Test {
protected:
    // Each test needs the dialog GUI running first; if it fails to start, the test stops with the
    // error text.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testing::StartDialogGui(&error)) << error;
    }
    // The caller owns the returned dialog: each test calls Destroy and then DrainEvents.
    static AboutDialog* NewDialog() {
        return new AboutDialog(nullptr, kAboutDialogId, "About Korvane", wxDefaultPosition,
                               wxSize(400, 320));
    }
};

TEST_F(AboutDialogTest, AboutDialogMadeByNameAndItsWaysOut) {
    auto* made = dynamic_cast<AboutDialog*>(wxCreateDynamicObject("about"));
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->GetClassInfo()->GetBaseClassName1(), L"wxDialog");
    // The title passed is "any", yet the dialog shows its own fixed title.
    ASSERT_TRUE(made->Create(nullptr, kAboutDialogId, "any"));
    EXPECT_EQ(made->GetTitle(), "About Korvane Agent");
    EXPECT_EQ(made->VersionText()->GetLabel(), kVersionLines);
    made->Destroy();
    testing::DrainEvents();

    for (const bool okButton : {true, false}) {
        SCOPED_TRACE(okButton ? "OK" : "close box");
        auto* dialog = NewDialog();
        // ShowModal blocks, so the click or the close is queued to run inside its modal loop.
        dialog->CallAfter([dialog, okButton] {
            if (okButton) {
                wxCommandEvent click(wxEVT_BUTTON, kAboutOkId);
                dialog->ProcessWindowEvent(click);
            } else {
                dialog->Close();
            }
        });
        // The expected return is the button's id for OK and the dialog's own id for the close box.
        EXPECT_EQ(dialog->ShowModal(), okButton ? kAboutOkId : kAboutDialogId);
        dialog->Destroy();
        testing::DrainEvents();
    }
}

TEST_F(AboutDialogTest, AboutDialogBannerIsBuiltIn) {
    const wxBitmap banner = GetBitmapResource("icon/AboutDialogBanner.png");
    ASSERT_TRUE(banner.IsOk());
    EXPECT_EQ(banner.GetWidth(), 320);
    EXPECT_EQ(banner.GetHeight(), 53);
    // Lookup is by the exact, case-sensitive path, folder included.
    EXPECT_FALSE(GetBitmapResource("icon/aboutdialogbanner.png").IsOk());
    EXPECT_FALSE(GetBitmapResource("AboutDialogBanner.png").IsOk());
}

class AboutDialogScreenshotTest : public AboutDialogTest,
                                  public ::testing::WithParamInterface<const char*> {};

// The title and the button follow the catalog; the version and the notice
// stay English.
TEST_P(AboutDialogScreenshotTest, AboutDialogShown) {
    const std::string language = GetParam();
    // English needs no catalog, so only the other languages load one.
    if (language != "en") {
        ASSERT_TRUE(testing::UseAgentCatalog(language)) << "locale or catalog " << language;
    }
    auto* dialog = NewDialog();
    EXPECT_EQ(dialog->VersionText()->GetLabel(), kVersionLines);
    EXPECT_TRUE(dialog->NoticeText()->GetLabel().StartsWith("Korvane is a registered trademark"));
    // Only ja_JP has a translated title to check here.
    if (language == "ja_JP") {
        EXPECT_EQ(dialog->GetTitle(), wxString::FromUTF8("Korvane エージェントについて"));
    }
    // Written to the build's screenshot folder, one file per language, for example
    // about-ja_JP.png.
    EXPECT_TRUE(testing::ScreenshotOfWindow(
        dialog, std::string(KV_SCREENSHOT_DIR) + "/about-" + language + ".png"));
    dialog->Destroy();
    testing::DrainEvents();
}

INSTANTIATE_TEST_SUITE_P(AboutDialogScreenshot, AboutDialogScreenshotTest,
                         ::testing::Values("en", "ja_JP"));

}  // namespace
}  // namespace kvagent
