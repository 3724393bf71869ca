// Joining the process's session (session.h).
#include "session.h"

namespace kv::wxwin {

bool JoinSession() {
    return true;
}

}  // namespace kv::wxwin
