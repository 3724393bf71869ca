// The machine's Application event log. A source may report once it is
// registered: its key exists under
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>, whose
// EventMessageFile and CategoryMessageFile name the libraries whose message
// tables (see message_table.h) turn an entry's event id and category into text.
// Entries are stamped with the machine clock and appended to the log file in
// the event-log folder as they are reported, so they survive a reboot.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "registry_store.h"

namespace kv::machine {

extern const char16_t kEventSourcesKey[];  // SYSTEM\CurrentControlSet\Services\EventLog\Application

struct EventRecord {
    uint32_t number = 0;
    int64_t timeWritten = 0;  // seconds since 1970 on the machine clock
    std::u16string source;
    uint16_t type = 0;
    uint16_t category = 0;
    uint32_t eventId = 0;
    uid_t user = 0;  // the reporting account
    std::vector<std::u16string> strings;
    std::vector<uint8_t> data;
};

class EventLog {
public:
    using ClockSeconds = std::function<int64_t()>;
    // Turns a message-file value (after expansion) into a host path.
    using PathResolver = std::function<std::string(std::u16string_view)>;

    EventLog(std::string folder, RegistryStore* registry, ClockSeconds clock,
             PathResolver resolver = {});

    // Creates the folder and reads the entries kept so far.
    // ERROR_EVENTLOG_FILE_CORRUPT for a damaged entry before the last line.
    uint32_t Open();

    // 0 when the source is registered, else ERROR_FILE_NOT_FOUND; an empty
    // name gives ERROR_INVALID_PARAMETER.
    uint32_t CheckSource(std::u16string_view source);
    // Appends an entry for a registered source. ERROR_INVALID_PARAMETER for an
    // unknown type or too many or too long strings.
    uint32_t Report(uid_t caller, std::u16string_view source, uint16_t type, uint16_t category,
                    uint32_t eventId, const std::vector<std::u16string>& strings,
                    const std::vector<uint8_t>& data);

    std::vector<EventRecord> Records();

    // The entry as the event-log reader shows it: a heading line with number,
    // time, type, source, category name and event id, then the message text
    // formatted from the source's message table ("Message: ..." for the
    // system's own source).
    std::u16string Render(const EventRecord& record);
    std::u16string RenderAll();

private:
    std::u16string MessageFrom(std::u16string_view source, std::u16string_view valueName,
                               uint32_t id, const std::vector<std::u16string>& inserts,
                               bool* found);
    std::string LogPath() const { return folder_ + "/Application.evl"; }

    std::string folder_;
    RegistryStore* registry_;
    ClockSeconds clock_;
    PathResolver resolver_;
    std::mutex mutex_;
    std::vector<EventRecord> records_;
};

// "Information", "Warning", "Error", "Success", "Audit Success", "Audit Failure".
const char16_t* EventTypeName(uint16_t type);

}  // namespace kv::machine
