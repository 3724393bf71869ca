/*
 * Turns the text of the faults file into a HelperFaults, one whitespace-separated word at a time.
 * A word is either a bare flag or a key=value pair whose value ParseNumber reads as an unsigned
 * 32-bit number. The first word that matches neither stops the parse with a message.
 */
#include "helper_faults.h"

#include <cstdlib>
#include <sstream>

namespace glimr {

namespace {

// Base 0 takes decimal, 0x hex and leading-0 octal. The whole text must be used up and must fit in
// 32 bits, so "12x" and "0x100000000" are refused.
bool ParseNumber(const std::string& text, UINT32& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || parsed > 0xFFFFFFFFull) {
        return false;
    }
    value = static_cast<UINT32>(parsed);
    return true;
}

}  // namespace

bool ParseHelperFaults(const std::string& text, HelperFaults& faults, std::string& error) {
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        std::string key = word;
        std::string value;
        size_t equals = word.find('=');
        // Only the first '=' splits the word, so "result=1=2" has the value "1=2" and is refused.
        if (equals != std::string::npos) {
            key = word.substr(0, equals);
            value = word.substr(equals + 1);
        }
        UINT32 number = 0;
        // A flag given with a value, such as "fail-flush=1", falls through to the error. A
        // repeated word sets the same field again.
        if (key == "exit-without-signal" && value.empty()) {
            faults.exitWithoutSignal = true;
        } else if (key == "hang-on-release" && value.empty()) {
            faults.hangOnRelease = true;
        } else if (key == "hang-at-start" && value.empty()) {
            faults.hangAtStart = true;
        } else if (key == "hold-at-start" && value.empty()) {
            faults.holdAtStart = true;
        } else if (key == "fail-flush" && value.empty()) {
            faults.failFlush = true;
        } else if (key == "invented-snapshots" && value.empty()) {
            faults.inventedSnapshots = true;
        } else if (key == "short-answer" && value.empty()) {
            faults.shortAnswer = true;
        } else if (key == "record-start" && value.empty()) {
            faults.recordStart = true;
        } else if (key == "result" && ParseNumber(value, number)) {
            faults.result = number;
        } else if (key == "hresult" && ParseNumber(value, number)) {
            faults.hresult = number;
        } else if (key == "answer-count" && ParseNumber(value, number)) {
            faults.answerCount = number;
        } else {
            // Fields set by earlier words stay set in faults when a later word is refused.
            error = "unknown instruction \"" + word + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace glimr
