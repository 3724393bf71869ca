/*
 * Maps a path-like key to an XPM picture compiled into the program by scanning a fixed table of
 * key and XPM pairs in order. Each successful lookup builds a new wxBitmap from the XPM data, and
 * no file on disk is involved.
 */
#include "picture_store.h"

// The XPM files are drawn by pictures/make_pictures.py and
// pictures/make_about_banner.py.
#include "pictures/AboutDialogBanner.xpm"
#include "pictures/ContProtectBackup.xpm"
#include "pictures/OneTimeBackup.xpm"
#include "pictures/backupSchedule.xpm"
// The shutdown dialog's, drawn by pictures/make_shutdown_pictures.py.
#include "pictures/alert24.xpm"
#include "pictures/info.xpm"
#include "pictures/sys_log_off24.xpm"
#include "pictures/sys_restart24.xpm"
#include "pictures/sys_turn_off24.xpm"

namespace kvagent {

namespace {

// One table entry: the key callers pass, and the XPM data the bitmap is built from.
struct BuiltInPicture {
    const char* key;
    const char* const* xpm;
};

const BuiltInPicture kPictures[] = {
    {"icon/OneTimeBackup.png", OneTimeBackup_xpm},
    {"icon/ContProtectBackup.png", ContProtectBackup_xpm},
    {"icon/backupSchedule.png", backupSchedule_xpm},
    {"icon/AboutDialogBanner.png", AboutDialogBanner_xpm},
    {"icon/info.png", info_xpm},
    {"icon/sys_turn_off24.png", sys_turn_off24_xpm},
    {"icon/sys_restart24.png", sys_restart24_xpm},
    {"icon/sys_log_off24.png", sys_log_off24_xpm},
    {"icon/alert24.png", alert24_xpm},
};

}  // namespace

// The first exact match wins. The .png keys only look like file names, and an unknown or
// differently cased key gives wxNullBitmap.
wxBitmap GetBitmapResource(const wxString& key) {
    for (const BuiltInPicture& picture : kPictures) {
        if (key == picture.key) {
            return wxBitmap(picture.xpm);
        }
    }
    return wxNullBitmap;
}

}  // namespace kvagent
