// Driver and device objects, device stacks, and the small run-time helpers.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Guards the AttachedDevice and AttachedTo links of every stack and each driver's DeviceObject
// list; each function below that walks or changes them holds it.
std::mutex deviceTreeLock;

// The device object and its extension come from one allocation; the device is the first member, so
// the DEVICE_OBJECT pointer is the block's address and IoDeleteDevice frees it as such.
struct DeviceBlock {
    DEVICE_OBJECT device;
    DEVOBJ_EXTENSION objectExtension;
};

}  // namespace

namespace kvnt {

std::string Utf16ToUtf8(const WCHAR* text) {
    std::string out;
    if (text == nullptr)
        return out;
    // Each UTF-16 unit, or surrogate pair, becomes one code point written as one to four UTF-8
    // bytes; for example U+00E9 becomes C3 A9.
    for (size_t i = 0; text[i] != 0; ++i) {
        char32_t c = text[i];
        // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600, written as F0 9F 98 80. A surrogate without its partner goes
        // through the three-byte branch as it stands.
        if (c >= 0xD800 && c < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
    // Only ASCII a to z are folded to upper case; every other unit, letters outside ASCII
    // included, must match exactly, so "ab" equals "AB".
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z')
            x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z')
            y = static_cast<char16_t>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace kvnt

KV_BEGIN_C

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    size_t length = 0;
    if (source != nullptr)
        while (source[length] != 0)
            ++length;
    // Lengths are in bytes: "abc" gives Length 6 and MaximumLength 8, the terminator counted only
    // in the maximum; a null source gives 0, 0 and a null buffer.
    destination->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>(source ? (length + 1) * sizeof(WCHAR) : 0);
    // The string points at the source characters rather than a copy, so the source must outlive
    // it.
    destination->Buffer = const_cast<PWCH>(source);
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
    *deviceObject = nullptr;
    if (driverObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Rounds the block size up to a multiple of 16 so the driver's extension starts on a 16-byte
    // step from the block start: a 345-byte block would put it at 352.
    const size_t extensionOffset = (sizeof(DeviceBlock) + 15) & ~size_t(15);
    // calloc zeroes the device, its extension and the driver's extension, so every field not set
    // below starts at 0.
    auto* block =
        static_cast<DeviceBlock*>(std::calloc(1, extensionOffset + deviceExtensionSize + 1));
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT device = &block->device;
    device->Type = 3;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + deviceExtensionSize);
    device->ReferenceCount = 0;
    device->DriverObject = driverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = deviceCharacteristics;
    device->DeviceExtension =
        deviceExtensionSize ? reinterpret_cast<char*>(block) + extensionOffset : nullptr;
    device->DeviceType = deviceType;
    // A lone device needs one stack location; attaching it over a stack raises this.
    device->StackSize = 1;
    device->SectorSize = 512;
    device->DeviceObjectExtension = &block->objectExtension;
    block->objectExtension.Type = 13;
    block->objectExtension.Size = sizeof(DEVOBJ_EXTENSION);
    block->objectExtension.DeviceObject = device;
    // The new device goes to the head of the driver's list, under the same lock IoDeleteDevice
    // takes to unlink it.
    std::lock_guard<std::mutex> guard(deviceTreeLock);
    device->NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = device;
    *deviceObject = device;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
    std::lock_guard<std::mutex> guard(deviceTreeLock);
    // A device still in a stack is taken out of it first, so the stack stays whole.
    PDEVICE_OBJECT below = deviceObject->DeviceObjectExtension->AttachedTo;
    // With A below B below C, deleting B points A's AttachedDevice at C and C's AttachedTo at A.
    if (below != nullptr) {
        below->AttachedDevice = deviceObject->AttachedDevice;
        deviceObject->DeviceObjectExtension->AttachedTo = nullptr;
    }
    if (deviceObject->AttachedDevice != nullptr)
        deviceObject->AttachedDevice->DeviceObjectExtension->AttachedTo = below;
    // Walks the driver's list through the link that points at each device, so removing the head or
    // a middle entry is the same step; a device not found leaves the list unchanged.
    PDEVICE_OBJECT* link = &deviceObject->DriverObject->DeviceObject;
    while (*link != nullptr && *link != deviceObject)
        link = &(*link)->NextDevice;
    if (*link == deviceObject)
        *link = deviceObject->NextDevice;
    std::free(reinterpret_cast<DeviceBlock*>(deviceObject));
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject) {
    std::lock_guard<std::mutex> guard(deviceTreeLock);
    // Returns the device itself when nothing is attached above it.
    while (deviceObject->AttachedDevice != nullptr)
        deviceObject = deviceObject->AttachedDevice;
    return deviceObject;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice,
                                           PDEVICE_OBJECT targetDevice) {
    if (sourceDevice == nullptr || targetDevice == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(deviceTreeLock);
    // The new device goes on the current top of the target's stack, not necessarily on
    // targetDevice itself, and the return value is that top.
    PDEVICE_OBJECT top = targetDevice;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    // Attaching a device that is already the top would link it to itself, so that case returns
    // null.
    if (top == sourceDevice)
        return nullptr;
    top->AttachedDevice = sourceDevice;
    sourceDevice->AttachedDevice = nullptr;
    // One more location than the device below: over a top with StackSize 2 the new device gets 3,
    // so an IRP built for it has a location for every device down the stack.
    sourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    sourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    sourceDevice->SectorSize = top->SectorSize;
    sourceDevice->DeviceObjectExtension->AttachedTo = top;
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
    std::lock_guard<std::mutex> guard(deviceTreeLock);
    // Takes out only the device directly above targetDevice and relinks whatever sat above that
    // one onto targetDevice; with nothing attached nothing changes.
    PDEVICE_OBJECT above = targetDevice->AttachedDevice;
    if (above == nullptr)
        return;
    above->DeviceObjectExtension->AttachedTo = nullptr;
    targetDevice->AttachedDevice = above->AttachedDevice;
    if (above->AttachedDevice != nullptr)
        above->AttachedDevice->DeviceObjectExtension->AttachedTo = targetDevice;
    above->AttachedDevice = nullptr;
}

ULONG RtlNtStatusToDosError(NTSTATUS status) {
    // Statuses not listed map to ERROR_MR_MID_NOT_FOUND; some share a code, such as
    // STATUS_NO_SUCH_DEVICE and STATUS_OBJECT_NAME_NOT_FOUND both giving ERROR_FILE_NOT_FOUND.
    switch (status) {
        case STATUS_SUCCESS:
            return ERROR_SUCCESS;
        case STATUS_PENDING:
            return ERROR_IO_PENDING;
        case STATUS_BUFFER_OVERFLOW:
            return ERROR_MORE_DATA;
        case STATUS_UNSUCCESSFUL:
            return ERROR_GEN_FAILURE;
        case STATUS_NOT_IMPLEMENTED:
            return ERROR_INVALID_FUNCTION;
        case STATUS_INVALID_DEVICE_REQUEST:
            return ERROR_INVALID_FUNCTION;
        case STATUS_INVALID_HANDLE:
            return ERROR_INVALID_HANDLE;
        case STATUS_PORT_DISCONNECTED:
            return ERROR_INVALID_HANDLE;
        case STATUS_INVALID_PARAMETER:
            return ERROR_INVALID_PARAMETER;
        case STATUS_NO_SUCH_DEVICE:
            return ERROR_FILE_NOT_FOUND;
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return ERROR_FILE_NOT_FOUND;
        case STATUS_OBJECT_PATH_NOT_FOUND:
            return ERROR_PATH_NOT_FOUND;
        case STATUS_OBJECT_NAME_INVALID:
            return ERROR_INVALID_NAME;
        case STATUS_OBJECT_NAME_COLLISION:
            return ERROR_ALREADY_EXISTS;
        case STATUS_END_OF_FILE:
            return ERROR_HANDLE_EOF;
        case STATUS_NO_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case STATUS_ACCESS_DENIED:
            return ERROR_ACCESS_DENIED;
        case STATUS_BUFFER_TOO_SMALL:
            return ERROR_INSUFFICIENT_BUFFER;
        case STATUS_INSUFFICIENT_RESOURCES:
            return 1450;  // ERROR_NO_SYSTEM_RESOURCES
        case STATUS_NOT_SUPPORTED:
            return ERROR_NOT_SUPPORTED;
        case STATUS_DEVICE_DATA_ERROR:
            return ERROR_CRC;
        case STATUS_DEVICE_NOT_READY:
            return ERROR_NOT_READY;
        case STATUS_MEDIA_WRITE_PROTECTED:
            return ERROR_WRITE_PROTECT;
        case STATUS_IO_DEVICE_ERROR:
            return ERROR_IO_DEVICE;
        case STATUS_CANCELLED:
            return ERROR_OPERATION_ABORTED;
        case STATUS_CONNECTION_COUNT_LIMIT:
            return 1238;  // ERROR_CONNECTION_COUNT_LIMIT
        case STATUS_PRIVILEGE_NOT_HELD:
            return ERROR_PRIVILEGE_NOT_HELD;
        case STATUS_TIMEOUT:
            return ERROR_TIMEOUT;
        default:
            return ERROR_MR_MID_NOT_FOUND;
    }
}

KV_END_C
