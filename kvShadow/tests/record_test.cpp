// The caller's record and the exchange-file request and answer.
#include "snap_exchange.h"

#include <kvShadow.h>
#include <win32/wtext.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Initialises with mode 1, which the in-use test below shows reinitialises a record even when it
// looks in use.
std::unique_ptr<VSSparams> FreshRecord() {
    auto params = std::make_unique<VSSparams>();
    EXPECT_EQ(0u, ZQVSS_initVSSparams(params.get(), 1));
    return params;
}

// Fills the leading Volumes slots in the order given and sets VolumeCount to how many were given.
// Callers must pass no more volumes than the record has slots.
void SetVolumes(VSSparams& params, std::initializer_list<const char16_t*> volumes) {
    UINT32 i = 0;
    for (const char16_t* volume : volumes) {
        KvWcsCopy(params.Volumes[i++], ZQVSS_TEXT_CHARS, volume);
    }
    params.VolumeCount = i;
}

// Reads little-endian UTF-16 from raw bytes, stopping at a zero unit or when fewer than two bytes
// remain. For example, the bytes 'C',0,':',0,0,0 at offset 20 give u"C:".
std::u16string TextAt(const std::vector<unsigned char>& bytes, size_t offset) {
    std::u16string text;
    for (size_t at = offset; at + 1 < bytes.size(); at += 2) {
        char16_t c = static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8));
        if (c == 0) {
            break;
        }
        text.push_back(c);
    }
    return text;
}

// The 0x5A fill makes every checked value prove that init wrote it, rather than memory that was
// already zero. MappedRoot[260] of Snaps[25] is the last unit of the last slot, so the clearing
// reaches the record's far end.
TEST(ShadowRecord, InitialisedRecordHasEmptyHandleSlots) {
    auto params = std::make_unique<VSSparams>();
    std::memset(params.get(), 0x5A, sizeof *params);
    ASSERT_EQ(0u, ZQVSS_initVSSparams(params.get(), 1));
    EXPECT_EQ(1u, +params->Reserved2);
    EXPECT_EQ(0u, +params->NoAsrBcd);
    EXPECT_EQ(0u, +params->VolumeCount);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params->HelperThread);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params->HelperEvent);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params->Reserved3);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params->HelperProcess);
    EXPECT_EQ(u'\0', params->Snaps[25].MappedRoot[260]);
}

// A record with a helper thread set counts as in use. Modes 0 and 2 refuse it and keep VolumeCount
// at 3, while mode 1 reinitialises it and clears the count.
TEST(ShadowRecord, InitRefusesRecordInUseUnlessForced) {
    auto params = FreshRecord();
    params->HelperThread = 8;
    params->VolumeCount = 3;
    EXPECT_EQ(ZQVSS_INIT_REENTRY, ZQVSS_initVSSparams(params.get(), 0));
    EXPECT_EQ(ZQVSS_INIT_REENTRY, ZQVSS_initVSSparams(params.get(), 2));
    EXPECT_EQ(3u, +params->VolumeCount);
    EXPECT_EQ(0u, ZQVSS_initVSSparams(params.get(), 1));
    EXPECT_EQ(0u, +params->VolumeCount);

    // Uninit resets the thread slot to ZQVSS_NO_HANDLE. A null record is refused by init but
    // accepted by uninit, which returns 0.
    params->HelperThread = 8;
    EXPECT_EQ(0u, ZQVSS_uninitVSSparams(params.get()));
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params->HelperThread);
    EXPECT_EQ(ZQVSS_INIT_INVALID_HANDLE, ZQVSS_initVSSparams(nullptr, 1));
    EXPECT_EQ(0u, ZQVSS_uninitVSSparams(nullptr));
}

// The request is the whole SnapDataFile image of 133140 bytes. Apart from Verbose at 0,
// VolumeCount at 12, and the two volume texts at 20 and 5140 (entries 5120 bytes apart), every
// byte must be zero. So nothing else from the record reaches the request.
TEST(ShadowExchange, RequestIsByteExact) {
    auto params = FreshRecord();
    params->Verbose = 1;
    SetVolumes(*params, {u"C:", u"D:"});
    auto request = std::make_unique<SnapDataFile>();
    kvshadow::BuildSnapRequest(*params, *request);

    std::vector<unsigned char> bytes(sizeof *request);
    std::memcpy(bytes.data(), request.get(), bytes.size());
    ASSERT_EQ(133140u, bytes.size());
    std::vector<unsigned char> expected(133140, 0);
    expected[0] = 1;                             // Verbose
    expected[12] = 2;                            // VolumeCount
    const unsigned char c[] = {'C', 0, ':', 0};  // at 20
    const unsigned char d[] = {'D', 0, ':', 0};  // at 20 + 5,120
    std::memcpy(&expected[20], c, sizeof c);
    std::memcpy(&expected[5140], d, sizeof d);
    EXPECT_TRUE(bytes == expected);
    EXPECT_EQ(u"C:", TextAt(bytes, 20));
    EXPECT_EQ(u"D:", TextAt(bytes, 5140));
}

// Six volumes are asked for and the answer holds four. Slots 4 to 25 start with stale text and
// must end equal to a value-initialised entry. The taken slots get an empty MappedRoot even though
// the answer carries none.
TEST(ShadowExchange, AnswerOfFourForSixAskedLeavesTheRestEmpty) {
    auto params = FreshRecord();
    SetVolumes(*params, {u"C:", u"D:", u"E:", u"F:", u"G:", u"H:"});
    for (VssSnapRecord& snap : params->Snaps) {
        KvWcsCopy(snap.DevicePath, ZQVSS_TEXT_CHARS, u"stale");
        KvWcsCopy(snap.MappedRoot, ZQVSS_TEXT_CHARS, u"Q:\\");
    }
    auto answer = std::make_unique<SnapDataFile>();
    std::memset(answer.get(), 0, sizeof *answer);
    answer->Result = 0;
    answer->HResult = 0;
    answer->SnapCount = 4;
    for (int i = 0; i < 6; ++i) {
        // Builds "C:\\" through "H:\\" for i from 0 to 5, so answer slot 3 and then Snaps[3] hold
        // "F:\\".
        std::u16string volume = std::u16string(1, static_cast<char16_t>(u'C' + i)) + u":\\";
        KvWcsCopy(answer->Volumes[i].VolumeName, KV_SNAP_TEXT_CHARS, volume.c_str());
        KvWcsCopy(answer->Volumes[i].DevicePath, KV_SNAP_TEXT_CHARS,
                  u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
        KvWcsCopy(answer->Volumes[i].HelperInfo, KV_SNAP_TEXT_CHARS, u"{id}");
    }
    kvshadow::TakeSnapAnswer(*answer, *params);

    EXPECT_EQ(4u, +params->SnapCount);
    EXPECT_EQ(std::u16string(u"F:\\"), std::u16string(params->Snaps[3].VolumeName));
    EXPECT_EQ(std::u16string(u"{id}"), std::u16string(params->Snaps[3].HelperInfo));
    EXPECT_EQ(std::u16string(), std::u16string(params->Snaps[3].MappedRoot));
    static const VssSnapRecord kEmpty{};
    for (int i = 4; i < 26; ++i) {
        EXPECT_EQ(0, std::memcmp(&params->Snaps[i], &kEmpty, sizeof kEmpty)) << i;
    }
}

// The 'x' fill leaves no terminator anywhere in the answer. TakeSnapAnswer still copies Result and
// HResult and caps the count of 30 at the record's 26 slots. It cuts every text to 260 units so
// each record field ends terminated, and leaves MappedRoot empty in all 26 slots.
TEST(ShadowExchange, AnswerBeyondTheRecordIsBounded) {
    auto params = FreshRecord();
    auto answer = std::make_unique<SnapDataFile>();
    // Every text fills its whole field without a terminator.
    std::memset(answer.get(), 'x', sizeof *answer);
    answer->Result = 50058;
    answer->HResult = 0x80042301u;
    answer->SnapCount = 30;
    kvshadow::TakeSnapAnswer(*answer, *params);

    EXPECT_EQ(50058u, +params->Status);
    EXPECT_EQ(0x80042301u, +params->HelperHResult);
    EXPECT_EQ(26u, +params->SnapCount);
    for (const VssSnapRecord& snap : params->Snaps) {
        EXPECT_EQ(260u, KvWcsLen(snap.VolumeName));
        EXPECT_EQ(260u, KvWcsLen(snap.DevicePath));
        EXPECT_EQ(260u, KvWcsLen(snap.HelperInfo));
        EXPECT_EQ(0u, KvWcsLen(snap.MappedRoot));
    }
}

// The caller's volume field holds no terminator. The request copy takes the field's 261 units and
// stops there, terminated. Only RequestedVolume is filled from the caller; VolumeName stays empty.
TEST(ShadowExchange, LongVolumeTextIsCutInTheRequest) {
    auto params = FreshRecord();
    params->VolumeCount = 1;
    for (WCHAR& c : params->Volumes[0]) {
        c = u'v';  // no terminator in the caller's field
    }
    auto request = std::make_unique<SnapDataFile>();
    kvshadow::BuildSnapRequest(*params, *request);
    EXPECT_EQ(261u, KvWcsNLen(request->Volumes[0].RequestedVolume, KV_SNAP_TEXT_CHARS));
    EXPECT_EQ(0u, KvWcsNLen(request->Volumes[0].VolumeName, KV_SNAP_TEXT_CHARS));
}

}  // namespace
