// The name functions: every value of each table has its name, and everything
// outside the tables (including 30066, an absent private value) has none.
#include <kvStateDb.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using NameFunction = const WCHAR* (*)(DWORD);

std::u16string NameOf(NameFunction function, DWORD value) {
    const WCHAR* name = function(value);
    return name == nullptr ? u"<none>" : name;
}

// One expected case: the name function, the value, and the exact name it must return.
struct NamedValue {
    NameFunction function;
    DWORD value;
    const char16_t* name;
};

// The name functions return pointers, and NameOf turns them into text, so the check compares
// content, not addresses.
TEST(CodeNames, EveryValueOfEachTableHasItsName) {
    // Each table is listed in full. Error codes are 0, 30050 to 30057, 30060 to 30065, 30067, and
    // 30070 to 30071. Request codes are 30000 to 30006, and the state tables run from 0 up to 2, 3
    // or 5.
    const NamedValue cases[] = {
        {ZQSDB_ErrCodeToStr, 0, u"ZQSDB_SUCCESS"},
        {ZQSDB_ErrCodeToStr, 30050, u"ZQSDB_NOEVENT"},
        {ZQSDB_ErrCodeToStr, 30051, u"ZQSDB_ERR_INVALID_RQ"},
        {ZQSDB_ErrCodeToStr, 30052, u"ZQSDB_ERR_INVALID_SETEVT"},
        {ZQSDB_ErrCodeToStr, 30053, u"ZQSDB_ERR_INVALID_WAITEVT"},
        {ZQSDB_ErrCodeToStr, 30054, u"ZQSDB_ERR_INVALID_HANDLE"},
        {ZQSDB_ErrCodeToStr, 30055, u"ZQSDB_ERR_INVALID_HANDLE_REPLY"},
        {ZQSDB_ErrCodeToStr, 30056, u"ZQSDB_ERR_TIMEOUT"},
        {ZQSDB_ErrCodeToStr, 30057, u"ZQSDB_ERR_EVENT_CREATE"},
        {ZQSDB_ErrCodeToStr, 30060, u"ZQSDB_DB_OPEN_FAIL"},
        {ZQSDB_ErrCodeToStr, 30061, u"ZQSDB_DB_SQL_CREATE_FAIL"},
        {ZQSDB_ErrCodeToStr, 30062, u"ZQSDB_DB_SQL_INSERT_FAIL"},
        {ZQSDB_ErrCodeToStr, 30063, u"ZQSDB_DB_SQL_RESET_FAIL"},
        {ZQSDB_ErrCodeToStr, 30064, u"ZQSDB_DB_GETDATA_FAIL"},
        {ZQSDB_ErrCodeToStr, 30065, u"ZQSDB_DB_UPDATE_FAIL"},
        {ZQSDB_ErrCodeToStr, 30067, u"ZQSDB_DB_SQL_TIMEOUT"},
        {ZQSDB_ErrCodeToStr, 30070, u"ZQSDB_DB_VER_OLD"},
        {ZQSDB_ErrCodeToStr, 30071, u"ZQSDB_DB_VER_NEW"},
        {ZQSDB_RQCodeToStr, 30000, u"ZQSDB_EVENT_PING"},
        {ZQSDB_RQCodeToStr, 30001, u"ZQSDB_EVENT_WAKEUP"},
        {ZQSDB_RQCodeToStr, 30002, u"ZQSDB_EVENT_BSI_STATIC"},
        {ZQSDB_RQCodeToStr, 30003, u"ZQSDB_EVENT_BSI_PROTECT"},
        {ZQSDB_RQCodeToStr, 30004, u"ZQSDB_EVENT_BSI_CANCEL"},
        {ZQSDB_RQCodeToStr, 30005, u"ZQSDB_EVENT_CIB_CANCEL"},
        {ZQSDB_RQCodeToStr, 30006, u"ZQSDB_EVENT_USR"},
        {ZQSDB_StateManToStr, 0, u"ZQSDB_STATEMAN_NO"},
        {ZQSDB_StateManToStr, 1, u"ZQSDB_STATEMAN_CIB"},
        {ZQSDB_StateManToStr, 2, u"ZQSDB_STATEMAN_BSI"},
        {ZQSDB_StateBSIToStr, 0, u"ZQSDB_STATEBSI_NO"},
        {ZQSDB_StateBSIToStr, 1, u"ZQSDB_STATEBSI_INIT"},
        {ZQSDB_StateBSIToStr, 2, u"ZQSDB_STATEBSI_INPROG"},
        {ZQSDB_StateBSIToStr, 3, u"ZQSDB_STATEBSI_CANCEL"},
        {ZQSDB_StateBSIToStr, 4, u"ZQSDB_STATEBSI_COMPLETED"},
        {ZQSDB_StateBSIToStr, 5, u"ZQSDB_STATEBSI_ERROR"},
        {ZQSDB_StateBSITypeToStr, 0, u"ZQSDB_STATEBSITYPE_NONE"},
        {ZQSDB_StateBSITypeToStr, 1, u"ZQSDB_STATEBSITYPE_STATIC"},
        {ZQSDB_StateBSITypeToStr, 2, u"ZQSDB_STATEBSITYPE_PROTECT"},
        {ZQSDB_StateBSITypeToStr, 3, u"ZQSDB_STATEBSITYPE_CANCEL"},
        {ZQSDB_StateCIBToStr, 0, u"ZQSDB_STATECIB_NO"},
        {ZQSDB_StateCIBToStr, 1, u"ZQSDB_STATECIB_ACT"},
        {ZQSDB_StateCIBToStr, 2, u"ZQSDB_STATECIB_INPROG"},
        {ZQSDB_StateCIBToStr, 3, u"ZQSDB_STATECIB_CANCEL"},
        {ZQSDB_StateCIBToStr, 4, u"ZQSDB_STATECIB_COMPLETED"},
        {ZQSDB_StateCIBToStr, 5, u"ZQSDB_STATECIB_ERROR"},
    };
    // The value is streamed so that a failure names its case, and every case runs even after one
    // fails.
    for (const NamedValue& c : cases) {
        EXPECT_EQ(NameOf(c.function, c.value), c.name) << "value " << c.value;
    }
}

// Values outside the tables must give a null pointer, not an empty or placeholder name.
TEST(CodeNames, ValuesOutsideTheTablesHaveNoName) {
    // Each value sits just outside a table. They are the neighbours of each range, the gaps
    // between the error code groups, 0 for the request codes even though other tables name it, and
    // the largest DWORD.
    const std::pair<NameFunction, DWORD> cases[] = {
        {ZQSDB_ErrCodeToStr, 1},           {ZQSDB_ErrCodeToStr, 30049},
        {ZQSDB_ErrCodeToStr, 30058},       {ZQSDB_ErrCodeToStr, 30059},
        {ZQSDB_ErrCodeToStr, 30066},       {ZQSDB_ErrCodeToStr, 30068},
        {ZQSDB_ErrCodeToStr, 30069},       {ZQSDB_ErrCodeToStr, 30072},
        {ZQSDB_ErrCodeToStr, 0xFFFFFFFF},  {ZQSDB_RQCodeToStr, 29999},
        {ZQSDB_RQCodeToStr, 30007},        {ZQSDB_RQCodeToStr, 0},
        {ZQSDB_StateManToStr, 3},          {ZQSDB_StateBSIToStr, 6},
        {ZQSDB_StateBSITypeToStr, 4},      {ZQSDB_StateCIBToStr, 6},
        {ZQSDB_StateCIBToStr, 0xFFFFFFFF},
    };
    // The pointer itself is checked, so any name at all fails the case.
    for (const auto& [function, value] : cases) {
        EXPECT_EQ(function(value), nullptr) << "value " << value;
    }
}

}  // namespace
