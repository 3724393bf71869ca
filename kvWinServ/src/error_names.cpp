/*
 * Maps the service's result codes to names for log lines, and turns any lookup into printable
 * text. KvwErrCodeToStr gives a string literal or null. CodeText keeps that pointer, or, when it
 * is null, writes the code in decimal into its own buffer, and c_str returns whichever one is set.
 * ServiceCodeName joins the two for the service's own codes, the same way the library shorthands
 * do for their lookups.
 */
#include "error_names.h"

#include <kv/service_codes.h>

namespace kvws {

// The results are string literals that last for the whole program, so CodeText can keep the
// pointer without copying it.
const WCHAR* KvwErrCodeToStr(DWORD code) {
    switch (code) {
        case KVWERR_SUCCESS:
            return u"KVWERR_SUCCESS";
        case KVWERR_INIT_GEN:
            return u"KVWERR_INIT_GEN";
        case KVWERR_INIT_BSI:
            return u"KVWERR_INIT_BSI";
        case KVWERR_INIT_BSI_INTERRUPT:
            return u"KVWERR_INIT_BSI_INTERRUPT";
        case KVWERR_INIT_CIB:
            return u"KVWERR_INIT_CIB";
        case KVWERR_INIT_CIB_RECDISK:
            return u"KVWERR_INIT_CIB_RECDISK";
        case KVWERR_INIT_CIB_PHYDISK:
            return u"KVWERR_INIT_CIB_PHYDISK";
        case KVWERR_INIT_CIB_DISKMAP:
            return u"KVWERR_INIT_CIB_DISKMAP";
        case KVWERR_INIT_CIB_THREAD:
            return u"KVWERR_INIT_CIB_THREAD";
        case KVWERR_INIT_CIB_BFLC:
            return u"KVWERR_INIT_CIB_BFLC";
        case KVWERR_START_BSI_INIT:
            return u"KVWERR_START_BSI_INIT";
        case KVWERR_START_BSI_DISKMAP:
            return u"KVWERR_START_BSI_DISKMAP";
        case KVWERR_START_BSI_VSSFILTER:
            return u"KVWERR_START_BSI_VSSFILTER";
        case KVWERR_START_BSI_NETINIT:
            return u"KVWERR_START_BSI_NETINIT";
        case KVWERR_START_BSI_REENTRY:
            return u"KVWERR_START_BSI_REENTRY";
        case KVWERR_INPROG_BSI_DISK:
            return u"KVWERR_INPROG_BSI_DISK";
        case KVWERR_INPROG_BSI_NET:
            return u"KVWERR_INPROG_BSI_NET";
        case KVWERR_INPROG_BSI_MEM:
            return u"KVWERR_INPROG_BSI_MEM";
        case KVWERR_END_BSI_SHUTDOWN:
            return u"KVWERR_END_BSI_SHUTDOWN";
        case KVWERR_END_BSI_CANCEL:
            return u"KVWERR_END_BSI_CANCEL";
        case KVWERR_END_BSI_COMPLETE:
            return u"KVWERR_END_BSI_COMPLETE";
        case KVWERR_INIT_THRDEVT_EVT:
            return u"KVWERR_INIT_THRDEVT_EVT";
        case KVWERR_INIT_THRDBSI_EVT:
            return u"KVWERR_INIT_THRDBSI_EVT";
        case KVWERR_INIT_THRDCIB_EVT:
            return u"KVWERR_INIT_THRDCIB_EVT";
        case KVWERR_INIT_THRDEVT_LAUNCH:
            return u"KVWERR_INIT_THRDEVT_LAUNCH";
        case KVWERR_INIT_THRDBSI_LAUNCH:
            return u"KVWERR_INIT_THRDBSI_LAUNCH";
        case KVWERR_INIT_THRDCIB_LAUNCH:
            return u"KVWERR_INIT_THRDCIB_LAUNCH";
        case KVWERR_INIT_DLL_LOAD:
            return u"KVWERR_INIT_DLL_LOAD";
        case KVWERR_VSS_SNAP_REENTRY:
            return u"KVWERR_VSS_SNAP_REENTRY";
        case KVWERR_VSS_SNAP_MISSVOL:
            return u"KVWERR_VSS_SNAP_MISSVOL";
        case KVWERR_VSS_SNAP_NOCLUST:
            return u"KVWERR_VSS_SNAP_NOCLUST";
        case KVWERR_VSS_RELEASE_REENTRY:
            return u"KVWERR_VSS_RELEASE_REENTRY";
        case KVWERR_MAP_SIG_FAIL:
            return u"KVWERR_MAP_SIG_FAIL";
        case KVWERR_BSI_BR_OPEN:
            return u"KVWERR_BSI_BR_OPEN";
        case KVWERR_BSI_BR_SEEK:
            return u"KVWERR_BSI_BR_SEEK";
        case KVWERR_BSI_BR_READ:
            return u"KVWERR_BSI_BR_READ";
        case KVWERR_BSI_BR_WRITE:
            return u"KVWERR_BSI_BR_WRITE";
        case KVWERR_BSI_VOL_OPEN:
            return u"KVWERR_BSI_VOL_OPEN";
        case KVWERR_BSI_VOL_SEEK:
            return u"KVWERR_BSI_VOL_SEEK";
        case KVWERR_BSI_VOL_READ:
            return u"KVWERR_BSI_VOL_READ";
        case KVWERR_BSI_VSS_OPEN:
            return u"KVWERR_BSI_VSS_OPEN";
        case KVWERR_BSI_NET_OPENPART:
            return u"KVWERR_BSI_NET_OPENPART";
        case KVWERR_BSI_NET_WRITEPART:
            return u"KVWERR_BSI_NET_WRITEPART";
        // Any code without a case gives null, which makes CodeText fall back to the decimal
        // number.
        default:
            return nullptr;
    }
}

// With a name, number_ stays zeroed and is never read. The name is stored as a pointer only, so it
// must outlive the CodeText.
CodeText::CodeText(const WCHAR* name, DWORD code) : name_(name), number_{} {
    if (name_ != nullptr) {
        return;
    }
    // A DWORD has at most 10 decimal digits (4294967295), so 12 slots always hold the digits and
    // the terminator.
    WCHAR digits[12];
    size_t count = 0;
    // The do-while makes code 0 still give "0". Digits come out least significant first: 305 gives
    // '5', '0', '3' with count 3.
    do {
        digits[count++] = static_cast<WCHAR>(u'0' + code % 10);
        code /= 10;
    } while (code != 0);
    // Copies the digits back in reverse order, so 305 ends up as "305" in number_.
    for (size_t i = 0; i < count; ++i) {
        number_[i] = digits[count - 1 - i];
    }
    number_[count] = 0;
}

// Codes outside the table print as plain numbers instead of as null.
CodeText ServiceCodeName(DWORD code) {
    return CodeText(KvwErrCodeToStr(code), code);
}

}  // namespace kvws
