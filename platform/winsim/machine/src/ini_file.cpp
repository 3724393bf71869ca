/*
 * Parses INI text into named sections of key/value pairs and answers lookups that ignore case,
 * with typed fallbacks. Load reads the whole file and hands it to Parse, which rebuilds sections_
 * (section name to key map) and order_ (section names in first-seen order) from scratch. Section
 * names and keys are lowercased as ASCII both when stored and when looked up, so "[Disk]" matches
 * "disk"; values keep their case. Get, GetNumber and GetFlag fall back when the section or key is
 * absent.
 */
#include <winsim_machine/ini_file.h>

#include <winsim_machine/machine_text.h>
#include <winsim_machine/store_file.h>

#include <stdlib.h>

namespace kv::machine {

// Only 'A' to 'Z' change; every other byte, including UTF-8 multibyte sequences, passes through
// untouched.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

uint32_t IniFile::Load(const std::string& path) {
    std::string text;
    uint32_t error = ReadWholeFile(path, &text);
    if (error != 0) {
        return error;
    }
    Parse(text);
    return 0;
}

void IniFile::Parse(const std::string& text) {
    sections_.clear();
    order_.clear();
    // Keys that come before any header are stored in the unnamed section.
    std::string section;
    for (std::string_view raw : SplitText(text, '\n')) {
        std::string_view line = TrimText(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        // "[ Disk ]" becomes "disk"; a repeated header reopens the same section without adding a
        // second entry to order_.
        if (line.front() == '[' && line.back() == ']') {
            section = LowerAscii(std::string(TrimText(line.substr(1, line.size() - 2))));
            if (sections_.count(section) == 0) {
                order_.push_back(section);
            }
            // Creates the section even when no keys follow, so Has and Get find an empty section
            // rather than none.
            sections_[section];
            continue;
        }
        // Lines without '=' are ignored; the first '=' splits, so "a = b=c" stores "b=c" under
        // "a", and a repeated key keeps its last value.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string key = LowerAscii(std::string(TrimText(line.substr(0, eq))));
        sections_[section][key] = std::string(TrimText(line.substr(eq + 1)));
    }
}

bool IniFile::Has(const std::string& section, const std::string& key) const {
    auto s = sections_.find(LowerAscii(section));
    return s != sections_.end() && s->second.count(LowerAscii(key)) != 0;
}

std::string IniFile::Get(const std::string& section, const std::string& key,
                         const std::string& fallback) const {
    auto s = sections_.find(LowerAscii(section));
    if (s == sections_.end()) {
        return fallback;
    }
    auto k = s->second.find(LowerAscii(key));
    return k == s->second.end() ? fallback : k->second;
}

long long IniFile::GetNumber(const std::string& section, const std::string& key,
                             long long fallback) const {
    // A missing key and an empty value both end up here and give the fallback.
    std::string text = Get(section, key);
    if (text.empty()) {
        return fallback;
    }
    char* end = nullptr;
    // Base 0 accepts "42", "0x2A" and octal "052"; trailing text such as "12k" makes the whole
    // value fall back.
    long long value = strtoll(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0' ? value : fallback;
}

bool IniFile::GetFlag(const std::string& section, const std::string& key, bool fallback) const {
    // Matched ignoring case, so "Yes" and "ON" count; anything else, such as "maybe", gives the
    // fallback.
    std::string text = LowerAscii(Get(section, key));
    if (text == "1" || text == "yes" || text == "true" || text == "on") {
        return true;
    }
    if (text == "0" || text == "no" || text == "false" || text == "off") {
        return false;
    }
    return fallback;
}

}  // namespace kv::machine
