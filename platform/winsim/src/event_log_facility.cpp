/*
 * Keeps, per connection, the caller's uid and the event sources it registered, and answers the log
 * requests from them. A registered source gets a handle, a report names a handle and goes to the
 * event log with the caller's uid, and deregistering drops the handle.
 */
#include "event_log_facility.h"

#include <kv/win_errors.h>

namespace kv::winsim {

void EventLogFacility::OnConnect(ClientId client, uid_t uid, pid_t) {
    clients_[client].uid = uid;
}

void EventLogFacility::OnDisconnect(ClientId client) {
    clients_.erase(client);
}

void EventLogFacility::OnRequest(ClientId client, const KvWsHeader& h,
                                 const std::vector<uint8_t>& payload) {
    // A client unknown to OnConnect gets no answer at all.
    auto found = clients_.find(client);
    if (found == clients_.end()) {
        return;
    }
    Client& c = found->second;
    wire::WireReader r(payload);
    wire::WireWriter w;
    // The reply carries w's bytes only on success; any error goes out with an empty payload.
    auto answer = [&](uint32_t status) {
        host_.Send(client, h.kind, h.request, status,
                   status == 0 ? w.Bytes() : std::vector<uint8_t>{});
    };
    switch (h.kind) {
        case KV_WS_LOG_REGISTER_SOURCE: {
            std::u16string source = r.Str();
            uint32_t status = r.Failed() ? ERROR_INVALID_PARAMETER : log_.CheckSource(source);
            if (status == 0) {
                // Handles count 4, 8, 12 and so on per connection and are never reused within it,
                // even after deregistration.
                uint32_t handle = c.next;
                c.next += 4;
                c.sources[handle] = source;
                w.U32(handle);
            }
            answer(status);
            return;
        }
        case KV_WS_LOG_REPORT: {
            uint32_t handle = r.U32();
            uint32_t type = r.U32();
            uint32_t category = r.U32();
            uint32_t eventId = r.U32();
            uint32_t count = r.U32();
            std::vector<std::u16string> strings;
            for (uint32_t i = 0; i < count && !r.Failed(); ++i) {
                strings.push_back(r.Str());
            }
            std::vector<uint8_t> data = r.Blob();
            auto source = c.sources.find(handle);
            // A parse failure is answered before an unknown handle. type and category keep only
            // their low 16 bits, so 0x10001 is sent as 1.
            if (r.Failed()) {
                answer(ERROR_INVALID_PARAMETER);
            } else if (source == c.sources.end()) {
                answer(ERROR_INVALID_HANDLE);
            } else {
                answer(log_.Report(c.uid, source->second, static_cast<uint16_t>(type),
                                   static_cast<uint16_t>(category), eventId, strings, data));
            }
            return;
        }
        case KV_WS_LOG_DEREGISTER_SOURCE:
            answer(c.sources.erase(r.U32()) != 0 ? 0 : ERROR_INVALID_HANDLE);
            return;
        default:
            answer(ERROR_INVALID_FUNCTION);
            return;
    }
}

}  // namespace kv::winsim
