/*
 * Answers the socket's file requests that name raw disk and volume devices rather than files. An
 * open resolves a "\\.\" or "\\?\" path through the disk set and records a handle in the
 * connection's table, with its read and write rights and a byte position. Reads, writes, seeks and
 * controls then act on that handle. Data moves through Transfer and Control, which send a volume's
 * request down the route when one is set and otherwise call the device directly. Requests from a
 * connection that was never connected get no answer at all.
 */
#include <winsim_machine/device_requests.h>

#include <kv/win_errors.h>
#include <kv/winsim_protocol.h>
#include <win32/file.h>
#include <win32/ioctl.h>

namespace kv::machine {

namespace {

// Any of these bits makes the handle readable. A handle with neither data right can still be
// opened by any account, for controls whose code needs no access.
constexpr uint32_t kDataReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr uint32_t kDataWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | 0x0004u;
// Reads larger than this are refused rather than answered in pieces.
constexpr uint32_t kMaxTransfer = KV_WINSIM_MAX_PAYLOAD / 2;

// Wants a "\\.\" or "\\?\" prefix and at least one character after it, so "\\.\" alone fails.
// Ordinary file paths are answered ERROR_PATH_NOT_FOUND.
bool IsDevicePath(const std::u16string& path) {
    return path.size() > 4 && path[0] == u'\\' && path[1] == u'\\' &&
           (path[2] == u'.' || path[2] == u'?') && path[3] == u'\\';
}

}  // namespace

DeviceRequests::DeviceRequests(DiskSet* disks, AccountPolicy policy, Sender send, VolumeRoute route)
    : disks_(disks), policy_(std::move(policy)), send_(std::move(send)), route_(std::move(route)) {}

// Only the uid is kept. It decides the administrator check at open and goes to the route with each
// transfer and control.
void DeviceRequests::Connect(uint64_t client, uid_t uid, pid_t) {
    clients_[client].uid = uid;
}

// The connection's handles go with it, and nothing is flushed.
void DeviceRequests::Disconnect(uint64_t client) {
    clients_.erase(client);
}

// A volume goes through route_.transfer when the host supplied one, so the request runs through
// that volume's stack for the caller's account. Disks, and volumes without a route, are used
// directly. Handle advances the position only after success.
uint32_t DeviceRequests::Transfer(const Client& client, OpenDevice& open, bool write, void* buffer,
                                  uint32_t length) {
    if (open.volume != nullptr && route_.transfer) {
        return route_.transfer(open.volume, client.uid, write, open.position, buffer, length);
    }
    return write ? open.device->Write(open.position, buffer, length)
                 : open.device->Read(open.position, buffer, length);
}

uint32_t DeviceRequests::Control(const Client& client, OpenDevice& open, uint32_t code,
                                 const std::vector<uint8_t>& input, std::vector<uint8_t>* output,
                                 uint32_t* returned) {
    // Bits 14–15 of the control code give the access it needs. A FILE_READ_ACCESS code needs a
    // readable handle, a FILE_WRITE_ACCESS code needs a writable one, and FILE_ANY_ACCESS passes
    // any handle.
    uint32_t access = (code >> 14) & 3;
    if (((access & FILE_READ_ACCESS) && !open.read) ||
        ((access & FILE_WRITE_ACCESS) && !open.write)) {
        return ERROR_ACCESS_DENIED;
    }
    const void* in = input.empty() ? nullptr : input.data();
    uint32_t inLength = static_cast<uint32_t>(input.size());
    void* out = output->empty() ? nullptr : output->data();
    uint32_t outLength = static_cast<uint32_t>(output->size());
    if (open.volume != nullptr && route_.control) {
        return route_.control(open.volume, client.uid, code, in, inLength, out, outLength,
                              returned);
    }
    return open.device->Control(code, in, inLength, out, outLength, returned);
}

void DeviceRequests::Handle(uint64_t clientId, uint32_t kind, uint32_t request,
                            const std::vector<uint8_t>& payload) {
    auto found = clients_.find(clientId);
    if (found == clients_.end()) {
        return;
    }
    Client& c = found->second;
    wire::WireReader r(payload);
    wire::WireWriter w;
    // Each case below ends in exactly one answer, which moves the writer's bytes out.
    auto answer = [&](uint32_t status) {
        send_(clientId, kind, request, status, std::move(w.Bytes()));
    };
    auto handleOf = [&](uint32_t handle) -> OpenDevice* {
        auto it = c.handles.find(handle);
        return it == c.handles.end() ? nullptr : &it->second;
    };

    switch (kind) {
        case KV_WS_FILE_OPEN: {
            uint32_t access = r.U32();
            r.U32();  // share mode: devices are shared as the system's are, by everyone
            uint32_t disposition = r.U32();
            r.U32();  // flags
            std::u16string path = r.Str();
            if (r.Failed()) {
                answer(ERROR_INVALID_PARAMETER);
                return;
            }
            if (!IsDevicePath(path)) {
                answer(ERROR_PATH_NOT_FOUND);
                return;
            }
            BlockDevice* device = nullptr;
            uint32_t error = disks_->OpenDevice(path, &device);
            if (error != ERROR_SUCCESS) {
                answer(error);
                return;
            }
            // The device must exist before the disposition is judged. A missing device answers its
            // lookup error whatever the disposition; an existing one refuses anything but
            // OPEN_EXISTING or OPEN_ALWAYS.
            if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
                answer(ERROR_ACCESS_DENIED);
                return;
            }
            OpenDevice open;
            open.device = device;
            // Null for a whole disk. A non-null volume is what sends requests through the route.
            open.volume = dynamic_cast<VolumeDevice*>(device);
            open.read = (access & kDataReadRights) != 0;
            open.write = (access & kDataWriteRights) != 0;
            if ((open.read || open.write) && !policy_.isAdministrator(c.uid)) {
                answer(ERROR_ACCESS_DENIED);
                return;
            }
            // One counter serves every connection. It steps by 4 and restarts at 0x2000 once it
            // reaches 0x7FFFFFF0.
            uint32_t handle = nextHandle_;
            nextHandle_ = nextHandle_ >= 0x7FFFFFF0u ? 0x2000 : nextHandle_ + 4;
            c.handles[handle] = open;
            w.U32(handle);
            answer(ERROR_SUCCESS);
            return;
        }
        case KV_WS_FILE_READ:
        case KV_WS_FILE_READ_AT: {
            OpenDevice* open = handleOf(r.U32());
            const bool placed = kind == KV_WS_FILE_READ_AT;
            int64_t offset = placed ? r.I64() : 0;
            uint32_t length = r.U32();
            if (r.Failed() || open == nullptr) {
                // A malformed payload is reported before an unknown handle.
                answer(r.Failed() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
                return;
            }
            if (!open->read) {
                answer(ERROR_ACCESS_DENIED);
                return;
            }
            if (placed) {
                if (offset < 0) {
                    answer(ERROR_NEGATIVE_SEEK);
                    return;
                }
                // A placed read moves the handle's position, so the next plain read continues from
                // there.
                open->position = static_cast<uint64_t>(offset);
            }
            if (length > kMaxTransfer ||
                CheckSectorAligned(*open->device, open->position, length) != ERROR_SUCCESS) {
                answer(ERROR_INVALID_PARAMETER);
                return;
            }
            uint64_t end = open->device->Length();
            // Clipped at the device's end. On a device of length L, a 4096-byte read at L − 512
            // returns 512 bytes, and a read at or past L returns none with ERROR_SUCCESS.
            uint32_t count = open->position >= end ? 0
                             : end - open->position < length
                                 ? static_cast<uint32_t>(end - open->position)
                                 : length;
            std::vector<uint8_t> data(count);
            uint32_t error =
                count == 0 ? ERROR_SUCCESS : Transfer(c, *open, false, data.data(), count);
            if (error == ERROR_SUCCESS) {
                open->position += count;
                w.Bytes() = std::move(data);
            }
            answer(error);
            return;
        }
        case KV_WS_FILE_WRITE: {
            OpenDevice* open = handleOf(r.U32());
            std::vector<uint8_t> data = r.Blob();
            if (r.Failed() || open == nullptr) {
                answer(r.Failed() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
                return;
            }
            if (!open->write) {
                answer(ERROR_ACCESS_DENIED);
                return;
            }
            // Writes are not clipped: the device itself refuses a range that does not fit.
            uint32_t length = static_cast<uint32_t>(data.size());
            if (CheckSectorAligned(*open->device, open->position, length) != ERROR_SUCCESS) {
                answer(ERROR_INVALID_PARAMETER);
                return;
            }
            uint32_t error = Transfer(c, *open, true, data.data(), length);
            if (error == ERROR_SUCCESS) {
                open->position += length;
                w.U32(length);
            }
            answer(error);
            return;
        }
        case KV_WS_FILE_SEEK: {
            OpenDevice* open = handleOf(r.U32());
            int64_t distance = r.I64();
            uint32_t method = r.U32();
            if (r.Failed() || open == nullptr) {
                answer(r.Failed() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
                return;
            }
            // An unknown method gives base −1 and is refused. A seek may land past the end; only a
            // negative result is refused, e.g. FILE_CURRENT at 1024 with −2048.
            int64_t base = method == FILE_BEGIN     ? 0
                           : method == FILE_CURRENT ? static_cast<int64_t>(open->position)
                           : method == FILE_END     ? static_cast<int64_t>(open->device->Length())
                                                    : -1;
            if (base < 0) {
                answer(ERROR_INVALID_PARAMETER);
                return;
            }
            if (distance < 0 && -distance > base) {
                answer(ERROR_NEGATIVE_SEEK);
                return;
            }
            open->position = static_cast<uint64_t>(base + distance);
            w.I64(static_cast<int64_t>(open->position));
            answer(ERROR_SUCCESS);
            return;
        }
        case KV_WS_FILE_IOCTL: {
            OpenDevice* open = handleOf(r.U32());
            uint32_t code = r.U32();
            uint32_t outLength = r.U32();
            std::vector<uint8_t> input = r.Blob();
            // Even a refused control answers with a zero count and an empty blob, so the reply
            // always has the same shape.
            if (r.Failed() || open == nullptr || outLength > kMaxTransfer) {
                w.U32(0);
                w.Blob(nullptr, 0);
                answer(open == nullptr && !r.Failed() ? ERROR_INVALID_HANDLE
                                                      : ERROR_INVALID_PARAMETER);
                return;
            }
            std::vector<uint8_t> output(outLength);
            uint32_t returned = 0;
            uint32_t error = Control(c, *open, code, input, &output, &returned);
            if (returned > outLength) {
                returned = outLength;
            }
            // Data also goes back with ERROR_MORE_DATA, where the device filled only part of the
            // buffer.
            bool withData = error == ERROR_SUCCESS || error == ERROR_MORE_DATA;
            w.U32(withData ? returned : 0);
            w.Blob(output.data(), withData ? returned : 0);
            answer(error);
            return;
        }
        case KV_WS_FILE_FLUSH: {
            OpenDevice* open = handleOf(r.U32());
            answer(open == nullptr ? ERROR_INVALID_HANDLE
                   : !open->write  ? ERROR_ACCESS_DENIED
                                   : open->device->Flush());
            return;
        }
        case KV_WS_FILE_GET_SIZE: {
            OpenDevice* open = handleOf(r.U32());
            if (open == nullptr) {
                answer(ERROR_INVALID_HANDLE);
                return;
            }
            w.I64(static_cast<int64_t>(open->device->Length()));
            answer(ERROR_SUCCESS);
            return;
        }
        case KV_WS_FILE_CLOSE:
            answer(c.handles.erase(r.U32()) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
            return;
        // Devices have no attributes and cannot be deleted here, so these requests answer as for a
        // path that does not exist.
        case KV_WS_FILE_GET_ATTRIBUTES:
        case KV_WS_FILE_SET_ATTRIBUTES:
        case KV_WS_FILE_DELETE:
            answer(ERROR_PATH_NOT_FOUND);
            return;
        default:
            answer(ERROR_INVALID_FUNCTION);
            return;
    }
}

}  // namespace kv::machine
