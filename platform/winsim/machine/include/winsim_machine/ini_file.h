// The machine's settings file (machine.ini): sections "[name]" with lines
// "key = value"; section and key names ignore case; ';' or '#' start a comment
// line. Only what the machine services read is interpreted here.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace kv::machine {

class IniFile {
public:
    // 0, or ERROR_FILE_NOT_FOUND / ERROR_CANTREAD.
    uint32_t Load(const std::string& path);
    void Parse(const std::string& text);

    bool Has(const std::string& section, const std::string& key) const;
    std::string Get(const std::string& section, const std::string& key,
                    const std::string& fallback = "") const;
    long long GetNumber(const std::string& section, const std::string& key,
                        long long fallback) const;
    bool GetFlag(const std::string& section, const std::string& key, bool fallback) const;
    // Section names in file order, in lower case.
    std::vector<std::string> Sections() const { return order_; }

private:
    std::map<std::string, std::map<std::string, std::string>> sections_;
    std::vector<std::string> order_;
};

std::string LowerAscii(std::string text);

}  // namespace kv::machine
