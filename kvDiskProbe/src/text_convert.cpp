// The library's pair of byte-for-code text conversions.
#include <kvDiskProbe.h>

KV_DEFINE_CRT_TEXT_CONVERSIONS(ZQPRB);
