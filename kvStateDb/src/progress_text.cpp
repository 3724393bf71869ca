/*
 * Turns a clock reading and byte counts into the percent, elapsed and remaining texts.
 * FormatProgress clears every requested output first, computes the numbers once, then writes each
 * output whose pointer is not null. For example start 1000, now 1100, total 1000 and done 250 give
 * 25 percent, 100 s elapsed, a rate of 2 per second and 375 s left, shown as 00:06:15 with seconds
 * or 00:06 without.
 */
#include "progress_text.h"

#include <kvStateDb.h>
#include <win32/wformat.h>

namespace kv::statedb {
namespace {

void FormatDuration(WCHAR* out, ULONGLONG seconds, bool showSeconds) {
    const ULONGLONG hours = seconds / 3600;
    const ULONGLONG minutes = (seconds % 3600) / 60;
    if (showSeconds) {
        KvFormatW(out, ZQSDB_TEXT_CHARS, u"%02llu:%02llu:%02llu", hours, minutes, seconds % 60);
    } else {
        KvFormatW(out, ZQSDB_TEXT_CHARS, u"%02llu:%02llu", hours, minutes);
    }
}

DWORD Percent(ULONGLONG total, ULONGLONG done) {
    // done at or past total counts as complete, which also covers total 0 without a division by
    // zero.
    if (done >= total) {
        return 100;
    }
    // Rounded to single precision twice, as the displays have always shown it.
    const float ratio = static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
    const float scaled = ratio * 100.0f;
    return static_cast<DWORD>(scaled);
}

}  // namespace

void FormatProgress(ULONGLONG now, ULONGLONG start, ULONGLONG total, ULONGLONG done,
                    bool showSeconds, const ProgressTexts& out) {
    if (out.percent != nullptr) {
        *out.percent = 0;
    }
    if (out.elapsed != nullptr) {
        out.elapsed[0] = 0;
    }
    if (out.remaining != nullptr) {
        out.remaining[0] = 0;
    }

    const DWORD percent = Percent(total, done);
    const ULONGLONG elapsed = now > start ? now - start : 0;
    const ULONGLONG rate = elapsed == 0 ? 0 : done / elapsed;
    const ULONGLONG remaining = (rate > 0 && done <= total) ? (total - done) / rate : 0;
    // No progress yet or no time elapsed shows dashes rather than a "less than" estimate.
    const bool notStarted = percent == 0 || elapsed == 0;

    if (out.percent != nullptr) {
        *out.percent = percent;
    }
    if (out.elapsed != nullptr) {
        FormatDuration(out.elapsed, elapsed, showSeconds);
    }
    if (out.remaining == nullptr) {
        return;
    }
    if (!showSeconds && remaining < 60) {
        KvFormatW(out.remaining, ZQSDB_TEXT_CHARS, u"%s", notStarted ? u"--:--" : u"< 1 min");
    } else if (showSeconds && remaining == 0) {
        KvFormatW(out.remaining, ZQSDB_TEXT_CHARS, u"%s", notStarted ? u"--:--:--" : u"< 1 sec");
    } else {
        FormatDuration(out.remaining, remaining, showSeconds);
    }
}

}  // namespace kv::statedb
