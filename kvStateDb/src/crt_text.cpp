// ZQSDB_sctowc and ZQSDB_wctosc: the system's shared narrow/wide conversions.
#include <kvStateDb.h>

KV_DEFINE_CRT_TEXT_CONVERSIONS(ZQSDB);
