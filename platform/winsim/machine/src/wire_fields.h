// Little-endian fields of the host's socket payloads (u32, UTF-16 text as a
// unit count and the units), read and written field by field.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace kv::machine {

class FieldWriter {
public:
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    void Str(const std::u16string& text) {
        U32(static_cast<uint32_t>(text.size()));
        for (char16_t c : text) {
            bytes_.push_back(static_cast<uint8_t>(c));
            bytes_.push_back(static_cast<uint8_t>(c >> 8));
        }
    }
    std::vector<uint8_t>& Bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// A read past the end sets Failed() and yields zeros.
class FieldReader {
public:
    explicit FieldReader(const std::vector<uint8_t>& data) : data_(data) {}
    uint32_t U32() {
        if (failed_ || data_.size() - at_ < 4) {
            failed_ = true;
            return 0;
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(data_[at_ + i]) << (8 * i);
        }
        at_ += 4;
        return v;
    }
    std::u16string Str() {
        uint32_t units = U32();
        if (failed_ || units > (data_.size() - at_) / 2) {
            failed_ = true;
            return {};
        }
        std::u16string text(units, u'\0');
        for (uint32_t i = 0; i < units; ++i) {
            text[i] = static_cast<char16_t>(data_[at_ + 2 * i] | (data_[at_ + 2 * i + 1] << 8));
        }
        at_ += units * 2u;
        return text;
    }
    bool Failed() const { return failed_; }

private:
    const std::vector<uint8_t>& data_;
    size_t at_ = 0;
    bool failed_ = false;
};

}  // namespace kv::machine
