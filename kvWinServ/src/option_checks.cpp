/*
 * Checks the option values, stored as text, against fixed ranges after reading the config row: a
 * table pairs each option with its name, an accessor and its bounds; every failing value is logged
 * and added to a bit set, and the bool overload reduces that set to one pass flag. When the option
 * text cannot be read, nothing is checked and the config read's code is returned.
 */
#include "option_checks.h"

#include "service_log.h"

namespace kvws {

namespace {

constexpr long long kLargestCount = 0xFFFFFFFFLL;              // the row field's width
// For example 4294967294 / 1000 = 4294967 seconds, whose value in milliseconds stays below
// INFINITE.
constexpr long long kLargestMapSaveSec = 0xFFFFFFFELL / 1000;  // its wait, below INFINITE
constexpr long long kLargestSyncDelayMs = 60000;

struct OptionRuleTable {
    CheckedOption option;
    const WCHAR* name;
    const WCHAR* (*value)(const DbOptionText&);
    long long low;
    long long high;
};

const OptionRuleTable kRules[] = {
    {kOptionSyncInt, u"syncint", [](const DbOptionText& o) -> const WCHAR* { return o.syncint; }, 1,
     kLargestCount},
    {kOptionSyncDelay, u"syncdelay",
     [](const DbOptionText& o) -> const WCHAR* { return o.syncdelay; }, 0, kLargestSyncDelayMs},
    {kOptionCompress, u"compress", [](const DbOptionText& o) -> const WCHAR* { return o.compress; },
     -1, 9},
    {kOptionMapSaveInt, u"mapsaveint",
     [](const DbOptionText& o) -> const WCHAR* { return o.mapsaveint; }, 1, kLargestMapSaveSec},
};

}  // namespace

// For example "-1" gives -1, while "", "-", "+1" and "1 " fail; a long string of digits stops at
// 2^40 and then fails every bound in the table.
bool IsWholeNumberIn(const WCHAR* text, long long low, long long high) {
    if (text == nullptr) {
        return false;
    }
    const bool negative = text[0] == u'-';
    const WCHAR* digit = negative ? text + 1 : text;
    // Both an empty string and a lone "-" land here.
    if (*digit == 0) {
        return false;
    }
    constexpr long long kCap = 1LL << 40;  // far past every bound; stops the sum growing
    long long magnitude = 0;
    for (; *digit != 0; ++digit) {
        if (*digit < u'0' || *digit > u'9') {
            return false;
        }
        magnitude = magnitude * 10 + (*digit - u'0');
        if (magnitude > kCap) {
            magnitude = kCap;
        }
    }
    const long long value = negative ? -magnitude : magnitude;
    return value >= low && value <= high;
}

DWORD ReadCheckedConfig(ZQSDB_DBHANDLE db, DbConfigRow* config, const WCHAR* context,
                        UINT32* badOptions) {
    *badOptions = 0;
    const DWORD read = ZQSDB_getconfig(db, config);
    if (read != ZQSDB_SUCCESS) {
        return read;
    }
    DbOptionText stored{};
    if (ZQSDB_getoptiontext(db, &stored) != ZQSDB_SUCCESS) {
        return read;  // read a moment ago: the values are those of getconfig
    }
    // Every rule is checked even after one fails, so each bad option is logged and its bit set.
    for (const OptionRuleTable& rule : kRules) {
        const WCHAR* value = rule.value(stored);
        if (!IsWholeNumberIn(value, rule.low, rule.high)) {
            LogLine(u"%s_BadOption - %s: %s", context, rule.name, value);
            *badOptions |= rule.option;
        }
    }
    return read;
}

DWORD ReadCheckedConfig(ZQSDB_DBHANDLE db, DbConfigRow* config, const WCHAR* context,
                        bool* optionsWork) {
    UINT32 badOptions = 0;
    const DWORD read = ReadCheckedConfig(db, config, context, &badOptions);
    *optionsWork = badOptions == 0;
    return read;
}

}  // namespace kvws
