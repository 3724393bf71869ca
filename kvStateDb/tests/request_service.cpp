// A stand-in for the backup service's request thread, in a process of its own:
// creates the seven request events, says "ready", then every 100 ms takes one
// request, answers it and prints its code. Ends at the end of its input.
//   statedb_request_service
#include <kvStateDb.h>

#include <win32/windows.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>

int main() {
    HANDLE events[ZQSDB_EVENT_COUNT];
    if (ZQSDB_CreateEvents(events) != ZQSDB_SUCCESS) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 0) > 0) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0) {
                break;
            }
        }
        DWORD request = 0;
        if (ZQSDB_GetRQ(&request) == ZQSDB_SUCCESS) {
            ZQSDB_SendRQ(ZQSDB_EVENT_PING);
            std::printf("%u\n", static_cast<unsigned>(request));
            std::fflush(stdout);
        }
        Sleep(100);
    }
    for (HANDLE& event : events) {
        ZQSDB_DestroyEvent(&event);
    }
    return 0;
}
