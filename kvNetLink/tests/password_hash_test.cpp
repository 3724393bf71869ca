#include "password_hash.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kShared = "Sh4r3dT3xtAbCdEf";

TEST(PasswordHash, TraditionalDesHashSaltedWithTheSharedText) {
    EXPECT_EQ(kvnet::HashPassword(u"secret", kShared), "ShGgmGEzKTEag");
    EXPECT_EQ(kvnet::HashPassword(u"secret", kShared), kvnet::HashPassword(u"secret", kShared));
    // Only the first 8 bytes are the key.
    EXPECT_EQ(kvnet::HashPassword(u"password1", kShared), "ShuKpZV7v9akI");
    EXPECT_EQ(kvnet::HashPassword(u"password", kShared), "ShuKpZV7v9akI");
    EXPECT_NE(kvnet::HashPassword(u"passwore", kShared), "ShuKpZV7v9akI");
}

TEST(PasswordHash, NothingUsableIsEverReturnedOnFailure) {
    struct Case {
        const WCHAR* password;
        const char* shared;
    } cases[] = {
        {u"pass\u0101word", kShared},  // not narrow text
        {nullptr, kShared},
        {u"secret", ""},                  // no salt
        {u"secret", "S"},                 // half a salt
        {u"secret", "*!abcdefabcdefab"},  // characters crypt cannot take as salt
        {u"secret", "S hared"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvnet::HashPassword(c.password, c.shared), "") << c.shared;
    }
}

}  // namespace
