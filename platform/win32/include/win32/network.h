// The machine's TCP table and its own loopback address.
#pragma once

#include "base.h"

typedef enum _TCP_TABLE_CLASS {
    TCP_TABLE_BASIC_LISTENER = 0,
    TCP_TABLE_BASIC_CONNECTIONS = 1,
    TCP_TABLE_BASIC_ALL = 2,
    TCP_TABLE_OWNER_PID_LISTENER = 3,
    TCP_TABLE_OWNER_PID_CONNECTIONS = 4,
    TCP_TABLE_OWNER_PID_ALL = 5,
    TCP_TABLE_OWNER_MODULE_LISTENER = 6,
    TCP_TABLE_OWNER_MODULE_CONNECTIONS = 7,
    TCP_TABLE_OWNER_MODULE_ALL = 8
} TCP_TABLE_CLASS;

// dwState of a row.
#define MIB_TCP_STATE_CLOSED 1u
#define MIB_TCP_STATE_LISTEN 2u
#define MIB_TCP_STATE_SYN_SENT 3u
#define MIB_TCP_STATE_SYN_RCVD 4u
#define MIB_TCP_STATE_ESTAB 5u
#define MIB_TCP_STATE_FIN_WAIT1 6u
#define MIB_TCP_STATE_FIN_WAIT2 7u
#define MIB_TCP_STATE_CLOSE_WAIT 8u
#define MIB_TCP_STATE_CLOSING 9u
#define MIB_TCP_STATE_LAST_ACK 10u
#define MIB_TCP_STATE_TIME_WAIT 11u
#define MIB_TCP_STATE_DELETE_TCB 12u

// Addresses as in_addr (network byte order); ports in network byte order in
// the low 16 bits.
typedef struct _MIB_TCPROW_OWNER_PID {
    DWORD dwState;
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwRemoteAddr;
    DWORD dwRemotePort;
    DWORD dwOwningPid;  // 0 when the owner is not known to the caller
} MIB_TCPROW_OWNER_PID, *PMIB_TCPROW_OWNER_PID;

typedef struct _MIB_TCPTABLE_OWNER_PID {
    DWORD dwNumEntries;
    MIB_TCPROW_OWNER_PID table[1];  // dwNumEntries rows
} MIB_TCPTABLE_OWNER_PID, *PMIB_TCPTABLE_OWNER_PID;

KV_BEGIN_C

// The IPv4 TCP sockets on the loopback network (127.0.0.0/8) of the host the
// machines share, with their owning processes: TCP_TABLE_OWNER_PID_LISTENER,
// _CONNECTIONS or _ALL for AF_INET (2) (other classes and families:
// ERROR_NOT_SUPPORTED).
// Every loopback socket is listed, whichever machine's program holds it, as
// the loopback network is shared: a program asking who holds a port must see a
// holder of another machine too. The owning process is found through the
// processes' descriptors that the caller may read (LocalSystem reads all; a
// user its own account's), else 0. `size` in bytes; ERROR_INSUFFICIENT_BUFFER
// with the size needed when `table` is null or too small. `order`: sorted by
// local address, local port, remote address, remote port.
KV_EXPORT DWORD GetExtendedTcpTable(LPVOID table, LPDWORD size, BOOL order, ULONG family,
                                    TCP_TABLE_CLASS tableClass, ULONG reserved);

// The machine's own "localhost": [Network] Loopback in machine.ini, an
// address of 127.0.0.0/8 (127.0.0.1 by default), so that machines running
// side by side can each listen on the same port. Programs of the machine
// listen on and connect to this address where they would use "localhost" or
// 127.0.0.1. Gives the address as in_addr (network byte order);
// ERROR_INVALID_DATA when the setting is no loopback address.
KV_EXPORT BOOL KvGetLoopbackAddress(DWORD* address);
// The same address as dotted text ("127.0.0.1"); `size` in bytes with the
// terminator, ERROR_INSUFFICIENT_BUFFER when too small.
KV_EXPORT BOOL KvGetLoopbackAddressA(LPSTR buffer, DWORD size);

KV_END_C
