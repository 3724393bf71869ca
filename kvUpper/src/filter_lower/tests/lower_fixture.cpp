/*
 * Builds a kvLower filter on an in-memory volume for each test and tears it down again. The
 * constructor clears the debug lines, runs the driver's entry point, and attaches the filter on
 * top of the volume through AddDevice. It keeps the filter's device extension in `ext` so tests
 * can read the maps directly. The helpers send writes, disk queries and filter control codes
 * through the host calls on `volume`. The destructor removes the device, unloads the driver and
 * deletes the volume, then checks that no pool bytes under KV_LOWER_POOL_TAG remain. LiveBlocks
 * and SnapshotBlocks dereference `ext`, so they need an attached filter.
 */
#include "lower_fixture.h"

#include <cstring>

// Every control-code buffer is ZQFLTR_IO_BUFFER_SIZE bytes, with each byte set to `fill`.
std::vector<UCHAR> FilterBuffer(UCHAR fill) {
    return std::vector<UCHAR>(ZQFLTR_IO_BUFFER_SIZE, fill);
}

// Bit `bit` of word `w` is block w*32+bit; for example, bit 8 of map[3] gives block 104. A null
// map, as before the first disk query, yields an empty set. The 32ull keeps the product in 64 bits
// for large maps.
std::set<ULONGLONG> BlocksOf(const ULONG* map, ULONG words) {
    std::set<ULONGLONG> blocks;
    for (ULONG w = 0; map != nullptr && w < words; ++w)
        for (ULONG bit = 0; bit < 32; ++bit)
            if (map[w] & (1u << bit))
                blocks.insert(w * 32ull + bit);
    return blocks;
}

LowerFixture::LowerFixture(ULONGLONG volumeBytes) {
    KvHostDbgClear();
    KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
    // A failed setup step is recorded as a test failure, but construction goes on to the next
    // step.
    EXPECT_EQ(STATUS_SUCCESS, KvFakeVolumeCreate(volumeBytes, &volume));
    EXPECT_EQ(STATUS_SUCCESS, KvHostStartDriver(DriverEntry, u"kvLower", &driver));
    Attach();
}

LowerFixture::~LowerFixture() {
    // The removal and unload run under the local system account again, whatever account the test
    // switched the thread to.
    KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
    Detach();
    KvHostUnloadDriver(driver);
    KvFakeVolumeDelete(volume);
    // This is a leak check: it runs after unload and volume deletion, so every allocation under
    // the tag must be freed by then.
    EXPECT_EQ(0u, KvHostPoolBytes(KV_LOWER_POOL_TAG));
    KvHostDbgClear();
}

void LowerFixture::Attach() {
    EXPECT_EQ(STATUS_SUCCESS, KvHostAddDevice(driver, volume));
    // IoGetAttachedDevice returns the top of the stack, which is the device AddDevice just
    // attached, so this is the filter's extension.
    ext = static_cast<FilterDeviceExtension*>(IoGetAttachedDevice(volume)->DeviceExtension);
}

void LowerFixture::Detach() {
    KvHostSendSimpleRequest(volume, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    // After a plug-and-play removal the old extension must not be read, so `ext` stays null until
    // the next Attach.
    ext = nullptr;
}

void LowerFixture::Reattach() {
    Detach();
    Attach();
}

NTSTATUS LowerFixture::Write(ULONGLONG offset, ULONG length) {
    // A zero length still gets a one-byte buffer so data() points somewhere, but the request
    // carries length 0.
    std::vector<UCHAR> data(length ? length : 1, 0x77);
    return KvHostReadWrite(volume, IRP_MJ_WRITE, data.data(), length, offset, nullptr);
}

NTSTATUS LowerFixture::DiskQuery(ULONG code) {
    // Any disk query works here. The first one sizes and allocates the maps, and the 512-byte
    // output is only room for the reply.
    std::vector<UCHAR> out(512);
    return KvHostDeviceIoControl(volume, code, nullptr, 0, out.data(),
                                 static_cast<ULONG>(out.size()), nullptr);
}

NTSTATUS LowerFixture::Control(ULONG code, std::vector<UCHAR>& input, std::vector<UCHAR>& output,
                               ULONG* returned) {
    return KvHostDeviceIoControl(volume, code, input.data(), static_cast<ULONG>(input.size()),
                                 output.data(), static_cast<ULONG>(output.size()), returned);
}

NTSTATUS LowerFixture::Control(ULONG code) {
    std::vector<UCHAR> input = FilterBuffer(), output = FilterBuffer();
    return Control(code, input, output);
}

NTSTATUS LowerFixture::MapSet(ULONG volumeNumber, ULONGLONG mapFileOffset) {
    std::vector<UCHAR> input = FilterBuffer(), output = FilterBuffer();
    MapQueryBlock block{};
    block.VolumeNumber = volumeNumber;
    block.MapFileOffset = mapFileOffset;
    // The block sits at the start of the input buffer, and the rest of the buffer stays zero.
    std::memcpy(input.data(), &block, sizeof block);
    return Control(ZQFLTR_IOCTL_MAPSET, input, output);
}

MapQueryBlock LowerFixture::MapQuery() {
    std::vector<UCHAR> input = FilterBuffer(), output = FilterBuffer();
    EXPECT_EQ(STATUS_SUCCESS, Control(ZQFLTR_IOCTL_MAPQUERY, input, output));
    MapQueryBlock block;
    // The reply is read from the first bytes of the output buffer.
    std::memcpy(&block, output.data(), sizeof block);
    return block;
}

std::set<ULONGLONG> LowerFixture::LiveBlocks() const {
    return BlocksOf(ext->LiveMap, ext->MapUlongCnt);
}

std::set<ULONGLONG> LowerFixture::SnapshotBlocks() const {
    return BlocksOf(ext->SnapshotMap, ext->MapUlongCnt);
}
