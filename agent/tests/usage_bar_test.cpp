// The usage bar drawn on a memory DC: the colour strip, the grey bar that
// shows the used share, the two label lines, and a resize that keeps the
// bar's length.
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>

#include <kvtest/shell_command.h>

#include <memory>
#include <string>

#include "dialog_test_gui.h"
#include "usage_bar.h"

namespace kvagent {
namespace {

const wxColour kStripColour(115, 210, 22);
const wxColour kGrey(190, 190, 190);
constexpr int kWidth = 235;
constexpr int kHeight = 40;

class UsageBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testing::StartDialogGui(&error)) << error;
        frame_ = new wxFrame(nullptr, wxID_ANY, "usage bar");
    }
    void TearDown() override {
        if (frame_ != nullptr) {
            frame_->Destroy();
            testing::DrainEvents();
        }
    }

    SGauge* MakeBar(const wxString& label, unsigned value, unsigned range = 100) {
        return new SGauge(frame_, wxID_STATIC, range, wxDefaultPosition, wxSize(kWidth, kHeight),
                          kStripColour, label, value);
    }

    // The bar painted on a white bitmap of its outer size.
    static wxImage Paint(SGauge* bar) {
        const wxSize size = bar->GetSize();
        wxBitmap bitmap(size.GetWidth(), size.GetHeight(), 24);
        {
            wxMemoryDC dc(bitmap);
            dc.SetBackground(*wxWHITE_BRUSH);
            dc.Clear();
            bar->PaintOn(dc);
        }
        return bitmap.ConvertToImage();
    }

    static wxColour At(const wxImage& image, int x, int y) {
        return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
    }

    // The last column of the grey bar in the row below the label lines
    // (-1: no grey there).
    static int GreyEnd(const wxImage& image) {
        int end = -1;
        for (int x = 0; x < image.GetWidth(); ++x) {
            if (At(image, x, 36) == kGrey) {
                end = x;
            }
        }
        return end;
    }

    // Whether text (a dark pixel) was drawn in the rows [top, top + 10).
    static bool HasText(const wxImage& image, int top) {
        for (int y = top; y < top + 10 && y < image.GetHeight(); ++y) {
            for (int x = 0; x < image.GetWidth(); ++x) {
                const wxColour c = At(image, x, y);
                if (c.Red() < 100 && c.Green() < 100 && c.Blue() < 100) {
                    return true;
                }
            }
        }
        return false;
    }

    wxFrame* frame_ = nullptr;
};

TEST_F(UsageBarTest, StripAndGreyBarFollowTheValue) {
    struct Case {
        unsigned value;
        unsigned range;
        float fill;   // the bar's length: 2.35 pixels a unit over 235 pixels and 100 units
        int greyEnd;  // its last column as drawn from x 1 (-1: none)
    };
    // Values past the range stay at a full bar (clipped at the right edge);
    // a range of 0 has no unit and draws none.
    const Case cases[] = {
        {0, 100, 0, -1},   {100, 100, 235, kWidth - 1},
        {20, 100, 47, 47}, {250, 100, 235, kWidth - 1},
        {5, 0, 0, -1},
    };
    for (const Case& c : cases) {
        SGauge* bar = MakeBar("(C:) NTFS_Capacity", c.value, c.range);
        const wxImage image = Paint(bar);
        SCOPED_TRACE(::testing::Message() << "value " << c.value << " range " << c.range);
        EXPECT_EQ(At(image, 10, 2), kStripColour);
        EXPECT_EQ(At(image, 0, 2), *wxBLACK) << "the strip's outline";
        EXPECT_NEAR(bar->FillWidth(), c.fill, 0.01);
        const int end = GreyEnd(image);
        EXPECT_TRUE(end == c.greyEnd || end == c.greyEnd - 1) << end;
        bar->Destroy();
    }
}

TEST_F(UsageBarTest, LabelSplitsAtTheFirstUnderscoreAndShowsOneAmpersand) {
    struct Case {
        const char* label;
        const char* firstLine;
        const char* secondLine;
    };
    const Case cases[] = {
        {"Data  (D:) NTFS_Capacity: 1.00 GiB", " Data  (D:) NTFS", " Capacity: 1.00 GiB"},
        {"Other Unknown Partition", " Other Unknown Partition", " "},
        {"A&&B_x_y", " A&B", " x_y"},
    };
    for (const Case& c : cases) {
        SGauge* bar = MakeBar(c.label, 50);
        const wxImage image = Paint(bar);
        EXPECT_EQ(bar->FirstLine(), c.firstLine);
        EXPECT_EQ(bar->SecondLine(), c.secondLine);
        EXPECT_TRUE(HasText(image, 7)) << c.label;
        EXPECT_EQ(HasText(image, 21), wxString(c.secondLine) != " ") << c.label;
        bar->Destroy();
    }
}

TEST_F(UsageBarTest, ResizeMovesTheStripButKeepsTheBar) {
    SGauge* bar = MakeBar("(C:) NTFS_Capacity", 40);
    const wxImage before = Paint(bar);
    bar->SetSize(wxSize(400, kHeight));
    const wxImage after = Paint(bar);
    EXPECT_EQ(GreyEnd(after), GreyEnd(before));
    ASSERT_EQ(before.GetWidth(), kWidth);
    EXPECT_EQ(At(after, 300, 2), kStripColour) << "the strip follows the new width";
}

// The bars' 8-point "Tahoma" is Wine's free Tahoma through the harness's
// fontconfig file, not a fallback of other metrics that clips their lines.
TEST_F(UsageBarTest, LabelFontResolvesToTahoma) {
    int status = -1;
    const std::string file = kv::testing::RunShell("fc-match -f '%{file}' Tahoma", &status);
    ASSERT_EQ(status, 0);
    EXPECT_NE(file.find("/wine/fonts/tahoma.ttf"), std::string::npos) << file;
    const std::string bold = kv::testing::RunShell("fc-match -f '%{file}' Tahoma:bold", &status);
    EXPECT_NE(bold.find("/wine/fonts/tahomabd.ttf"), std::string::npos) << bold;
}

}  // namespace
}  // namespace kvagent
