// A process that claims a loopback address as an installation's test does:
// `loopback_claim NETWORK FIRST` prints the address it claimed and holds it
// until its standard input ends, then ends normally.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "machine_loopback.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: loopback_claim NETWORK FIRST\n");
        return 2;
    }
    const std::string address = kvagent::testing::ClaimLoopbackAddress(argv[1], atoi(argv[2]));
    printf("%s\n", address.c_str());
    fflush(stdout);
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
