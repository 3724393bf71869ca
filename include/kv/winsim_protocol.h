// The wire format of the machine host's socket (winsim), shared by the client
// side in the user-mode layer and the host.
//
// Every message is a 16-byte header followed by `length` bytes of payload. A
// request carries a kind and a request number chosen by the client; the answer
// repeats both and carries a Windows error number in `status` (0 = success).
// The payload is little-endian and written field by field with WireWriter and
// read with WireReader, never as a copied struct. A request may stay open: each
// answer with status ERROR_IO_PENDING (997) is an event of it (a service's
// controls, for example), and its first answer with any other status ends it. Kinds are grouped by
// facility so that later facilities add kinds without touching earlier ones.
#pragma once

#include <kv/layout.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
#include <string>
#include <vector>
#endif

// File name of the host's socket inside the machine folder.
#define KV_WINSIM_SOCKET_NAME "winsim.sock"
// Environment variable that ties a process to its machine: the machine folder.
#define KV_MACHINE_ROOT_ENV "KV_MACHINE_ROOT"
// Largest payload either side accepts.
#define KV_WINSIM_MAX_PAYLOAD (16u * 1024u * 1024u)

typedef struct KvWsHeader {
    uint32_t kind;
    uint32_t request;
    uint32_t status;
    uint32_t length;
} KvWsHeader;
KV_ASSERT_SIZE(KvWsHeader, 16);
KV_ASSERT_OFFSET(KvWsHeader, length, 12);

// --- Facility groups (high byte of the kind's low 16 bits) ---
#define KV_WS_GROUP(kind) ((kind)&0xFF00u)
#define KV_WS_GROUP_HOST 0x0000u
#define KV_WS_GROUP_OBJECTS 0x0100u
#define KV_WS_GROUP_FILES 0x0200u
#define KV_WS_GROUP_REGISTRY 0x0300u
#define KV_WS_GROUP_SERVICES 0x0400u
#define KV_WS_GROUP_EVENTLOG 0x0500u
#define KV_WS_GROUP_SYSTEM 0x0600u
#define KV_WS_GROUP_FILTER_PORTS 0x0700u
// 0x0800 volumes (winsim_volume_protocol.h), 0x0900 snapshots (winsim_storage_protocol.h)
#define KV_WS_GROUP_ACCOUNTS 0x0A00u

// --- Host ---
// Payload none; answer: u32 host process id.
#define KV_WS_PING 0x0001u

// --- Named objects (events and mutexes) ---
// CREATE_EVENT: u32 manual_reset, u32 initial_state, u32 desired_access,
//   str name, blob security.  Answer: u32 handle, u32 existed.
#define KV_WS_OBJ_CREATE_EVENT 0x0101u
// CREATE_MUTEX: u32 initial_owner, u32 thread, u32 desired_access, str name,
//   blob security.  Answer: u32 handle, u32 existed.
#define KV_WS_OBJ_CREATE_MUTEX 0x0102u
// OPEN: u32 object_type, u32 desired_access, str name.  Answer: u32 handle.
#define KV_WS_OBJ_OPEN 0x0103u
// SET_EVENT / RESET_EVENT / PULSE_EVENT: u32 handle.
#define KV_WS_OBJ_SET_EVENT 0x0104u
#define KV_WS_OBJ_RESET_EVENT 0x0105u
#define KV_WS_OBJ_PULSE_EVENT 0x0106u
// RELEASE_MUTEX: u32 handle, u32 thread.
#define KV_WS_OBJ_RELEASE_MUTEX 0x0107u
// CLOSE: u32 handle.
#define KV_WS_OBJ_CLOSE 0x0108u
// WAIT: u32 wait_all, u32 thread, u32 count, u32 handle * count.
//   Answered when the wait is satisfied: u32 result (WAIT_OBJECT_0 + i or
//   WAIT_ABANDONED_0 + i); or with status ERROR_OPERATION_ABORTED after a
//   CANCEL_WAIT; or at once with an error (bad handle, no SYNCHRONIZE right).
#define KV_WS_OBJ_WAIT 0x0109u
// CANCEL_WAIT: u32 request number of the WAIT. The WAIT's own answer always
// comes first; the CANCEL_WAIT answer is 0 when it cancelled the wait and
// ERROR_NOT_FOUND when the wait had already been answered.
#define KV_WS_OBJ_CANCEL_WAIT 0x010Au
// DUPLICATE: u32 handle, u32 desired_access, u32 same_access. Answer: u32 handle.
#define KV_WS_OBJ_DUPLICATE 0x010Bu
// THREAD_ENDED: u32 thread. The mutexes the thread owns are abandoned.
#define KV_WS_OBJ_THREAD_ENDED 0x010Cu
// Thread message queues, kept per thread like named objects and gone with the
// connection (or the thread's THREAD_ENDED).
// QUEUE_POST: u32 thread, u32 message, u64 wparam, u64 lparam, u32 time.
//   ERROR_INVALID_THREAD_ID when the thread has no queue, ERROR_ACCESS_DENIED
//   when the caller's account may not post to the queue's (only LocalSystem
//   posts to another account's), ERROR_NOT_ENOUGH_QUOTA when it is full.
#define KV_WS_OBJ_QUEUE_POST 0x010Du
// QUEUE_GET: u32 thread (the caller's own, whose queue is made on the first
//   GET), u32 remove, u32 wait, u32 filter_min, u32 filter_max (both 0: every
//   message). Answer: u32 found, u32 message, u64 wparam, u64 lparam, u32
//   time; with `wait` answered only when a message is there.
#define KV_WS_OBJ_QUEUE_GET 0x010Eu

#define KV_WS_OBJECT_EVENT 1u
#define KV_WS_OBJECT_MUTEX 2u

// Security blob of a named object (and of a local file's creation): u32 flags,
// u32 ace_count, then per entry u32 ace_type, u32 access_mask, u32 trustee,
// u32 uid (for KV_WS_TRUSTEE_UID). An empty blob asks for the default
// descriptor: full access for LocalSystem, the administrators and the creator.
#define KV_WS_SD_DACL_PRESENT 0x1u  // without it: no DACL, everyone has access
#define KV_WS_ACE_ALLOW 0u
#define KV_WS_ACE_DENY 1u
#define KV_WS_TRUSTEE_EVERYONE 1u        // WD
#define KV_WS_TRUSTEE_AUTHENTICATED 2u   // AU
#define KV_WS_TRUSTEE_USERS 3u           // BU
#define KV_WS_TRUSTEE_ADMINISTRATORS 4u  // BA
#define KV_WS_TRUSTEE_LOCAL_SYSTEM 5u    // SY
#define KV_WS_TRUSTEE_UID 6u             // one account, by its Linux uid
#define KV_WS_TRUSTEE_CREATOR_OWNER 7u   // CO
#define KV_WS_TRUSTEE_INTERACTIVE 8u     // IU

// --- Accounts ---
// LOGON: str account, str domain ("", "." or the computer name), blob password
//   (UTF-8), u32 logon_type (LOGON32_LOGON_SERVICE). Checked against the
//   machine's password store: ERROR_LOGON_FAILURE, ERROR_ACCOUNT_DISABLED,
//   ERROR_LOGON_TYPE_NOT_GRANTED. Answer: u32 uid, u32 gid, u32 count, u32
//   group * count (the Linux user that plays the account). The password is
//   never logged.
#define KV_WS_ACC_LOGON 0x0A01u

// --- Files and devices on the machine's volumes ("X:\...", "\\.\...") ---
// OPEN: u32 desired_access, u32 share_mode, u32 disposition, u32 flags, str path.
//   Answer: u32 handle.
#define KV_WS_FILE_OPEN 0x0201u
// READ: u32 handle, u32 length.  Answer: bytes.
#define KV_WS_FILE_READ 0x0202u
// WRITE: u32 handle, blob data.  Answer: u32 written.
#define KV_WS_FILE_WRITE 0x0203u
// SEEK: u32 handle, i64 distance, u32 method.  Answer: i64 new position.
#define KV_WS_FILE_SEEK 0x0204u
// IOCTL: u32 handle, u32 code, u32 out_length, blob input.  Answer: u32
//   bytes_returned, blob output (status may be ERROR_MORE_DATA with data).
#define KV_WS_FILE_IOCTL 0x0205u
// FLUSH: u32 handle.
#define KV_WS_FILE_FLUSH 0x0206u
// CLOSE: u32 handle.
#define KV_WS_FILE_CLOSE 0x0207u
// ATTRIBUTES: str path.  Answer: u32 attributes.
#define KV_WS_FILE_GET_ATTRIBUTES 0x0208u
// SET_ATTRIBUTES: str path, u32 attributes.
#define KV_WS_FILE_SET_ATTRIBUTES 0x0209u
// DELETE: str path.
#define KV_WS_FILE_DELETE 0x020Au
// SIZE: u32 handle.  Answer: i64 size.
#define KV_WS_FILE_GET_SIZE 0x020Bu
// SET_END: u32 handle.
#define KV_WS_FILE_SET_END 0x020Cu
// READ_AT: u32 handle, i64 offset, u32 length.  Answer: bytes; the handle's
//   position is then the offset plus the bytes read (a seek and a read in one).
#define KV_WS_FILE_READ_AT 0x020Du

// --- Registry ---
// OPEN: u32 key (a predefined root or a host key), str sub_key, u32 access,
//   u32 create.  Answer: u32 key, u32 disposition (REG_CREATED_NEW_KEY ...).
#define KV_WS_REG_OPEN 0x0301u
// SET_VALUE: u32 key, str name, u32 type, blob data.
#define KV_WS_REG_SET_VALUE 0x0302u
// QUERY_VALUE: u32 key, str name.  Answer: u32 type, blob data.
#define KV_WS_REG_QUERY_VALUE 0x0303u
// DELETE_KEY: u32 key, str sub_key.
#define KV_WS_REG_DELETE_KEY 0x0304u
// DELETE_VALUE: u32 key, str name.
#define KV_WS_REG_DELETE_VALUE 0x0305u
// CLOSE: u32 key.
#define KV_WS_REG_CLOSE 0x0306u
// ENUM_VALUE: u32 key, str (empty), u32 index.  Answer: str name, u32 type,
//   blob data of the key's value at the index in name order;
//   ERROR_NO_MORE_ITEMS past the last.
#define KV_WS_REG_ENUM_VALUE 0x0307u

// --- Event log ---
// REGISTER_SOURCE: str source.  Answer: u32 handle.
#define KV_WS_LOG_REGISTER_SOURCE 0x0501u
// REPORT: u32 handle, u32 type, u32 category, u32 event_id, u32 string_count,
//   str * string_count, blob data.
#define KV_WS_LOG_REPORT 0x0502u
// DEREGISTER_SOURCE: u32 handle.
#define KV_WS_LOG_DEREGISTER_SOURCE 0x0503u

// --- System ---
// SHUTDOWN: u32 ewx_flags, u32 reason, str message. The caller has enabled
//   its shutdown privilege; the host checks the account again.
#define KV_WS_SYS_SHUTDOWN 0x0601u
// LOGOFF_ACCOUNT: u32 force, str account. Logs the account's interactive
//   session off as a log-off of its own would (the session's programs are
//   asked first unless forced) and is answered once that is decided: 0 when
//   the session ended, ERROR_CANCELLED when a program vetoed,
//   ERROR_NO_SUCH_LOGON_SESSION when the account is not logged on,
//   ERROR_ACCESS_DENIED for a caller other than root or the account itself.
#define KV_WS_SYS_LOGOFF_ACCOUNT 0x0602u
// END_SESSION_ANSWER: u32 thread, u64 query, u32 consent. A program's answer
//   to WM_QUERYENDSESSION (wParam: the query) from the thread that took it.
#define KV_WS_SYS_END_SESSION_ANSWER 0x0603u

#ifdef __cplusplus

namespace kv::wire {

// Appends fields in little-endian order.
class WireWriter {
public:
    void U32(uint32_t v) { Raw(&v, 4); }
    void U64(uint64_t v) { Raw(&v, 8); }
    void I64(int64_t v) { Raw(&v, 8); }
    // UTF-16 text: u32 unit count, then the units.
    void Str(const char16_t* text, size_t units) {
        U32(static_cast<uint32_t>(units));
        Raw(text, units * 2);
    }
    void Str(const std::u16string& text) { Str(text.data(), text.size()); }
    // Bytes: u32 count, then the bytes.
    void Blob(const void* data, size_t size) {
        U32(static_cast<uint32_t>(size));
        Raw(data, size);
    }
    void Blob(const std::vector<uint8_t>& data) { Blob(data.data(), data.size()); }
    void Raw(const void* data, size_t size) {
        if (size == 0) {
            return;
        }
        size_t used = bytes_.size();
        bytes_.resize(used + size);
        memcpy(bytes_.data() + used, data, size);
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    std::vector<uint8_t>& Bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Reads fields; a read past the end sets Failed() and yields zeros.
class WireReader {
public:
    WireReader(const void* data, size_t size)
        : p_(static_cast<const uint8_t*>(data)), left_(size) {}
    explicit WireReader(const std::vector<uint8_t>& data) : WireReader(data.data(), data.size()) {}
    uint32_t U32() {
        uint32_t v = 0;
        Raw(&v, 4);
        return v;
    }
    uint64_t U64() {
        uint64_t v = 0;
        Raw(&v, 8);
        return v;
    }
    int64_t I64() {
        int64_t v = 0;
        Raw(&v, 8);
        return v;
    }
    std::u16string Str() {
        uint32_t units = U32();
        if (failed_ || units > left_ / 2) {
            failed_ = true;
            return {};
        }
        std::u16string s(units, u'\0');
        Raw(s.data(), units * 2u);
        return s;
    }
    std::vector<uint8_t> Blob() {
        uint32_t n = U32();
        if (failed_ || n > left_) {
            failed_ = true;
            return {};
        }
        std::vector<uint8_t> b(p_, p_ + n);
        p_ += n;
        left_ -= n;
        return b;
    }
    bool Raw(void* out, size_t size) {
        if (failed_ || size > left_) {
            failed_ = true;
            memset(out, 0, size);
            return false;
        }
        memcpy(out, p_, size);
        p_ += size;
        left_ -= size;
        return true;
    }
    bool Failed() const { return failed_; }
    size_t Left() const { return left_; }

private:
    const uint8_t* p_;
    size_t left_;
    bool failed_ = false;
};

}  // namespace kv::wire

#endif
