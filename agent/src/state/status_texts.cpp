/*
 * Supplies the texts and the hidden-link values that the state displays share. Each label is
 * translated with _() at every call, so it follows the current interface language.
 */
#include "status_texts.h"

#include <kvStateDb.h>
#include <win32/wtext.h>
#include <wx/intl.h>

#include "text_helpers.h"

namespace kvagent {

// Row texts are wide strings, converted to UTF-8 and then to wxString.
wxString RowText(const WCHAR* text) {
    return wxString::FromUTF8(kv::ToUtf8(text));
}

AgentLabels AgentLabelsOf(const WCHAR* client, const WCHAR* server) {
    wxString name = RowText(client);
    wxString address = RowText(server);
    // Either placeholder replaces both values, so a half-configured row never shows one real value
    // next to "Not Configured".
    if (name == kUnsetPlaceholder || address == kUnsetPlaceholder) {
        return AgentLabels{_("Not Configured"), _("Not Configured")};
    }
    return AgentLabels{name, address};
}

wxString DateLine(std::uint64_t lastSnapSeconds) {
    return EmptyDateLine() + FormatBackupTime(lastSnapSeconds);
}

wxString EmptyDateLine() {
    return _("Backup Date: ");
}

wxString LastSyncLine(std::uint64_t lastSyncSeconds) {
    wxString time = FormatBackupTime(lastSyncSeconds);
    // An empty time text and the placeholder both give "Last Sync: --".
    if (time.empty() || time == kUnsetPlaceholder) {
        return _("Last Sync: --");
    }
    return _("Last Sync: ") + time;
}

wxString TypeLine(std::uint32_t bsiType) {
    // Any type other than the static one, unknown values included, gives the protection line.
    if (bsiType == ZQSDB_STATEBSITYPE_STATIC) {
        return _("Backup Type: One Time Backup");
    }
    return ProtectionTypeLine();
}

wxString ProtectionTypeLine() {
    return _("Backup Type: Continuous Protection Backup");
}

LinkDisplay HiddenDeleteScheduleLink() {
    return LinkDisplay{_("Delete Schedule"), false, false, {}, {}};
}

LinkDisplay HiddenBadSectorLink() {
    return LinkDisplay{_("Bad Sector Warning"), false, false, {}, {}};
}

LinkDisplay HiddenPauseSyncLink() {
    // The hidden pause and resume links also set grey for both their normal and visited colours;
    // the other hidden links leave colours unset.
    return LinkDisplay{_("Pause Sync"), false, false, kGreyLink, kGreyLink};
}

LinkDisplay HiddenResumeSyncLink() {
    return LinkDisplay{_("Resume Sync"), false, false, kGreyLink, kGreyLink};
}

GaugeDisplay HiddenGauge() {
    return GaugeDisplay{false, false, {}};
}

LinkDisplay BadSectorLink(bool offered) {
    // offered sets both enabled and shown, so the link is either fully offered or fully hidden.
    return LinkDisplay{_("Bad Sector Warning"), offered, offered, {}, {}};
}

}  // namespace kvagent
