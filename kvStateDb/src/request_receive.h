// The request thread's handles of the request events, held open between calls.
#pragma once

namespace kv::statedb {

// Closes the held handles, so that the events go with their creator's handles
// and the next take opens them again (called when the service creates or
// destroys its events).
void ForgetHeldRequestEvents();

}  // namespace kv::statedb
