// Volume bitmaps of NTFS and FAT32 volumes: bit counts against the volume's
// total clusters, the FAT prefix, and chunked reading.
#include <gtest/gtest.h>

#include <cstring>

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "cluster_maps.h"
#include "volume_fixture.h"

namespace kvprobe::test {
namespace {

// Passes every call on to another VolumeIo; the wrappers below change what
// they need of the device's answers.
class PassingIo : public VolumeIo {
public:
    explicit PassingIo(VolumeIo& inner) : inner_(inner) {}
    HANDLE Open(const WCHAR* path, DWORD access, DWORD share, DWORD disposition,
                DWORD flags) override {
        return inner_.Open(path, access, share, disposition, flags);
    }
    void Close(HANDLE handle) override { inner_.Close(handle); }
    DWORD Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                  DWORD outputSize, DWORD* returned) override {
        return inner_.Control(handle, code, input, inputSize, output, outputSize, returned);
    }
    bool Seek(HANDLE handle, INT64 offset) override { return inner_.Seek(handle, offset); }
    bool Read(HANDLE handle, void* buffer, DWORD length, DWORD* done) override {
        return inner_.Read(handle, buffer, length, done);
    }
    void Flush(HANDLE handle) override { inner_.Flush(handle); }
    UINT32 VolumeGeometry(const WCHAR* device, UINT32* clusterSize, UINT32* total,
                          UINT64* offset) override {
        return inner_.VolumeGeometry(device, clusterSize, total, offset);
    }

private:
    VolumeIo& inner_;
};

// Passes every call on and counts the volume bitmap requests.
class CountingIo final : public PassingIo {
public:
    explicit CountingIo(VolumeIo& inner) : PassingIo(inner) {}
    DWORD Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                  DWORD outputSize, DWORD* returned) override {
        if (code == FSCTL_GET_VOLUME_BITMAP) {
            ++bitmapCalls;
        }
        return PassingIo::Control(handle, code, input, inputSize, output, outputSize, returned);
    }
    int bitmapCalls = 0;
};

// A volume that grows while its bitmap is read: the device answers in small
// chunks (a 64-byte reply buffer), and its first answer gives a smaller
// volume than the chunks that follow cover.
class GrowingVolumeIo final : public PassingIo {
public:
    GrowingVolumeIo(VolumeIo& inner, UINT64 firstSize) : PassingIo(inner), firstSize_(firstSize) {}
    DWORD Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                  DWORD outputSize, DWORD* returned) override {
        if (code != FSCTL_GET_VOLUME_BITMAP) {
            return PassingIo::Control(handle, code, input, inputSize, output, outputSize, returned);
        }
        constexpr DWORD kChunk = 16 + 64;
        DWORD error = PassingIo::Control(handle, code, input, inputSize, output,
                                         outputSize < kChunk ? outputSize : kChunk, returned);
        if (bitmapCalls++ == 0 && *returned >= 16) {
            std::memcpy(static_cast<BYTE*>(output) + 8, &firstSize_, sizeof firstSize_);
        }
        return error;
    }
    int bitmapCalls = 0;

private:
    UINT64 firstSize_;
};

class VolumeBitmapTest : public VolumeTest {};

TEST_F(VolumeBitmapTest, NtfsBitCountIsTheVolumeTotal) {
    SetUpMachine(64, false);
    UINT32 clusterSize = 0;
    UINT32 total = 0;
    UINT64 offset = 1;
    ASSERT_EQ(machine_->VolumeGeometry(u"\\\\.\\C:", &clusterSize, &total, &offset), ZQPRB_SUCCESS);
    EXPECT_EQ(offset, 0u);
    BYTE* bitmap = nullptr;
    UINT32 bits = 0;
    UINT32 bytes = 0;
    ASSERT_EQ(
        ReadVolumeBitmap(*machine_, u"\\\\.\\C:", offset, clusterSize, &bitmap, &bits, &bytes),
        ZQPRB_SUCCESS);
    EXPECT_EQ(bits, total);
    EXPECT_EQ(bytes, (total + 7) / 8);
    EXPECT_TRUE(BitIsSet(bitmap, 0));  // the boot sector's cluster
    FreeBitmap(&bitmap);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

TEST_F(VolumeBitmapTest, Fat32BitmapHasTheDataAreaInFrontAndMatchesTotalClusters) {
    SetUpMachine(16, true);
    UINT32 clusterSize = 0;
    UINT32 total = 0;
    UINT64 offset = 0;
    ASSERT_EQ(machine_->VolumeGeometry(u"\\\\.\\F:", &clusterSize, &total, &offset), ZQPRB_SUCCESS);
    ASSERT_GT(offset, 0u);
    const UINT32 prefix = static_cast<UINT32>(offset / clusterSize);
    BYTE* bitmap = nullptr;
    UINT32 bits = 0;
    UINT32 bytes = 0;
    ASSERT_EQ(
        ReadVolumeBitmap(*machine_, u"\\\\.\\F:", offset, clusterSize, &bitmap, &bits, &bytes),
        ZQPRB_SUCCESS);
    EXPECT_EQ(bits, total);
    EXPECT_EQ(bytes, (bits - prefix + 7) / 8 + (prefix + 7) / 8);
    for (UINT32 bit = 0; bit < prefix; ++bit) {
        ASSERT_TRUE(BitIsSet(bitmap, bit)) << bit;
    }
    EXPECT_TRUE(BitIsSet(bitmap, prefix));  // the root folder's cluster
    EXPECT_FALSE(BitIsSet(bitmap, bits - 1));
    FreeBitmap(&bitmap);
}

TEST_F(VolumeBitmapTest, AMillionClustersComeInTwoChunks) {
    machine_ = std::make_unique<ImageMachine>();
    // mkntfs leaves the last sector to the backup boot sector: one more sector
    // than the million clusters of 512 bytes.
    const std::string image = dir_.File("million.img");
    ASSERT_TRUE(RunQuiet("truncate -s " + std::to_string(1000001ull * 512) + " '" + image + "'"));
    ASSERT_TRUE(RunQuiet("mkntfs -F -Q -q -s 512 -c 512 '" + image + "'"));
    ASSERT_TRUE(machine_->AddVolume(u'M', image, 0, 1000001ull * 512));
    CountingIo io(*machine_);
    BYTE* bitmap = nullptr;
    UINT32 bits = 0;
    UINT32 bytes = 0;
    ASSERT_EQ(ReadVolumeBitmap(io, u"\\\\.\\M:", 0, 512, &bitmap, &bits, &bytes), ZQPRB_SUCCESS);
    EXPECT_EQ(bits, 1000000u);
    EXPECT_EQ(bytes, 125000u);
    EXPECT_EQ(io.bitmapCalls, 2);
    FreeBitmap(&bitmap);
}

TEST_F(VolumeBitmapTest, RefusesAMissingDeviceAndClusterSizeZero) {
    SetUpMachine(16, false);
    BYTE* bitmap = reinterpret_cast<BYTE*>(1);
    UINT32 bits = 9;
    UINT32 bytes = 9;
    EXPECT_EQ(ReadVolumeBitmap(*machine_, u"\\\\.\\Q:", 0, 4096, &bitmap, &bits, &bytes),
              ZQPRB_ERR_GETMAP_INVALID_HANDLE);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(ReadVolumeBitmap(*machine_, u"\\\\.\\C:", 4096, 0, &bitmap, &bits, &bytes),
              ZQPRB_ERR_GETMAP_INVALID_MAP);
    EXPECT_EQ(bitmap, nullptr);
}

// A bitmap that outgrows the buffer sized from the first answer is handed out
// incomplete with 16023: as many bits as the buffer holds, each as the volume
// has it, behind the FAT prefix where there is one; the caller frees it.
TEST_F(VolumeBitmapTest, AnIncompleteBitmapIsHandedOutWith16023AndFreedByTheCaller) {
    SetUpMachine(16, true);
    constexpr UINT64 kFirstSize = 1024;  // bits the first answer claims: two chunks
    for (const char16_t* device : {u"\\\\.\\C:", u"\\\\.\\F:"}) {
        SCOPED_TRACE(device[4] == u'C' ? "NTFS" : "FAT32");
        UINT32 clusterSize = 0;
        UINT32 total = 0;
        UINT64 offset = 0;
        ASSERT_EQ(machine_->VolumeGeometry(device, &clusterSize, &total, &offset), ZQPRB_SUCCESS);
        const UINT32 prefix = static_cast<UINT32>(offset / clusterSize);
        ASSERT_GT(total - prefix, 3 * 512u);  // more than the first answer and two chunks
        BYTE* whole = nullptr;
        UINT32 wholeBits = 0;
        UINT32 wholeBytes = 0;
        ASSERT_EQ(ReadVolumeBitmap(*machine_, device, offset, clusterSize, &whole, &wholeBits,
                                   &wholeBytes),
                  ZQPRB_SUCCESS);
        GrowingVolumeIo growing(*machine_, kFirstSize);
        BYTE* bitmap = nullptr;
        UINT32 bits = 0;
        UINT32 bytes = 0;
        ASSERT_EQ(ReadVolumeBitmap(growing, device, offset, clusterSize, &bitmap, &bits, &bytes),
                  ZQPRB_ERR_GETMAP_MORE_DATA);
        EXPECT_EQ(growing.bitmapCalls, 3);  // the third chunk no longer fits: no more asked
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bits, prefix + kFirstSize);
        EXPECT_EQ(bytes, (prefix + 7) / 8 + kFirstSize / 8);
        for (UINT32 bit = 0; bit < bits; ++bit) {
            ASSERT_EQ(BitIsSet(bitmap, bit), BitIsSet(whole, bit)) << "bit " << bit;
        }
        FreeBitmap(&bitmap);
        EXPECT_EQ(bitmap, nullptr);
        FreeBitmap(&whole);
        EXPECT_EQ(machine_->OpenHandleCount(), 0u);
    }
}

TEST_F(VolumeBitmapTest, EmptyBitmapHasOneBitPerClusterWithThePrefix) {
    SetUpMachine(16, true);
    for (const char16_t* device : {u"\\\\.\\C:", u"\\\\.\\F:"}) {
        UINT32 clusterSize = 0;
        UINT32 total = 0;
        UINT64 offset = 0;
        ASSERT_EQ(machine_->VolumeGeometry(device, &clusterSize, &total, &offset), ZQPRB_SUCCESS);
        BYTE* bitmap = nullptr;
        UINT32 bits = 0;
        UINT32 bytes = 0;
        ASSERT_EQ(MakeEmptyBitmap(*machine_, device, &bitmap, &bits, &bytes), ZQPRB_SUCCESS);
        EXPECT_EQ(bits, total);
        EXPECT_EQ(bytes, (total + 7) / 8);
        UINT32 set = 1;
        UINT32 runs = 1;
        EXPECT_EQ(CountBitmapRuns(bitmap, bits, 0, &set, &runs, nullptr, nullptr), ZQPRB_SUCCESS);
        EXPECT_EQ(set, 0u);
        FreeBitmap(&bitmap);
    }
}

}  // namespace
}  // namespace kvprobe::test
