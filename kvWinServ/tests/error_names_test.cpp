/*
 * Checks the tables that turn numeric codes into names. KvwErrCodeToStr gives a name or null, and
 * ServiceCodeName, CodeText, StateDbCodeName and ManagerStateName print the decimal number where
 * no name exists. One test lists every named service code and requires both lookups to agree.
 * Another lists unnamed codes, both gaps inside the named ranges and values just past their ends.
 * The last checks the decimal fallback directly.
 */
#include "error_names.h"

#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <kvStateDb.h>
#include <win32/wtext.h>

#include <string>

namespace kvws {
namespace {

// A null name becomes "(null)", so a missing name shows up in the failure message instead of
// reaching the conversion.
std::string Narrow(const WCHAR* text) {
    return text == nullptr ? "(null)" : kv::ToUtf8(text);
}

TEST(ServiceCodeNames, NameEveryCodeOfTheServiceTable) {
    struct Case {
        DWORD code;
        const char* name;
    };
    // The named codes fall in ranges 0, 100 to 142, 100001 to 100007, 100100 to 100105, and 100210
    // to 100219, each with gaps.
    const Case cases[] = {
        {0, "KVWERR_SUCCESS"},
        {100, "KVWERR_INIT_GEN"},
        {101, "KVWERR_INIT_BSI"},
        {102, "KVWERR_INIT_BSI_INTERRUPT"},
        {103, "KVWERR_INIT_CIB"},
        {104, "KVWERR_INIT_CIB_RECDISK"},
        {105, "KVWERR_INIT_CIB_PHYDISK"},
        {106, "KVWERR_INIT_CIB_DISKMAP"},
        {107, "KVWERR_INIT_CIB_THREAD"},
        {108, "KVWERR_INIT_CIB_BFLC"},
        {120, "KVWERR_START_BSI_INIT"},
        {121, "KVWERR_START_BSI_DISKMAP"},
        {123, "KVWERR_START_BSI_VSSFILTER"},
        {124, "KVWERR_START_BSI_NETINIT"},
        {125, "KVWERR_START_BSI_REENTRY"},
        {131, "KVWERR_INPROG_BSI_DISK"},
        {132, "KVWERR_INPROG_BSI_NET"},
        {133, "KVWERR_INPROG_BSI_MEM"},
        {140, "KVWERR_END_BSI_SHUTDOWN"},
        {141, "KVWERR_END_BSI_CANCEL"},
        {142, "KVWERR_END_BSI_COMPLETE"},
        {100001, "KVWERR_INIT_THRDEVT_EVT"},
        {100002, "KVWERR_INIT_THRDBSI_EVT"},
        {100003, "KVWERR_INIT_THRDCIB_EVT"},
        {100004, "KVWERR_INIT_THRDEVT_LAUNCH"},
        {100005, "KVWERR_INIT_THRDBSI_LAUNCH"},
        {100006, "KVWERR_INIT_THRDCIB_LAUNCH"},
        {100007, "KVWERR_INIT_DLL_LOAD"},
        {100100, "KVWERR_VSS_SNAP_REENTRY"},
        {100101, "KVWERR_VSS_SNAP_MISSVOL"},
        {100102, "KVWERR_VSS_SNAP_NOCLUST"},
        {100104, "KVWERR_VSS_RELEASE_REENTRY"},
        {100105, "KVWERR_MAP_SIG_FAIL"},
        {100210, "KVWERR_BSI_BR_OPEN"},
        {100211, "KVWERR_BSI_BR_SEEK"},
        {100212, "KVWERR_BSI_BR_READ"},
        {100213, "KVWERR_BSI_BR_WRITE"},
        {100214, "KVWERR_BSI_VOL_OPEN"},
        {100215, "KVWERR_BSI_VOL_SEEK"},
        {100216, "KVWERR_BSI_VOL_READ"},
        {100217, "KVWERR_BSI_VSS_OPEN"},
        {100218, "KVWERR_BSI_NET_OPENPART"},
        {100219, "KVWERR_BSI_NET_WRITEPART"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Narrow(KvwErrCodeToStr(c.code)), c.name) << c.code;
        // ServiceCodeName returns a string object whose text is compared, where KvwErrCodeToStr
        // returns a bare pointer.
        EXPECT_EQ(Narrow(ServiceCodeName(c.code).c_str()), c.name) << c.code;
    }
}

TEST(ServiceCodeNames, PrintTheCodesWithoutANameAsNumbers) {
    // These include gaps inside the named ranges (109, 122, 100103) and values just outside them
    // (1, 99, 100008, 100099, 100106, 100221).
    const DWORD unnamed[] = {150, 151,    152,    153,    154,    155,    160,
                             161, 100103, 100106, 100107, 100220, 109,    122,
                             1,   99,     162,    100008, 100099, 100221, 30050};
    for (DWORD code : unnamed) {
        EXPECT_EQ(KvwErrCodeToStr(code), nullptr) << code;
        // For these, the printed form is exactly std::to_string of the code.
        EXPECT_EQ(Narrow(ServiceCodeName(code).c_str()), std::to_string(code));
    }
}

TEST(CodeText, FallsBackToTheDecimalCodeForAnyMissingName) {
    EXPECT_EQ(Narrow(CodeText(nullptr, 0).c_str()), "0");
    // The largest DWORD prints as an unsigned decimal, with no sign.
    EXPECT_EQ(Narrow(CodeText(nullptr, 4294967295u).c_str()), "4294967295");
    // A given name is used as it is, whatever the code.
    EXPECT_EQ(Narrow(CodeText(u"NAMED", 7).c_str()), "NAMED");
    // An absent private value has no name in the state database's table.
    EXPECT_EQ(Narrow(StateDbCodeName(ZQSDB_DB_PRIVATE_ABSENT).c_str()), "30066");
    EXPECT_EQ(Narrow(StateDbCodeName(ZQSDB_ERR_TIMEOUT).c_str()), "ZQSDB_ERR_TIMEOUT");
    // 9 has no name among the manager states, so its decimal form is printed.
    EXPECT_EQ(Narrow(ManagerStateName(9).c_str()), "9");
}

}  // namespace
}  // namespace kvws
