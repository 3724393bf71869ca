// Wire records keep their byte layout: the static_asserts in the headers fix it at
// compile time; this checks that a record serialises to the expected bytes.
#include <kv/defrag_port.h>

#include <gtest/gtest.h>
#include <cstring>

TEST(Records, DefragPortMessageIsLittleEndianTwelveBytes) {
    DefragPortMessage message{KV_DEFRAG_CMD_GET, 0, 0};
    unsigned char bytes[sizeof message];
    std::memcpy(bytes, &message, sizeof message);
    const unsigned char expected[12] = {101, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof expected));
}
