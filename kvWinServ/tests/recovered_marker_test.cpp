#include "recovered_disk.h"

#include <gtest/gtest.h>
#include <string.h>

namespace kvws {
namespace {

TEST(RecoveredMarker, IsTheMapSignatureThenRecoveredThenAZeroByte) {
    BYTE start[512] = {};
    memcpy(start, "KvChgMapTrailerrEcOvErEd", 25);
    EXPECT_TRUE(HoldsRecoveredMarker(start, sizeof start));
    EXPECT_FALSE(HoldsRecoveredMarker(start, 24));
    EXPECT_FALSE(HoldsRecoveredMarker(nullptr, 512));
    for (size_t i = 0; i < kRecoveredMarkerBytes; ++i) {
        BYTE changed[512];
        memcpy(changed, start, sizeof changed);
        changed[i] ^= 0x20;  // a letter of another case, or a non-zero end
        EXPECT_FALSE(HoldsRecoveredMarker(changed, sizeof changed)) << "byte " << i;
    }
    BYTE live[512] = {};  // a live map starts with map bits
    live[0] = 0xFF;
    EXPECT_FALSE(HoldsRecoveredMarker(live, sizeof live));
}

}  // namespace
}  // namespace kvws
