// A kvLower device attached to an in-memory volume, with helpers that send
// requests from the top of the stack as the system's components do.
#pragma once

#include "lower_filter.h"

#include <ntkernel/dbg_lines.hpp>
#include <ntkernel/fake_volume.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

class LowerFixture {
public:
    explicit LowerFixture(ULONGLONG volumeBytes = 8 << 20);
    ~LowerFixture();

    // Detaches the filter (plug-and-play removal) and attaches a new one to the
    // same volume, as after a restart of the machine.
    void Reattach();

    NTSTATUS Write(ULONGLONG offset, ULONG length);
    NTSTATUS DiskQuery(ULONG code = IOCTL_DISK_GET_LENGTH_INFO);
    // A filter control code with 65,536-byte buffers (or the lengths given);
    // `input` is sent, `output` receives what comes back.
    NTSTATUS Control(ULONG code, std::vector<UCHAR>& input, std::vector<UCHAR>& output,
                     ULONG* returned = nullptr);
    NTSTATUS Control(ULONG code);
    NTSTATUS MapSet(ULONG volumeNumber, ULONGLONG mapFileOffset);
    MapQueryBlock MapQuery();

    std::set<ULONGLONG> LiveBlocks() const;
    std::set<ULONGLONG> SnapshotBlocks() const;

    FilterDeviceExtension* ext = nullptr;
    PDEVICE_OBJECT volume = nullptr;
    PDRIVER_OBJECT driver = nullptr;

private:
    void Attach();
    void Detach();
};

std::vector<UCHAR> FilterBuffer(UCHAR fill = 0);
std::set<ULONGLONG> BlocksOf(const ULONG* map, ULONG words);
