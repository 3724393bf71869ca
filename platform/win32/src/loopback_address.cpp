// The machine's own loopback address: [Network] Loopback in machine.ini.
#include <arpa/inet.h>
#include <string.h>
#include <win32/windows.h>

#include <string>

#include "internal/handles.h"
#include "internal/machine_config.h"

using namespace kvw;

extern "C" {

BOOL KvGetLoopbackAddress(DWORD* address) {
    if (address == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // The result stays in network byte order, as inet_pton gives it.
    std::string text = Setting("Network", "Loopback", "127.0.0.1");
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127) {
        return Fail(ERROR_INVALID_DATA, FALSE);
    }
    *address = parsed.s_addr;
    return TRUE;
}

BOOL KvGetLoopbackAddressA(LPSTR buffer, DWORD size) {
    DWORD address = 0;
    if (!KvGetLoopbackAddress(&address)) {
        return FALSE;
    }
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    if (buffer == nullptr || strlen(text) + 1 > size) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    memcpy(buffer, text, strlen(text) + 1);
    return TRUE;
}

}  // extern "C"
