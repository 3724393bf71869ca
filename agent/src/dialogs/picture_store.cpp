#include "picture_store.h"

// The XPM files are drawn by pictures/make_pictures.py and
// pictures/make_about_banner.py.
#include "pictures/AboutDialogBanner.xpm"
#include "pictures/ContProtectBackup.xpm"
#include "pictures/OneTimeBackup.xpm"
#include "pictures/backupSchedule.xpm"

namespace kvagent {

namespace {

struct BuiltInPicture {
    const char* key;
    const char* const* xpm;
};

const BuiltInPicture kPictures[] = {
    {"icon/OneTimeBackup.png", OneTimeBackup_xpm},
    {"icon/ContProtectBackup.png", ContProtectBackup_xpm},
    {"icon/backupSchedule.png", backupSchedule_xpm},
    {"icon/AboutDialogBanner.png", AboutDialogBanner_xpm},
};

}  // namespace

wxBitmap GetBitmapResource(const wxString& key) {
    for (const BuiltInPicture& picture : kPictures) {
        if (key == picture.key) {
            return wxBitmap(picture.xpm);
        }
    }
    return wxNullBitmap;
}

}  // namespace kvagent
