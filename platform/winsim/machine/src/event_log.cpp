/*
 * Keeps an application event log as a text file with one encoded record per line, plus an
 * in-memory copy guarded by mutex_. Open reloads the file, cutting off any unterminated tail.
 * Report validates a new event, requires its source key in the registry, and appends the line
 * durably before adding it to memory. Render and RenderAll format records, using message files
 * named in the source's registry values through the path resolver.
 */
#include <winsim_machine/event_log.h>

#include <kv/win_errors.h>
#include <time.h>
#include <unistd.h>
#include <win32/eventlog.h>
#include <win32/registry.h>
#include <win32/wtext.h>
#include <winsim_machine/machine_text.h>
#include <winsim_machine/message_table.h>
#include <winsim_machine/store_file.h>

namespace kv::machine {

const char16_t kEventSourcesKey[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

namespace {

constexpr size_t kMaxStrings = 256;
constexpr size_t kMaxStringUnits = 31839;
constexpr size_t kMaxDataBytes = 61440;

std::u16string SourceKey(std::u16string_view source) {
    return std::u16string(kEventSourcesKey) + u"\\" + std::u16string(source);
}

bool KnownType(uint16_t type) {
    switch (type) {
        case EVENTLOG_SUCCESS:
        case EVENTLOG_ERROR_TYPE:
        case EVENTLOG_WARNING_TYPE:
        case EVENTLOG_INFORMATION_TYPE:
        case EVENTLOG_AUDIT_SUCCESS:
        case EVENTLOG_AUDIT_FAILURE:
            return true;
        default:
            return false;
    }
}

// Fields are joined by single spaces and DecodeRecord splits on spaces, so EscapeField output must
// not contain a bare space. The "x" keeps the data field non-empty even with no data bytes.
std::string EncodeRecord(const EventRecord& r) {
    std::string line = "event " + std::to_string(r.number) + ' ' + std::to_string(r.timeWritten) +
                       ' ' + std::to_string(r.type) + ' ' + std::to_string(r.category) + ' ' +
                       std::to_string(r.eventId) + ' ' + std::to_string(r.user) + ' ' +
                       EscapeField(r.source) + " x" + HexBytes(r.data) + ' ' +
                       std::to_string(r.strings.size());
    for (const std::u16string& s : r.strings) {
        line += ' ';
        line += EscapeField(s);
    }
    return line;
}

// Base 10 only; any trailing text fails, and an empty field fails.
bool ParseNumber(std::string_view text, long long* value) {
    if (text.empty()) {
        return false;
    }
    std::string copy(text);
    char* end = nullptr;
    *value = strtoll(copy.c_str(), &end, 10);
    return end != nullptr && *end == '\0';
}

bool DecodeRecord(std::string_view line, EventRecord* r) {
    std::vector<std::string_view> f = SplitText(line, ' ');
    long long n[7];
    // The ten fixed fields are followed by as many string fields as the count in field 9. A record
    // with two strings must have exactly twelve fields.
    if (f.size() < 10 || f[0] != "event") {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (!ParseNumber(f[1 + i], &n[i])) {
            return false;
        }
    }
    if (!ParseNumber(f[9], &n[6]) || n[6] < 0 || f.size() != 10 + static_cast<size_t>(n[6]) ||
        f[8].empty() || f[8][0] != 'x') {
        return false;
    }
    r->number = static_cast<uint32_t>(n[0]);
    r->timeWritten = n[1];
    r->type = static_cast<uint16_t>(n[2]);
    r->category = static_cast<uint16_t>(n[3]);
    r->eventId = static_cast<uint32_t>(n[4]);
    r->user = static_cast<uid_t>(n[5]);
    if (!UnescapeField(f[7], &r->source) || !ParseHexBytes(f[8].substr(1), &r->data)) {
        return false;
    }
    r->strings.resize(static_cast<size_t>(n[6]));
    for (size_t i = 0; i < r->strings.size(); ++i) {
        if (!UnescapeField(f[10 + i], &r->strings[i])) {
            return false;
        }
    }
    return true;
}

std::u16string TrimLineEnds(std::u16string text) {
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

const char16_t* EventTypeName(uint16_t type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
            return u"Error";
        case EVENTLOG_WARNING_TYPE:
            return u"Warning";
        case EVENTLOG_INFORMATION_TYPE:
            return u"Information";
        case EVENTLOG_AUDIT_SUCCESS:
            return u"Audit Success";
        case EVENTLOG_AUDIT_FAILURE:
            return u"Audit Failure";
        default:
            // EVENTLOG_SUCCESS and any unknown type both print as "Success".
            return u"Success";
    }
}

EventLog::EventLog(std::string folder, RegistryStore* registry, ClockSeconds clock,
                   PathResolver resolver)
    : folder_(std::move(folder)),
      registry_(registry),
      clock_(std::move(clock)),
      resolver_(std::move(resolver)) {
    // Without a resolver, message-file paths are only converted to UTF-8.
    if (!resolver_) {
        resolver_ = [](std::u16string_view path) { return ToUtf8(path); };
    }
}

uint32_t EventLog::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    if (MakeFolders(folder_) != ERROR_SUCCESS) {
        return ERROR_CANNOT_MAKE;
    }
    std::string text;
    uint32_t error = ReadWholeFile(LogPath(), &text);
    // A missing log file is an empty log, not an error.
    if (error == ERROR_FILE_NOT_FOUND) {
        return ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::vector<std::string_view> lines = SplitText(text, '\n');
    // The piece after the last line feed is an entry whose write a power cut
    // interrupted (or nothing): it was never reported as written, and it is
    // cut off so that the next entry starts on a line of its own.
    if (!lines.back().empty()) {
        // Example: a 100-byte file whose last seven bytes follow the final line feed is truncated
        // to 93 bytes. If the file ends in a line feed, the last piece is empty and nothing is
        // cut.
        if (::truncate(LogPath().c_str(), static_cast<off_t>(text.size() - lines.back().size())) !=
            0) {
            return ERROR_CANTWRITE;
        }
    }
    lines.pop_back();
    for (std::string_view line : lines) {
        EventRecord record;
        if (!DecodeRecord(line, &record)) {
            // One undecodable line rejects the whole log, leaving no records loaded.
            records_.clear();
            return ERROR_EVENTLOG_FILE_CORRUPT;
        }
        records_.push_back(std::move(record));
    }
    return ERROR_SUCCESS;
}

uint32_t EventLog::CheckSource(std::u16string_view source) {
    if (source.empty() || source.find(u'\\') != std::u16string_view::npos) {
        return ERROR_INVALID_PARAMETER;
    }
    return registry_->OpenKey(kLocalSystemUid, RegHive::LocalMachine, SourceKey(source), false);
}

uint32_t EventLog::Report(uid_t caller, std::u16string_view source, uint16_t type,
                          uint16_t category, uint32_t eventId,
                          const std::vector<std::u16string>& strings,
                          const std::vector<uint8_t>& data) {
    // Validation and the registry check run before the lock, so only numbering and writing are
    // serialized.
    if (!KnownType(type) || strings.size() > kMaxStrings || data.size() > kMaxDataBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    for (const std::u16string& s : strings) {
        if (s.size() > kMaxStringUnits) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    uint32_t error = CheckSource(source);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    EventRecord record;
    // Numbers follow the last loaded or reported record and start at 1 for an empty log.
    record.number = records_.empty() ? 1 : records_.back().number + 1;
    record.timeWritten = clock_();
    record.source = std::u16string(source);
    record.type = type;
    record.category = category;
    record.eventId = eventId;
    record.user = caller;
    record.strings = strings;
    record.data = data;
    // The file is written before memory is updated, so a failed write leaves records_ unchanged.
    error = AppendLineDurably(LogPath(), EncodeRecord(record));
    if (error != ERROR_SUCCESS) {
        return error;
    }
    records_.push_back(std::move(record));
    return ERROR_SUCCESS;
}

std::vector<EventRecord> EventLog::Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers such as RenderAll work without holding the lock.
    return records_;
}

std::u16string EventLog::MessageFrom(std::u16string_view source, std::u16string_view valueName,
                                     uint32_t id, const std::vector<std::u16string>& inserts,
                                     bool* found) {
    *found = false;
    std::u16string files = registry_->GetString(SourceKey(source), valueName);
    // A value may name several message files, separated by ';'.
    size_t start = 0;
    // Files are tried in order, and the first that loads, holds the id and formats wins. For
    // "a.dll;;b.dll", the empty middle piece is skipped. A trailing ';' yields one empty piece,
    // after which the loop ends.
    while (start <= files.size() && !files.empty()) {
        size_t end = files.find(u';', start);
        std::u16string file =
            files.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        MessageTable table;
        std::u16string pattern;
        std::u16string text;
        if (!file.empty() && table.LoadForLibrary(resolver_(file)) == ERROR_SUCCESS &&
            table.Find(id, &pattern) == ERROR_SUCCESS &&
            FormatMessageText(pattern, inserts, false, true, &text) == ERROR_SUCCESS) {
            *found = true;
            return TrimLineEnds(text);
        }
        if (end == std::u16string::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

std::u16string EventLog::Render(const EventRecord& record) {
    bool found = false;
    std::u16string category = u"None";
    // Category 0 prints as "None". A category with no message prints its number, for example
    // "(5)".
    if (record.category != 0) {
        category = MessageFrom(record.source, u"CategoryMessageFile", record.category, {}, &found);
        if (!found) {
            category = u"(" + ToUtf16(std::to_string(record.category)) + u")";
        }
    }
    std::u16string message =
        MessageFrom(record.source, u"EventMessageFile", record.eventId, record.strings, &found);
    if (!found) {
        // Only the low 16 bits of the event id are shown: 0xC0000064 displays as 100.
        message = u"The description for Event ID " +
                  ToUtf16(std::to_string(record.eventId & 0xFFFF)) + u" from source " +
                  record.source + u" cannot be found. The entry holds:";
        for (const std::u16string& s : record.strings) {
            message += u" \"" + s + u"\"";
        }
    }
    time_t seconds = static_cast<time_t>(record.timeWritten);
    struct tm parts {};
    // Times are printed in UTC.
    gmtime_r(&seconds, &parts);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    return u"Record " + ToUtf16(std::to_string(record.number)) + u" " + ToUtf16(stamp) + u" " +
           EventTypeName(record.type) + u" Source: " + record.source + u" Category: " + category +
           u" Event ID: " + ToUtf16(std::to_string(record.eventId & 0xFFFF)) + u"\n" + message +
           u"\n";
}

std::u16string EventLog::RenderAll() {
    std::u16string all;
    for (const EventRecord& record : Records()) {
        all += Render(record);
    }
    return all;
}

}  // namespace kv::machine
