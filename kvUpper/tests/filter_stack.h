// One volume's device stack on the in-process kernel layer, as a machine host
// builds it: the Filter Manager with kvFSFilter, a pass-through file system,
// kvLower, an in-memory volume. While a FilterStack lives, the library's Windows
// calls are routed to it: "\\.\X:" opens the stack's volume, control requests go
// down the stack, the minifilter's port is the kernel layer's, and files "X:\name"
// are local files in a temporary folder of the test's own.
#pragma once

#include <kv/win_types.h>

#include <functional>
#include <string>
#include <vector>

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;

class FilterStack {
public:
    struct Options {
        bool withLower = true;        // kvLower on the volume
        bool withFsFilter = true;     // kvFSFilter loaded
        bool mounted = true;          // the mount's disk query has made kvLower's map
        ULONGLONG reportedBytes = 0;  // the volume's length as queried (0: 8 MB)
    };
    FilterStack();
    explicit FilterStack(const Options& options);
    ~FilterStack();
    FilterStack(const FilterStack&) = delete;
    FilterStack& operator=(const FilterStack&) = delete;

    static constexpr WCHAR kLetter = u'K';
    static constexpr ULONGLONG kVolumeBytes = 8ull << 20;

    // The handle "\\.\X:" opens, for callers that pass their own.
    static HANDLE VolumeHandle();

    // The disk query a file system makes at mount (it makes kvLower's map).
    void Mount();
    // A write of the volume through the whole stack (marks the blocks).
    void WriteThrough(ULONGLONG offset, ULONG length);
    // A cluster move through the stack (sets the defrag flag).
    void MoveClusters();
    UCHAR* VolumeData();
    // The local file standing for "X:\name".
    std::string LocalPath(const char* name) const;
    // A request of this control code reached the stack this many times.
    size_t Requests(DWORD code) const;

    // What the routed calls saw and how they behave.
    std::vector<DWORD> requests;       // control codes sent to the volume
    std::vector<DWORD> fileRequests;   // control codes sent on file handles
    std::vector<DWORD> portCommands;   // commands sent to the port
    std::vector<DWORD> attributesSet;  // SetFileAttributesW values, in order
    std::vector<DWORD> createFlags;    // flags of each file open
    // When set, answers the volume's control requests in place of the stack
    // (a driver's reply as it might come back): fills `output`, sets `*returned`.
    std::function<bool(DWORD code, void* output, DWORD* returned)> answer;
    int volumeOpens = 0;
    int volumeCloses = 0;
    int writesBeforeFailure = -1;     // -1: writes never fail
    bool reportReparsePoint = false;  // files opened look like reparse points

    _DEVICE_OBJECT* volume = nullptr;
    _DRIVER_OBJECT* lower = nullptr;
    _DRIVER_OBJECT* fsFilter = nullptr;

private:
    std::string folder_;
    _DEVICE_OBJECT* fileSystem_ = nullptr;
    _DRIVER_OBJECT* fileSystemDriver_ = nullptr;
    void* fltVolume_ = nullptr;
};

// Bytes of a file, empty when it cannot be read.
std::vector<UCHAR> ReadLocalFile(const std::string& path);
