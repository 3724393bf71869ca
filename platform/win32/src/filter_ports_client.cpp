// Minifilter communication ports through the machine host: the host connects
// to the port for this process's account and passes its messages.
#include <kv/winsim_storage_protocol.h>
#include <string.h>
#include <win32/fltuser.h>
#include <win32/wtext.h>

#include <vector>

#include "internal/host_object.h"

using namespace kvw;

namespace {

// A null context is allowed only with a zero size.
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG
constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015u);  // no machine host

}  // namespace

extern "C" {

HRESULT FilterConnectCommunicationPort(LPCWSTR portName, DWORD options, LPCVOID context,
                                       WORD sizeOfContext, LPSECURITY_ATTRIBUTES, HANDLE* port) {
    if (portName == nullptr || port == nullptr || (context == nullptr && sizeOfContext != 0)) {
        return kInvalidArgument;
    }
    *port = INVALID_HANDLE_VALUE;
    // The request holds the port name, the options and the context bytes; the security attributes
    // are not sent.
    wire::WireWriter w;
    w.Str(portName, KvWcsLen(portName));
    w.U32(options);
    w.Blob(context, sizeOfContext);
    std::vector<uint8_t> reply;
    // Any HostCall failure becomes kNotReady, whatever status HostCall gave.
    if (HostCall(KV_WS_PORT_CONNECT, w.Bytes(), &reply) != 0) {
        return kNotReady;
    }
    wire::WireReader r(reply);
    // The reply is the host's HRESULT and then its port number; a negative HRESULT returns with
    // *port still INVALID_HANDLE_VALUE.
    HRESULT result = static_cast<HRESULT>(r.U32());
    uint32_t hostPort = r.U32();
    if (result < 0) {
        return result;
    }
    *port = InsertHandle(std::make_shared<HostObject>(hostPort, KV_WS_PORT_CLOSE), 0, false);
    return result;
}

HRESULT FilterSendMessage(HANDLE port, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                          DWORD outBufferSize, LPDWORD bytesReturned) {
    // A bad handle is reported before any argument error.
    auto object = LookupAs<HostObject>(port, Kind::HostHandle);
    if (!object) {
        return kInvalidHandle;
    }
    if (bytesReturned == nullptr || (inBuffer == nullptr && inBufferSize != 0) ||
        (outBuffer == nullptr && outBufferSize != 0)) {
        return kInvalidArgument;
    }
    *bytesReturned = 0;
    wire::WireWriter w;
    w.U32(object->hostHandle);
    w.U32(outBufferSize);
    w.Blob(inBuffer, inBufferSize);
    std::vector<uint8_t> reply;
    if (HostCall(KV_WS_PORT_SEND, w.Bytes(), &reply) != 0) {
        return kNotReady;
    }
    wire::WireReader r(reply);
    HRESULT result = static_cast<HRESULT>(r.U32());
    DWORD returned = r.U32();
    std::vector<uint8_t> out = r.Blob();
    // The copy is capped by both the reply blob and the caller's buffer, and bytesReturned is
    // capped by that copy: a 40-byte reply into a 16-byte buffer copies and reports 16.
    size_t n = out.size() < outBufferSize ? out.size() : outBufferSize;
    if (n > 0) {
        memcpy(outBuffer, out.data(), n);
    }
    *bytesReturned = returned < n ? returned : static_cast<DWORD>(n);
    // The host's HRESULT is returned unchanged, after any output has been copied.
    return result;
}

}  // extern "C"
