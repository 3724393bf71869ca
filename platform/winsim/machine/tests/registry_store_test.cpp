/*
 * Tests for RegistryStore, which keeps its hives as files under a folder. Each test gets an empty
 * temporary folder, and the fixture opens a store over its "registry" subfolder. Reopen swaps in a
 * fresh store over the same folder, so any value read after it must have been written to disk and
 * parsed back. Writes made as uid 0 set up the keys. Nonzero uids then check what users may read
 * and change, along with case-insensitive lookup, path rules, deletion and the corrupt-hive
 * result.
 */
#include <gtest/gtest.h>
#include <kv/win_errors.h>
#include <win32/registry.h>
#include <winsim_machine/registry_store.h>

#include "machine_folder.h"

namespace kv::machine {
namespace {

// A nonzero account; kOtherUser is a second one, so the tests can check that each account's HKCU
// is kept apart.
constexpr uid_t kUser = 1234;
constexpr uid_t kOtherUser = 1235;
// Written as uid 0 and read back as kUser; its parent is later listed in lowercase to check that
// lookups ignore case while names keep theirs.
const std::u16string kSourceKey =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Korvane";

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Reopen(), ERROR_SUCCESS); }
    // Returns Open()'s status instead of asserting, so the damaged-hive test can expect
    // ERROR_REGISTRY_CORRUPT from it.
    uint32_t Reopen() {
        store_ = std::make_unique<RegistryStore>(folder_.Join("registry"));
        return store_->Open();
    }
    testing::TempFolder folder_;
    std::unique_ptr<RegistryStore> store_;
};

TEST_F(RegistryStoreTest, ValuesOfEveryTypeSurviveAReopen) {
    bool created = false;
    ASSERT_EQ(store_->CreateKey(0, RegHive::LocalMachine, kSourceKey, &created), ERROR_SUCCESS);
    EXPECT_TRUE(created);
    ASSERT_EQ(store_->SetValue(0, RegHive::LocalMachine, kSourceKey, u"EventMessageFile",
                               REG_EXPAND_SZ, RegTextData(u"%SystemRoot%\\kv Net.dll")),
              ERROR_SUCCESS);
    // SetDword, GetDword and GetString take no account or hive; here they reach the LocalMachine
    // key, and further down SetDword succeeds on a key where kUser's SetValue is refused.
    ASSERT_EQ(store_->SetDword(kSourceKey, u"TypesSupported", 7), ERROR_SUCCESS);
    // A zero byte, 0xFF and a line-feed byte must all come back unchanged from a REG_BINARY value.
    ASSERT_EQ(store_->SetValue(0, RegHive::LocalMachine, kSourceKey, u"Raw", REG_BINARY,
                               {0, 1, 0xFF, 0x0A}),
              ERROR_SUCCESS);
    // The empty name addresses the key's default value; its text holds CR LF, '=' and '%', and the
    // read after the reopen must return all of it unchanged.
    ASSERT_EQ(store_->SetValue(0, RegHive::LocalMachine, kSourceKey, u"", REG_SZ,
                               RegTextData(u"line one\r\nline two = 100%")),
              ERROR_SUCCESS);

    // Everything below is read from the hive as it was saved to disk.
    ASSERT_EQ(Reopen(), ERROR_SUCCESS);
    RegValue value;
    // kUser may read LocalMachine; the lowercase name still finds the value, and the stored name
    // comes back in the case it was written with.
    ASSERT_EQ(
        store_->QueryValue(kUser, RegHive::LocalMachine, kSourceKey, u"eventmessagefile", &value),
        ERROR_SUCCESS);
    EXPECT_EQ(value.type, REG_EXPAND_SZ);
    EXPECT_EQ(value.name, u"EventMessageFile");
    EXPECT_EQ(RegDataText(value.data), u"%SystemRoot%\\kv Net.dll");
    EXPECT_EQ(store_->GetDword(kSourceKey, u"TYPESSUPPORTED", 0), 7u);
    ASSERT_EQ(store_->QueryValue(kUser, RegHive::LocalMachine, kSourceKey, u"raw", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value.data, (std::vector<uint8_t>{0, 1, 0xFF, 0x0A}));
    EXPECT_EQ(store_->GetString(kSourceKey, u""), u"line one\r\nline two = 100%");

    std::vector<std::u16string> names;
    // Listing the lowercase parent returns the subkey with its created spelling, "Korvane".
    ASSERT_EQ(
        store_->ListSubKeys(kUser, RegHive::LocalMachine,
                            u"system\\currentcontrolset\\services\\eventlog\\application", &names),
        ERROR_SUCCESS);
    EXPECT_EQ(names, std::vector<std::u16string>{u"Korvane"});
}

TEST_F(RegistryStoreTest, UsersReadTheMachineHiveAndWriteOnlyTheirOwn) {
    ASSERT_EQ(store_->CreateKey(0, RegHive::LocalMachine, u"SOFTWARE\\Korvane", nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(store_->OpenKey(kUser, RegHive::LocalMachine, u"SOFTWARE\\Korvane", false),
              ERROR_SUCCESS);
    // Opening for writing is refused to a user even though the key exists and reading it is
    // allowed.
    EXPECT_EQ(store_->OpenKey(kUser, RegHive::LocalMachine, u"SOFTWARE\\Korvane", true),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(store_->CreateKey(kUser, RegHive::LocalMachine, u"SOFTWARE\\Other", nullptr),
              ERROR_ACCESS_DENIED);
    // Neither CreateKey form lets a user make a new key in the machine hive.
    EXPECT_EQ(store_->CreateKey(kUser, RegHive::LocalMachine, u"SOFTWARE\\Other", false, nullptr),
              ERROR_ACCESS_DENIED);
    // Creating an existing key opens it: for reading, a user may.
    bool created = true;
    EXPECT_EQ(
        store_->CreateKey(kUser, RegHive::LocalMachine, u"software\\korvane", false, &created),
        ERROR_SUCCESS);
    // The key already existed (matched case-insensitively), so created is set to false rather than
    // left at true.
    EXPECT_FALSE(created);
    EXPECT_EQ(store_->CreateKey(kUser, RegHive::LocalMachine, u"SOFTWARE\\Korvane", true, nullptr),
              ERROR_ACCESS_DENIED);
    // The account-less SetDword writes the key; the user's SetValue, DeleteValue and DeleteKey on
    // that same key are then refused.
    EXPECT_EQ(store_->SetDword(u"SOFTWARE\\Korvane", u"x", 1), ERROR_SUCCESS);
    EXPECT_EQ(store_->SetValue(kUser, RegHive::LocalMachine, u"SOFTWARE\\Korvane", u"x", REG_DWORD,
                               RegDwordData(2)),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(store_->DeleteValue(kUser, RegHive::LocalMachine, u"SOFTWARE\\Korvane", u"x"),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(store_->DeleteKey(kUser, RegHive::LocalMachine, u"SOFTWARE\\Korvane"),
              ERROR_ACCESS_DENIED);

    // Each account's HKCU is its own.
    ASSERT_EQ(store_->CreateKey(kUser, RegHive::CurrentUser, u"Software\\Agent", nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(store_->SetValue(kUser, RegHive::CurrentUser, u"Software\\Agent", u"Lang", REG_SZ,
                               RegTextData(u"en")),
              ERROR_SUCCESS);
    // Another account's HKCU does not have the key at all, so the answer is not-found rather than
    // access denied.
    EXPECT_EQ(store_->OpenKey(kOtherUser, RegHive::CurrentUser, u"Software\\Agent", false),
              ERROR_FILE_NOT_FOUND);
    // Per-user data also survives a reopen, and it is found with an uppercase key path and a
    // lowercase value name.
    ASSERT_EQ(Reopen(), ERROR_SUCCESS);
    RegValue value;
    ASSERT_EQ(store_->QueryValue(kUser, RegHive::CurrentUser, u"SOFTWARE\\AGENT", u"lang", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDataText(value.data), u"en");
}

TEST_F(RegistryStoreTest, KeyPathsAndDeletionFollowTheRegistryRules) {
    struct Case {
        std::u16string path;
        uint32_t result;
    } cases[] = {
        {u"A\\B\\", ERROR_SUCCESS},
        {u"\\A", ERROR_BAD_PATHNAME},
        {u"A\\\\B", ERROR_BAD_PATHNAME},
        {std::u16string(256, u'k'), ERROR_INVALID_PARAMETER},
    };
    // A trailing backslash is accepted. A leading one, or an empty component between two
    // backslashes, gives ERROR_BAD_PATHNAME, and a 256-character component gives
    // ERROR_INVALID_PARAMETER.
    for (const Case& c : cases) {
        EXPECT_EQ(store_->CreateKey(0, RegHive::LocalMachine, c.path, nullptr), c.result);
    }
    bool created = true;
    // The first case already created A\B, so this lowercase path without a trailing backslash
    // finds it: the trailing separator was dropped and case is ignored.
    EXPECT_EQ(store_->CreateKey(0, RegHive::LocalMachine, u"a\\b", &created), ERROR_SUCCESS);
    EXPECT_FALSE(created);
    // A key with subkeys is not deleted by DeleteKey; the tree delete takes it whole.
    EXPECT_EQ(store_->DeleteKey(0, RegHive::LocalMachine, u"A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(store_->DeleteKey(0, RegHive::LocalMachine, u"A\\B"), ERROR_SUCCESS);
    // Deleting the same key twice reports not-found the second time.
    EXPECT_EQ(store_->DeleteKey(0, RegHive::LocalMachine, u"A\\B"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store_->CreateKey(0, RegHive::LocalMachine, u"A\\C\\D", nullptr), ERROR_SUCCESS);
    // DeleteTree given "a" removes A together with C and D beneath it.
    EXPECT_EQ(store_->DeleteTree(0, RegHive::LocalMachine, u"a"), ERROR_SUCCESS);
    EXPECT_EQ(store_->OpenKey(0, RegHive::LocalMachine, u"A\\C", false), ERROR_FILE_NOT_FOUND);
    // Setting a value on a missing key fails instead of creating the key.
    EXPECT_EQ(store_->SetDword(u"Missing", u"x", 1), ERROR_FILE_NOT_FOUND);
    // An empty key path given with a two-byte REG_DWORD payload is refused with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(store_->SetValue(0, RegHive::LocalMachine, u"", u"x", REG_DWORD, {1, 2}),
              ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryStoreTest, ADamagedHiveIsReportedNotGuessed) {
    // SetUp has already opened a store; the file written here is read only by the Reopen below.
    FILE* f = fopen(folder_.Join("registry/HKLM.reg").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // A header line followed by a value line the store is expected to reject; Reopen must fail
    // rather than load part of the hive.
    fputs("KVREGISTRY 1\nvalue %ZZ 4 00\n", f);
    fclose(f);
    EXPECT_EQ(Reopen(), ERROR_REGISTRY_CORRUPT);
}

}  // namespace
}  // namespace kv::machine
