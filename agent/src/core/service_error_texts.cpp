/*
 * Maps the service's numeric error codes to their symbolic names and to the user messages for BSI
 * and CIB errors. The name table is searched linearly by code. Each message function switches on
 * the first code and looks at the second only to single out fragmentation. Any code a function
 * does not list falls back to a general message. Each text is marked with wxTRANSLATE and looked
 * up at call time, so it follows the language loaded then. ExpandTranslated also fills in %P.
 */
#include "service_error_texts.h"

#include <wx/intl.h>

#include <iterator>

#include "text_helpers.h"

namespace kvagent {
namespace {

// One code and its symbolic name. The names are wide string literals, so the pointers handed out
// stay valid for the life of the program.
struct CodeName {
    std::int32_t code;
    const wchar_t* name;
};

// Order does not matter to the linear search; a code listed twice would give its first name. The
// six-digit codes have names only: no message function lists them, so they get the default
// messages.
constexpr CodeName kNames[] = {
    {0, L"KVWERR_SUCCESS"},
    {100, L"KVWERR_INIT_GEN"},
    {101, L"KVWERR_INIT_BSI"},
    {102, L"KVWERR_INIT_BSI_INTERRUPT"},
    {103, L"KVWERR_INIT_CIB"},
    {104, L"KVWERR_INIT_CIB_RECDISK"},
    {105, L"KVWERR_INIT_CIB_PHYDISK"},
    {106, L"KVWERR_INIT_CIB_DISKMAP"},
    {107, L"KVWERR_INIT_CIB_THREAD"},
    {108, L"KVWERR_INIT_CIB_BFLC"},
    {120, L"KVWERR_START_BSI_INIT"},
    {121, L"KVWERR_START_BSI_DISKMAP"},
    {123, L"KVWERR_START_BSI_VSSFILTER"},
    {124, L"KVWERR_START_BSI_NETINIT"},
    {125, L"KVWERR_START_BSI_REENTRY"},
    {131, L"KVWERR_INPROG_BSI_DISK"},
    {132, L"KVWERR_INPROG_BSI_NET"},
    {133, L"KVWERR_INPROG_BSI_MEM"},
    {140, L"KVWERR_END_BSI_SHUTDOWN"},
    {141, L"KVWERR_END_BSI_CANCEL"},
    {142, L"KVWERR_END_BSI_COMPLETE"},
    {150, L"KVWERR_SOFT_CIB_SAVEMAP"},
    {151, L"KVWERR_SOFT_CIB_VSSFILTER"},
    {152, L"KVWERR_SOFT_CIB_DISK"},
    {153, L"KVWERR_SOFT_CIB_NET"},
    {154, L"KVWERR_SOFT_CIB_MEM"},
    {155, L"KVWERR_SOFT_CIB_DEFRAG"},
    {160, L"KVWERR_END_CIB_CANCEL"},
    {161, L"KVWERR_END_CIB_COMPLETE"},
    {100001, L"KVWERR_INIT_THRDEVT_EVT"},
    {100002, L"KVWERR_INIT_THRDBSI_EVT"},
    {100003, L"KVWERR_INIT_THRDCIB_EVT"},
    {100004, L"KVWERR_INIT_THRDEVT_LAUNCH"},
    {100005, L"KVWERR_INIT_THRDBSI_LAUNCH"},
    {100006, L"KVWERR_INIT_THRDCIB_LAUNCH"},
    {100007, L"KVWERR_INIT_DLL_LOAD"},
    {100100, L"KVWERR_VSS_SNAP_REENTRY"},
    {100101, L"KVWERR_VSS_SNAP_MISSVOL"},
    {100102, L"KVWERR_VSS_SNAP_NOCLUST"},
    {100104, L"KVWERR_VSS_RELEASE_REENTRY"},
    {100105, L"KVWERR_MAP_SIG_FAIL"},
    {100210, L"KVWERR_BSI_BR_OPEN"},
    {100211, L"KVWERR_BSI_BR_SEEK"},
    {100212, L"KVWERR_BSI_BR_READ"},
    {100213, L"KVWERR_BSI_BR_WRITE"},
    {100214, L"KVWERR_BSI_VOL_OPEN"},
    {100215, L"KVWERR_BSI_VOL_SEEK"},
    {100216, L"KVWERR_BSI_VOL_READ"},
    {100217, L"KVWERR_BSI_VSS_OPEN"},
    {100218, L"KVWERR_BSI_NET_OPENPART"},
    {100219, L"KVWERR_BSI_NET_WRITEPART"},
};
// Pins the table at 51 entries, so adding or dropping an entry fails the build until this count
// changes too.
static_assert(std::size(kNames) == 51);

// The change-map file could not be made contiguous: the user is told to
// defragment (the probe's limit and the defragmenter's own codes).
bool IsFragmentationCode(std::uint32_t errcode2) {
    // True for 16051 or anything from 16080 through 16093 inclusive; 16079 and 16094 are false.
    return errcode2 == 16051 || (errcode2 >= 16080 && errcode2 <= 16093);
}

// Marked once for the catalog and shared by both message functions; wxTRANSLATE only marks the
// text, so each use still translates it.
const char* const kFragmented = wxTRANSLATE("Drive(s) too fragmented. Please defragment drive(s).");

}  // namespace

// A linear scan of the 51 entries; an unknown code such as 122, or any negative code, gives null.
const wchar_t* ServiceErrCodeToStr(std::int32_t code) {
    for (const CodeName& entry : kNames) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return nullptr;
}

// An unknown code gives an empty string rather than null.
wxString ServiceErrName(std::int32_t code) {
    const wchar_t* name = ServiceErrCodeToStr(code);
    return name != nullptr ? wxString(name) : wxString();
}

// The second code matters only for 121; every other case looks at the first code alone.
wxString BsiErrorMessage(std::int32_t errcode1, std::uint32_t errcode2) {
    switch (errcode1) {
        case 100:
            return ExpandTranslated(wxTRANSLATE(
                "%P Windows Service error, please restart your computer to rectify this problem."));
        case 101:
            return wxGetTranslation(
                wxTRANSLATE("Initialization failed, please restart computer and try again."));
        // A BSI init interruption and a BSI shutdown end share one message.
        case 102:
        case 140:
            return wxGetTranslation(
                wxTRANSLATE("A Shutdown has interrupted the full backup creation process."));
        case 120:
            return wxGetTranslation(wxTRANSLATE("Unable to start backup, please try again later."));
        case 121:
            // For example, 121 with a second code of 16085 gives the defragment message, while 121
            // with 5 asks for a restart.
            if (IsFragmentationCode(errcode2)) {
                return wxGetTranslation(kFragmented);
            }
            return wxGetTranslation(
                wxTRANSLATE("Unable to start backup, please restart computer and try again."));
        case 123:
            return wxGetTranslation(
                wxTRANSLATE("Volume Shadow Copy service error. Please try again later."));
        // The start-time and in-progress network failures share one message, with %P filled in.
        case 124:
        case 132:
            return ExpandTranslated(wxTRANSLATE(
                "Network connection failure, please check %P and network connectivity."));
        case 131:
            return wxGetTranslation(wxTRANSLATE(
                "Unable to read disk, please ensure disk is not locked by other application."));
        case 133:
            return wxGetTranslation(wxTRANSLATE("Backup failed, please try again."));
        case 141:
            return ExpandTranslated(wxTRANSLATE(
                "Cancel backup failed, please restart %P Agent to rectify this problem."));
        case 142:
            return wxGetTranslation(wxTRANSLATE("Create backup failed, please try again."));
        // Every other code, including 0, the CIB codes and all six-digit codes, gives the general
        // backup message.
        default:
            return wxGetTranslation(wxTRANSLATE("Backup error has occurred, please try again."));
    }
}

// The second code matters only for 106; the other cases depend on the first code alone.
wxString CibErrorMessage(std::int32_t errcode1, std::uint32_t errcode2) {
    switch (errcode1) {
        case 103:
            return wxGetTranslation(wxTRANSLATE(
                "Initialization failed, please restart your computer to rectify this problem."));
        case 104:
            return ExpandTranslated(
                wxTRANSLATE("This is a %P recovered system, please start a new backup."));
        case 105:
            return wxGetTranslation(
                wxTRANSLATE("Disk Configuration changes detected, please start a new backup."));
        case 106:
            // 106 with a fragmentation code gives the defragment message; any other second code
            // falls through to 107's message.
            if (IsFragmentationCode(errcode2)) {
                return wxGetTranslation(kFragmented);
            }
            [[fallthrough]];
        case 107:
            return wxGetTranslation(
                wxTRANSLATE("Continuous Protection error, please restart computer and try again."));
        case 108:
            return wxGetTranslation(wxTRANSLATE(
                "Continuous Protection has encountered an error. Please create a new backup."));
        // The 150s are soft errors: each message says synchronization will resume later instead of
        // asking for a restart or a new backup.
        case 150:
            return wxGetTranslation(
                wxTRANSLATE("Unable to save metadata. Synchronization will resume later."));
        case 151:
            return wxGetTranslation(
                wxTRANSLATE("Volume Shadow Copy service busy. Synchronization will resume later."));
        case 152:
            return wxGetTranslation(
                wxTRANSLATE("Disk(s) busy. Synchronization will resume later."));
        case 153:
            return wxGetTranslation(
                wxTRANSLATE("Network connection failure. Synchronization will resume when there is "
                            "connectivity."));
        case 154:
            return wxGetTranslation(
                wxTRANSLATE("Synchronization attempt failed. Synchronization will resume later."));
        case 155:
            return wxGetTranslation(wxTRANSLATE(
                "System optimization or defragmentation in progress. Synchronization will resume "
                "later."));
        // A failed cancel asks for an agent restart, just as 141 does for backups.
        case 160:
            return ExpandTranslated(wxTRANSLATE(
                "Cancel Protection failed, please restart %P Agent to rectify this problem."));
        case 161:
            return wxGetTranslation(
                wxTRANSLATE("Synchronization busy. Synchronization will resume later."));
        // Any code not listed, BSI codes included, gives the Windows-busy message; for example,
        // 101 gives it here.
        default:
            return wxGetTranslation(
                wxTRANSLATE("Windows busy. Synchronization will resume later."));
    }
}

}  // namespace kvagent
