// A seam for the power-cut tests of the programs that use the library. The
// environment variable KV_STATEDB_STOP_AFTER names rows and states, as in
// "bsi=4,cib=1": a thread whose write has just left one of those rows in that
// state in the file goes no further, as a thread the power cut catches at that
// moment (the test then cuts the machine's power). Unset it changes nothing.
// Only the tests' builds of the library have it (write_stop.cpp); the library
// the programs load is built with write_stop_off.cpp, which holds nothing.
#pragma once

#include <kv/win_types.h>

namespace kv::statedb {

void StopAfterWriteIfAsked(const WCHAR* row, UINT32 state);

}  // namespace kv::statedb
