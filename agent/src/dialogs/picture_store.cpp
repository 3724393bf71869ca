#include "picture_store.h"

// The XPM files are drawn by pictures/make_pictures.py.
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
