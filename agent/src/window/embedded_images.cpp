/*
 * Holds the window's pictures as XPM data compiled into the program and builds a new wxBitmap from
 * that data on each request. Frame pictures are found by exact name through a table, and banner
 * pictures by enum value through a switch. An unknown name or banner value gives the null bitmap.
 */
#include "embedded_images.h"

#include <wx/image.h>

// clang-format off
#include "../../images/main_banner.xpm"
#include "../../images/menu_top.xpm"
#include "../../images/menu_left.xpm"
#include "../../images/menu_right.xpm"
#include "../../images/menu_bottom.xpm"
#include "../../images/textbox_top.xpm"
#include "../../images/textbox_left.xpm"
#include "../../images/textbox_right.xpm"
#include "../../images/textbox_bottom.xpm"
#include "../../images/textbox_185px_left.xpm"
#include "../../images/textbox_185px_right.xpm"
#include "../../images/banner_loading.xpm"
#include "../../images/banner_backup.xpm"
#include "../../images/banner_protected.xpm"
#include "../../images/banner_synchronizing.xpm"
#include "../../images/banner_paused.xpm"
#include "../../images/banner_not_protected.xpm"
#include "../../images/banner_alert.xpm"
#include "../../images/banner_schedule.xpm"
// clang-format on

namespace kvagent {
namespace {

// Pairs a lookup name with its XPM lines; the names keep the .png form the window asks for, though
// the data is XPM.
struct NamedImage {
    const char* name;
    const char* const* xpm;
};

// Searched front to back, so a name listed twice would only ever find its first entry; the banner
// pictures go by BannerPicture instead.
const NamedImage kImages[] = {
    {"icon/MainDialogBanner.png", xpm_main_banner},
    {"icon/menu_top.png", xpm_menu_top},
    {"icon/menu_left.png", xpm_menu_left},
    {"icon/menu_right.png", xpm_menu_right},
    {"icon/menu_bottom.png", xpm_menu_bottom},
    {"icon/textbox_top.png", xpm_textbox_top},
    {"icon/textbox_left.png", xpm_textbox_left},
    {"icon/textbox_right.png", xpm_textbox_right},
    {"icon/textbox_bottom.png", xpm_textbox_bottom},
    {"icon/textbox_185px_left.png", xpm_textbox_185px_left},
    {"icon/textbox_185px_right.png", xpm_textbox_185px_right},
};

}  // namespace

wxBitmap LookupEmbeddedImage(const wxString& name) {
    for (const NamedImage& image : kImages) {
        // An exact, case-sensitive comparison: "icon/Menu_top.png" finds nothing.
        if (name == image.name) {
            return wxBitmap(image.xpm);
        }
    }
    return wxNullBitmap;
}

wxBitmap BannerBitmap(BannerPicture picture) {
    switch (picture) {
        case BannerPicture::Loading:
            return wxBitmap(xpm_banner_loading);
        case BannerPicture::Backup:
            return wxBitmap(xpm_banner_backup);
        case BannerPicture::Protected:
            return wxBitmap(xpm_banner_protected);
        case BannerPicture::Synchronizing:
            return wxBitmap(xpm_banner_synchronizing);
        case BannerPicture::Paused:
            return wxBitmap(xpm_banner_paused);
        case BannerPicture::NotProtected:
            return wxBitmap(xpm_banner_not_protected);
        case BannerPicture::Alert:
            return wxBitmap(xpm_banner_alert);
        case BannerPicture::Schedule:
            return wxBitmap(xpm_banner_schedule);
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return wxNullBitmap;
}

}  // namespace kvagent
