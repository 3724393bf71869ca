#include "write_stop.h"

namespace kv::statedb {

// The library the programs load: no write is ever held.
void StopAfterWriteIfAsked(const WCHAR*, UINT32) {}

}  // namespace kv::statedb
