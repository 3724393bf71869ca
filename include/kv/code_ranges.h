// The result-code families of the system's libraries and programs. Each library
// returns 0 or a code of its own range; the ranges never overlap.
#pragma once

#define KV_SUCCESS 0u

// Backup service stage codes (KVWERR_*), kept in bsi/cib errcode1.
#define KV_SERVICE_CODE_FIRST 100u
#define KV_SERVICE_CODE_LAST 161u

// kvDiskProbe.
#define KV_PROBE_CODE_FIRST 16000u
#define KV_PROBE_CODE_LAST 16999u

// kvNetLink.
#define KV_NET_CODE_FIRST 17000u
#define KV_NET_CODE_LAST 17999u

// kvUpper.
#define KV_FILTER_CODE_FIRST 20001u
#define KV_FILTER_CODE_LAST 20010u

// kvStateDb: request codes 30000-30006, results 30050-30071.
#define KV_STATEDB_REQUEST_FIRST 30000u
#define KV_STATEDB_REQUEST_LAST 30006u
#define KV_STATEDB_CODE_FIRST 30050u
#define KV_STATEDB_CODE_LAST 30071u

// kvShadow.
#define KV_SHADOW_CODE_FIRST 50000u
#define KV_SHADOW_CODE_LAST 50999u
