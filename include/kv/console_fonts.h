// The fonts of a machine's console: the system's fonts and Wine's free Tahoma
// (Debian's fonts-wine), so that "Tahoma" asked by a dialog resolves to it and
// not to a fallback of other metrics. Only Tahoma is taken from that folder.
// The programs of a logged-on session get this file as FONTCONFIG_FILE, and so
// does every program drawn under the test harness: a person who logs on by
// hand sees the texts as the tests and the demo show them.
#pragma once

namespace kv {

inline constexpr char kConsoleFontConfig[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
    "<fontconfig>\n"
    "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
    "  <dir>/usr/share/wine/fonts</dir>\n"
    "  <selectfont>\n"
    "    <rejectfont><glob>/usr/share/wine/fonts/*</glob></rejectfont>\n"
    "    <acceptfont><glob>/usr/share/wine/fonts/tahoma*</glob></acceptfont>\n"
    "  </selectfont>\n"
    "</fontconfig>\n";

// The file's name in the machine folder.
inline constexpr char kConsoleFontConfigName[] = "console-fonts.conf";

}  // namespace kv
