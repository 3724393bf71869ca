/*
 * Reads an icon file from the data folder through the plain-file open into memory, then decodes it
 * from a memory stream as ICO. The icon form goes on to convert that image to a bitmap and copy it
 * into the wxIcon.
 */
#include "data_folder_icon.h"

#include <fcntl.h>
#include <unistd.h>
#include <win32/file.h>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include <vector>

namespace kvagent {

bool ReadDataFolderImage(const char* path, wxImage& image) {
    // The plain-file open turns away links and second names; they fail here just as a missing file
    // does.
    int file = KvOpenPlainFile(path, O_RDONLY, 0);
    if (file < 0) {
        return false;
    }
    std::vector<char> bytes;
    char block[16384];
    ssize_t got = 0;
    while ((got = read(file, block, sizeof block)) > 0) {
        bytes.insert(bytes.end(), block, block + got);
    }
    close(file);
    // A read error or an empty file fails here, before any decoding.
    if (got < 0 || bytes.empty()) {
        return false;
    }
    // The same image the toolkit loads from the file by its name.
    wxMemoryInputStream stream(bytes.data(), bytes.size());
    return image.LoadFile(stream, wxBITMAP_TYPE_ICO) && image.IsOk();
}

bool LoadDataFolderIcon(const char* path, wxIcon& icon) {
    wxImage image;
    if (!ReadDataFolderImage(path, image)) {
        return false;
    }
    // The icon is touched only after the image decoded; IsOk then reports whether the copy took.
    icon.CopyFromBitmap(wxBitmap(image));
    return icon.IsOk();
}

}  // namespace kvagent
