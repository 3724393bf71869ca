// kvNetLink: the link to the backup server (SSH client sessions, remote
// commands, uploads and the image stream) and the small services every program
// of the system shares (data folder, file helpers, event-log source, error
// names, text conversions).
//
// Every export has C linkage and returns 0 or a code of the range 17000-17999
// (named by ZQNET_ErrCodeToStr). Texts are zero-terminated UTF-16; out-texts
// are buffers of ZQNET_TEXT_CHARS characters unless stated otherwise.
#pragma once

#include <kv/win_types.h>

#define ZQNET_TEXT_CHARS 512

// Result codes.
#define ZQNET_SUCCESS 0u
#define ZQNET_FILE_NOT_FOUND 17001u
#define ZQNET_FILE_TOUCH_FAIL 17002u
#define ZQNET_ERR_APPDATA_GETFAIL 17003u
#define ZQNET_ERR_APPDATA_MKDFAIL 17004u
#define ZQNET_ERR_ENCRYPT_REQ 17005u
#define ZQNET_ERR_SSHID_HANDLE 17006u
#define ZQNET_ERR_SSHID_WRITE 17007u
#define ZQNET_ERR_SSHID_REMOVE 17008u
#define ZQNET_ERR_PLINK_CPIPE1_FAIL 17010u
#define ZQNET_ERR_PLINK_CPIPE2_FAIL 17011u
#define ZQNET_ERR_PLINK_SPAWN_FAIL 17012u
#define ZQNET_ERR_PLINK_EXIT_FAIL 17013u
#define ZQNET_ERR_NETAPI_READ_FAIL 17020u
#define ZQNET_ERR_NETAPI_APIVER_FAIL 17021u
#define ZQNET_ERR_NETAPI_CLTPWD_FAIL 17022u
#define ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL 17023u
#define ZQNET_ERR_NETAPI_CLTPWD_NOCLIENT 17024u
#define ZQNET_ERR_NETAPI_CLTPWD_NETFAIL 17025u
#define ZQNET_ERR_NETAPI_CLTPWD_CIDFAIL 17026u
#define ZQNET_ERR_NETAPI_LIVE_FAIL 17030u
#define ZQNET_ERR_NETAPI_LIVE_NOLOCK 17031u
#define ZQNET_ERR_NETAPI_LIVE_LIVECORRUPT 17032u
#define ZQNET_ERR_NETAPI_LIVE_PAUSE 17033u
#define ZQNET_ERR_NETAPI_LIVE_NOSPACE 17034u
#define ZQNET_ERR_NETAPI_LIVE_NOCID 17035u
#define ZQNET_ERR_NETAPI_RDIMG_DATA 17036u
#define ZQNET_ERR_NETAPI_MKIMG_DATA 17037u
#define ZQNET_ERR_NETAPI_FEAT_NOTSUP 17038u
#define ZQNET_ERR_NETAPI_LIVE_NOSNAP 17039u
#define ZQNET_ERR_QMEUPD_HEAD_ERR 17040u
#define ZQNET_ERR_QMEUPD_BLKHEAD_ERR 17041u
#define ZQNET_ERR_QMEUPD_BLKDATA_ERR 17042u
#define ZQNET_ERR_QMEUPD_BLKSEP_ERR 17043u
#define ZQNET_ERR_WINEVT_REGFAIL 17050u
#define ZQNET_ERR_WINEVT_LOGFAIL 17051u
#define ZQNET_ERR_WINEVT_ADDSOURCEFAIL 17052u
#define ZQNET_ERR_WINEVT_REMSOURCEFAIL 17053u
#define ZQNET_ERR_WINEVT_FMTMSGFAIL 17054u

// The event-log source the system registers and opens, and its one event.
#define ZQNET_EVENT_SOURCE u"Korvane"
#define ZQNET_EVENT_MESSAGE 0x40000100u
#define ZQNET_CATEGORY_SERVICE 1
#define ZQNET_CATEGORY_AGENT 2

// Image stream kinds of ZQNET_qmeupd_head.
#define ZQNET_STREAM_FULL 0u
#define ZQNET_STREAM_PROTECTION 1u

KV_BEGIN_C

// The name of a result code, or null for a value that is not one.
KV_EXPORT const WCHAR* ZQNET_ErrCodeToStr(UINT32 code);

// Byte-for-code conversions ("C" locale): 0, 80 when cut to fit, 42 for a
// character above 255 (out left empty), 22 for a bad argument.
KV_EXPORT int ZQNET_sctowc(WCHAR* out, size_t outChars, const char* text);
KV_EXPORT int ZQNET_wctosc(char* out, size_t outBytes, const WCHAR* text);

// Cuts the text at its last carriage return, then at its last line feed.
KV_EXPORT UINT32 ZQNET_chomp(WCHAR* text);

KV_END_C
