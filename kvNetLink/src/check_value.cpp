/*
 * Derives the 32-bit check value from four texts and a shared text: each text becomes a signed
 * byte sum, four SHA-1 digests are taken over rotating triples of those sums, and the digest of
 * all four is folded by XOR into one number. CheckValueOfWide narrows wide inputs and ends in
 * CheckValue.
 */
#include "check_value.h"

#include <win32/wtext.h>

#include <openssl/sha.h>

#include <stdint.h>
#include <string.h>

namespace kvnet {
namespace {

constexpr size_t kNarrowLimit = 512;  // 511 bytes and the terminator

// Sum of the bytes, each taken as a signed 8-bit number, in a signed 32-bit sum.
int32_t ByteSum(std::string_view text) {
    uint32_t sum = 0;  // unsigned arithmetic wraps like the two's complement sum
    for (char c : text) {
        // Sign extension matters: byte 0xE9 adds -23, not 233, so "AB" followed by 0xE9 sums to 65
        // + 66 - 23 = 108.
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    }
    return static_cast<int32_t>(sum);
}

void PutLittleEndian32(uint32_t value, unsigned char* out) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

uint32_t GetLittleEndian32(const unsigned char* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

// SHA-1 of three sums, each 4 bytes little-endian.
void DigestOfSums(int32_t x, int32_t y, int32_t z, unsigned char* digest) {
    unsigned char input[12];
    // Each sum goes in as its two's complement bytes, lowest first, so -1 becomes FF FF FF FF.
    PutLittleEndian32(static_cast<uint32_t>(x), input);
    PutLittleEndian32(static_cast<uint32_t>(y), input + 4);
    PutLittleEndian32(static_cast<uint32_t>(z), input + 8);
    SHA1(input, sizeof input, digest);
}

bool IsSharedTextMarker(std::string_view text) {
    return text == "@@";  // "@@" has no letters, so case plays no part
}

std::string Narrow(const WCHAR* text) {
    char buffer[kNarrowLimit];
    // Starting terminated makes a null text give the empty string.
    buffer[0] = 0;
    if (text != nullptr) {
        KvWideToNarrow(buffer, sizeof buffer, text);  // a failed conversion leaves it empty
    }
    return buffer;
}

}  // namespace

UINT32 CheckValue(const std::string (&texts)[4], std::string_view sharedText) {
    int32_t s[4];
    for (int i = 0; i < 4; ++i) {
        // Only a text exactly equal to "@@" takes the shared text's sum; "@@x" or "@" are summed
        // as they stand.
        s[i] = IsSharedTextMarker(texts[i]) ? ByteSum(sharedText) : ByteSum(texts[i]);
    }
    unsigned char digests[4][SHA_DIGEST_LENGTH];
    // Each digest starts with its own sum, followed by the sums two and three places on, counting
    // round from it.
    DigestOfSums(s[0], s[2], s[3], digests[0]);
    DigestOfSums(s[1], s[3], s[0], digests[1]);
    DigestOfSums(s[2], s[0], s[1], digests[2]);
    DigestOfSums(s[3], s[1], s[2], digests[3]);

    unsigned char joined[4 * SHA_DIGEST_LENGTH];
    // The digests are joined in the order 3, 0, 1, 2 before the final SHA-1.
    memcpy(joined, digests[3], SHA_DIGEST_LENGTH);
    memcpy(joined + SHA_DIGEST_LENGTH, digests[0], SHA_DIGEST_LENGTH);
    memcpy(joined + 2 * SHA_DIGEST_LENGTH, digests[1], SHA_DIGEST_LENGTH);
    memcpy(joined + 3 * SHA_DIGEST_LENGTH, digests[2], SHA_DIGEST_LENGTH);
    unsigned char final[SHA_DIGEST_LENGTH];
    SHA1(joined, sizeof joined, final);

    uint32_t value = 0;
    // SHA_DIGEST_LENGTH is 20, so five little-endian words are XORed together.
    for (size_t word = 0; word < SHA_DIGEST_LENGTH / 4; ++word) {
        value ^= GetLittleEndian32(final + 4 * word);
    }
    return value;
}

UINT32 CheckValueOfWide(const WCHAR* a, const WCHAR* b, const WCHAR* c, const WCHAR* d,
                        std::string_view sharedText) {
    const std::string texts[4] = {Narrow(a), Narrow(b), Narrow(c), Narrow(d)};
    return CheckValue(texts, sharedText);
}

}  // namespace kvnet
