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
#include <win32/process.h>

#include <stdarg.h>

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

// --- Log ---

// Receives the link's log lines: each line the SSH client writes on its
// standard error (its warnings, prompts and errors; never a password or key
// material), and the cause of a session that failed. Called from any thread;
// null (the default) drops them.
typedef void (*ZQNET_LOG_WRITER)(const WCHAR* line);
KV_EXPORT UINT32 ZQNET_SetLogWriter(ZQNET_LOG_WRITER writer);

// --- Data folder and file helpers ---

// The machine's common application-data folder joined with subFolder
// ("Korvane" when null; a leading backslash is ignored), created when missing
// (one level). 0, 17003, 17004.
KV_EXPORT UINT32 ZQNET_getappdata(const WCHAR* subFolder, WCHAR* path);
// 0 when the path names a file or a folder, else 17001.
KV_EXPORT UINT32 ZQNET_fexist(const WCHAR* path);
// Leaves an empty file at the path, made anew (an old file or link there is
// removed first). 0 or 17002.
KV_EXPORT UINT32 ZQNET_ftouch(const WCHAR* path);

// --- Event log ---

// handle is -1 (or 0) when unset.
KV_EXPORT UINT32 ZQNET_WinEvtOpen(const WCHAR* sourceName, HANDLE* handle);
KV_EXPORT UINT32 ZQNET_WinEvtClose(HANDLE* handle);
// kind 1: an entry of the agent (category 2); any other: of the service (category 1).
KV_EXPORT UINT32 ZQNET_WinEvtLogMsg(HANDLE handle, UINT32 kind, const WCHAR* text);
KV_EXPORT UINT32 ZQNET_WinEvtAddSource(const WCHAR* sourceName);
KV_EXPORT UINT32 ZQNET_WinEvtRemoveSource(const WCHAR* sourceName);
// The inserts follow bufferChars, one wide text per %n of the message.
KV_EXPORT UINT32 ZQNET_WinEvtFormatMessage(const WCHAR* sourceName, DWORD messageId, WCHAR* buffer,
                                           DWORD bufferChars, ...);

// --- SSH client sessions ---
//
// The installation's settings, under HKLM\SOFTWARE\Pellark\Korvane: SharedText
// (REG_SZ, the text shared with the server) and KeyFile (REG_SZ, the path of the
// SSH private-key file). identityPath null means raw mode (no identity).

// Writes the session's identity file: a fresh copy of the installation's key,
// readable only by its owner. 0; 17006 when the key cannot be read or the file
// cannot be created; 17007 when it cannot be written (nothing is left behind).
KV_EXPORT UINT32 ZQNET_createsshid(const WCHAR* identityPath);
// 0, or 17008 when the file cannot be deleted (also when it does not exist).
KV_EXPORT UINT32 ZQNET_delsshid(const WCHAR* identityPath);

// Starts the SSH client with one remote command (identity mode) or the command
// as the first line of a raw session to port 5451. On success the caller holds
// the read handle (the client's output), the write handle (its input) and the
// process record until ZQNET_basicnet_close. 0, 17006, 17007, 17010, 17011, 17012.
KV_EXPORT UINT32 ZQNET_basicnet_open(const WCHAR* identityPath, const WCHAR* server,
                                     const WCHAR* command, HANDLE* readHandle, HANDLE* writeHandle,
                                     PROCESS_INFORMATION* process);
// Ends a session: with linger waits 15 s, then closes the client's input, reads
// its output to the end and waits up to 15 s for it; a client still running
// then is terminated. 0, or 17013 when the client ended with an error exit.
// With linger (a data session: an upload, a stream's end) the server's answer
// counts too: 17013 when it begins with "FAIL" (or "NOCLIENT", "NOCID"),
// whatever the exit code; and a client that had to be terminated (it may have
// held data the server never read) gives 17013 unless the server had answered
// "OK ..." by then.
KV_EXPORT UINT32 ZQNET_basicnet_close(const WCHAR* identityPath, HANDLE* readHandle,
                                      HANDLE* writeHandle, PROCESS_INFORMATION* process,
                                      BOOL linger);
// One command and its one-line answer. 0 or the failing step's code. The
// answer is what the client wrote on its output, or, when that is empty, the
// server's answer among what it wrote on its standard error.
KV_EXPORT UINT32 ZQNET_basicnetapi(const WCHAR* identityPath, const WCHAR* server,
                                   const WCHAR* command, WCHAR* answer);
// For a program that stops and must not wait for a slow server: from now on the
// wait for the answer of every command (ZQNET_basicnetapi and the remote
// commands), under way or started later, ends withinMs milliseconds of the
// machine clock from now; its client is ended and the command returns 17020,
// or the answer it had already read. A command answered before then is not
// touched. INFINITE lifts the deadline. Always 0.
KV_EXPORT UINT32 ZQNET_SetAnswerDeadline(DWORD withinMs);
// The same for the calling thread alone, in place of the program's deadline:
// the commands this thread starts from now on wait for their answer until
// withinMs milliseconds of the machine clock from now, whatever deadline
// ZQNET_SetAnswerDeadline set; INFINITE gives the thread back to the program's
// deadline. For a stopping program's own last commands, which may wait longer
// than the others. Always 0.
KV_EXPORT UINT32 ZQNET_SetThreadAnswerDeadline(DWORD withinMs);

// --- Remote commands ---

// The check value over four texts ("@@" stands for the shared text).
KV_EXPORT UINT32 ZQNET_hashcalc(const WCHAR* a, const WCHAR* b, const WCHAR* c, const WCHAR* d);
// The DES crypt hash of the password. 0, or 17025 with hash empty when the
// password or the shared text cannot be used.
KV_EXPORT UINT32 ZQNET_crypt(const WCHAR* password, WCHAR* hash);
KV_EXPORT UINT32 ZQNET_net_apiver(const WCHAR* identityPath, const WCHAR* server);
KV_EXPORT UINT32 ZQNET_net_getfeat(const WCHAR* identityPath, const WCHAR* server,
                                   WCHAR* featureList);
KV_EXPORT UINT32 ZQNET_net_checkfeat(const WCHAR* featureList, const WCHAR* feature);
// mode: null, "1", "0" or a client id. answer (may be null) receives the client
// id the server assigned.
KV_EXPORT UINT32 ZQNET_net_cltpwdcid(const WCHAR* identityPath, const WCHAR* server,
                                     const WCHAR* client, const WCHAR* password, const WCHAR* mode,
                                     WCHAR* answer);
KV_EXPORT UINT32 ZQNET_net_livecmd(const WCHAR* identityPath, const WCHAR* server,
                                   const WCHAR* client, const WCHAR* clientId,
                                   const WCHAR* subCommand);

// --- Upload and image stream ---

// Uploads folder\fileName as the server's file "fileName".
KV_EXPORT UINT32 ZQNET_mkimg(const WCHAR* identityPath, const WCHAR* server, const WCHAR* client,
                             const WCHAR* clientId, const WCHAR* folder, const WCHAR* fileName);
// Downloads into localPath what the server sends for "rdimg first second third".
KV_EXPORT UINT32 ZQNET_rdimg(const WCHAR* identityPath, const WCHAR* server, const WCHAR* first,
                             const WCHAR* second, const WCHAR* third, const WCHAR* localPath);
// Opens an image stream and sends its header. kind: ZQNET_STREAM_FULL or
// ZQNET_STREAM_PROTECTION. 0, 17040 or a session code.
KV_EXPORT UINT32 ZQNET_qmeupd_head(const WCHAR* identityPath, const WCHAR* server,
                                   const WCHAR* client, const WCHAR* clientId,
                                   const WCHAR* imageName, UINT64 sectorCount, HANDLE* readHandle,
                                   HANDLE* writeHandle, PROCESS_INFORMATION* process, UINT32 kind);
// Sends block blockIndex (0-based) with its data. 0, 17041, 17042, 17043.
KV_EXPORT UINT32 ZQNET_qmeupd_block(HANDLE writeHandle, UINT64 blockIndex, UINT32 length,
                                    const void* data);
// Sends the end block and closes the session with linger. 0, 17041, 17043
// (the end block did not go out) or 17013.
KV_EXPORT UINT32 ZQNET_qmeupd_end(const WCHAR* identityPath, HANDLE* readHandle,
                                  HANDLE* writeHandle, PROCESS_INFORMATION* process);

KV_END_C
