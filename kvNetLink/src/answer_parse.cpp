/*
 * Turns the server's one-line answers into result codes and copied texts: AnswerFromBytes widens
 * the client's bytes into the answer, then each Result function tests the answer's start or
 * content against fixed words, the first match winning. Every copy into a caller's buffer stops at
 * kAnswerLimit characters plus a terminator.
 */
#include "answer_parse.h"

#include <kvNetLink.h>

namespace kvnet {
namespace {

constexpr std::u16string_view kCommandNotFound = u"Command not found!";
constexpr std::u16string_view kOldServerFeatures = u"V2BASE";
constexpr std::u16string_view kCurrentFeature = u"V3BASE";

bool BeginsWith(std::u16string_view text, std::u16string_view start) {
    return text.substr(0, start.size()) == start;
}

bool Contains(std::u16string_view text, std::u16string_view part) {
    return text.find(part) != std::u16string_view::npos;
}

// out needs kAnswerLimit + 1 characters: a 600-character text copies 511 of them and puts the
// terminator at out[511].
void CopyBounded(std::u16string_view text, WCHAR* out) {
    size_t n = text.size() < kAnswerLimit ? text.size() : kAnswerLimit;
    text.copy(out, n);
    out[n] = 0;
}

}  // namespace

void AnswerFromBytes(const char* bytes, size_t count, WCHAR* answer) {
    size_t n = count < kAnswerLimit ? count : kAnswerLimit;
    for (size_t i = 0; i < n; ++i) {
        // Each byte becomes one character of the same value, so bytes 0x80 to 0xFF turn into
        // U+0080 to U+00FF rather than being decoded.
        answer[i] = static_cast<unsigned char>(bytes[i]);
    }
    answer[n] = 0;
    ZQNET_chomp(answer);
}

UINT32 ApiverResult(std::u16string_view answer) {
    return BeginsWith(answer, u"1.0") ? ZQNET_SUCCESS : ZQNET_ERR_NETAPI_APIVER_FAIL;
}

UINT32 FeaturesResult(std::u16string_view answer, WCHAR* list) {
    // A server that does not know the features command still counts as a success, with the old
    // feature set reported in place of its answer.
    if (Contains(answer, kCommandNotFound)) {
        CopyBounded(kOldServerFeatures, list);
        return ZQNET_SUCCESS;
    }
    // The list gets the answer even when the current feature is missing, so the caller sees what
    // the server offers alongside the error.
    CopyBounded(answer, list);
    return Contains(answer, kCurrentFeature) ? ZQNET_SUCCESS : ZQNET_ERR_NETAPI_FEAT_NOTSUP;
}

UINT32 LoginResult(std::u16string_view answer) {
    // The specific refusals are tested first, so "PWDFAIL ..." gets its own code rather than the
    // general network failure below.
    if (BeginsWith(answer, u"PWDFAIL")) {
        return ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL;
    }
    if (BeginsWith(answer, u"CIDFAIL")) {
        return ZQNET_ERR_NETAPI_CLTPWD_CIDFAIL;
    }
    if (BeginsWith(answer, u"NOCLIENT")) {
        return ZQNET_ERR_NETAPI_CLTPWD_NOCLIENT;
    }
    if (Contains(answer, kCommandNotFound)) {
        return ZQNET_ERR_NETAPI_APIVER_FAIL;
    }
    if (BeginsWith(answer, u"FAIL") || !BeginsWith(answer, u"PWDOK")) {
        return ZQNET_ERR_NETAPI_CLTPWD_NETFAIL;
    }
    return ZQNET_SUCCESS;
}

void LoginClientId(std::u16string_view answer, WCHAR* out) {
    constexpr size_t kIdStart = 6;  // "PWDOK" and its separator
    CopyBounded(answer.size() > kIdStart ? answer.substr(kIdStart) : std::u16string_view(), out);
}

UINT32 LiveResult(std::u16string_view answer) {
    struct Refusal {
        std::u16string_view start;
        UINT32 code;
    };
    // The first entry whose start matches wins; only "CLT" means success, and an answer matching
    // none is a plain live failure.
    static constexpr Refusal kAnswers[] = {
        {u"CLT", ZQNET_SUCCESS},
        {u"NOLOCK", ZQNET_ERR_NETAPI_LIVE_NOLOCK},
        {u"LIVECORRUPT", ZQNET_ERR_NETAPI_LIVE_LIVECORRUPT},
        {u"PAUSE", ZQNET_ERR_NETAPI_LIVE_PAUSE},
        {u"NOSPACE", ZQNET_ERR_NETAPI_LIVE_NOSPACE},
        {u"NOSNAP", ZQNET_ERR_NETAPI_LIVE_NOSNAP},
        {u"NOCID", ZQNET_ERR_NETAPI_LIVE_NOCID},
    };
    for (const Refusal& entry : kAnswers) {
        if (BeginsWith(answer, entry.start)) {
            return entry.code;
        }
    }
    return ZQNET_ERR_NETAPI_LIVE_FAIL;
}

DataAnswer DataSessionAnswer(std::u16string_view answer) {
    // A failure of the session itself, or the client or its id unknown to the
    // server: the words it refuses a data command with.
    for (std::u16string_view refusal : {u"FAIL", u"NOCLIENT", u"NOCID"}) {
        // Refusals are checked before "OK"; only the start is compared, so "OKAY" also counts as
        // taken.
        if (BeginsWith(answer, refusal)) {
            return DataAnswer::kRefused;
        }
    }
    return BeginsWith(answer, u"OK") ? DataAnswer::kTaken : DataAnswer::kSilent;
}

}  // namespace kvnet
