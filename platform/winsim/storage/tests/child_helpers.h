// Small helpers of the child processes the storage tests run in the machine.
#pragma once

#include <stdio.h>
#include <win32/windows.h>

#include <utility>
#include <vector>

// In a child: report the failed condition with the thread's last error and
// end the child with 1.
#define CHILD_CHECK(condition)                                                               \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            fprintf(stderr, "%s:%d: %s failed (error %u)\n", __FILE__, __LINE__, #condition, \
                    static_cast<unsigned>(GetLastError()));                                  \
            return 1;                                                                        \
        }                                                                                    \
    } while (0)

namespace kv::storage::testing {

struct Extent {
    int64_t lcn;
    int64_t clusters;
};

// The extents of an open file (FSCTL_GET_RETRIEVAL_POINTERS from VCN 0).
inline std::vector<Extent> FileExtents(HANDLE file) {
    std::vector<Extent> extents;
    STARTING_VCN_INPUT_BUFFER start{};
    std::vector<uint8_t> out(4096);
    DWORD returned = 0;
    if (!DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &start, sizeof start, out.data(),
                         static_cast<DWORD>(out.size()), &returned, nullptr)) {
        return extents;
    }
    auto* pointers = reinterpret_cast<RETRIEVAL_POINTERS_BUFFER*>(out.data());
    int64_t vcn = pointers->StartingVcn.QuadPart;
    for (DWORD i = 0; i < pointers->ExtentCount; ++i) {
        int64_t next = pointers->Extents[i].NextVcn.QuadPart;
        extents.push_back({pointers->Extents[i].Lcn.QuadPart, next - vcn});
        vcn = next;
    }
    return extents;
}

// Creates (or replaces) a file on a machine volume with `data`.
inline bool WriteWholeFile(LPCWSTR path, const void* data, DWORD size, DWORD flags = 0) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(file, data, size, &written, nullptr) && written == size;
    CloseHandle(file);
    return ok;
}

}  // namespace kv::storage::testing
