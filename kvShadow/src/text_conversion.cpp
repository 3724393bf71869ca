// The byte-for-code text conversion pair that every library of the system exports.
#include <kvShadow.h>

KV_DEFINE_CRT_TEXT_CONVERSIONS(ZQVSS);
