// Internal pieces of the kernel layer shared between its source files.
#pragma once

#include <ntkernel/nthost.h>

#include <string>

namespace kvnt {

// Ends the host with a bugcheck line: `code` with its name and what happened.
[[noreturn]] void BugCheck(ULONG code, const char* name, const std::string& what);

// A token that identifies the calling thread (never 0).
ULONG_PTR ThreadToken();

// The I/O manager's private part of each IRP.
struct IrpPrivate {
    bool builtByIoManager = false;  // built by IoBuild...: copy out, signal, free at completion
    bool bufferedIoctl = false;     // METHOD_BUFFERED control request
    bool bufferedRead = false;      // read through a system buffer
    PVOID copyOutTarget = nullptr;  // caller's buffer for the copy out
    ULONG copyOutLimit = 0;         // never more bytes than this
    PMDL builtMdl = nullptr;        // an MDL the builder made
};
IrpPrivate* PrivateOf(PIRP irp);

// Allocates an IRP with `stackSize` locations whose next location is set up for
// `major` to `device`, run as LocalSystem from kernel mode.
PIRP BuildIrp(UCHAR major, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK ioStatus);

// Calls the unload callbacks of the minifilters `driver` registered.
bool UnloadFiltersOf(PDRIVER_OBJECT driver);

std::string Utf16ToUtf8(const WCHAR* text);
bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b);

}  // namespace kvnt
