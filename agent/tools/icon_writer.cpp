// Build tool: writes a picture drawn as XPM as a Windows icon file.
// Usage: icon_writer <in.xpm> <out.ico>
#include <stdio.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: icon_writer in.xpm out.ico\n");
        return 2;
    }
    wxInitializer initializer;
    if (!initializer.IsOk()) {
        return 1;
    }
    wxLog::EnableLogging(false);
    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxICOHandler);
    wxImage image;
    if (!image.LoadFile(argv[1], wxBITMAP_TYPE_XPM) || !image.IsOk()) {
        fprintf(stderr, "icon_writer: cannot read %s\n", argv[1]);
        return 1;
    }
    if (!image.SaveFile(argv[2], wxBITMAP_TYPE_ICO)) {
        fprintf(stderr, "icon_writer: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
