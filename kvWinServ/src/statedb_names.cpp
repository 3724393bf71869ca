// Names of the state database's codes and states for the service's log lines.
#include "error_names.h"

#include <kvStateDb.h>

namespace kvws {

CodeText StateDbCodeName(DWORD code) {
    return CodeText(ZQSDB_ErrCodeToStr(code), code);
}
CodeText ManagerStateName(DWORD state) {
    return CodeText(ZQSDB_StateManToStr(state), state);
}
CodeText BsiStateName(DWORD state) {
    return CodeText(ZQSDB_StateBSIToStr(state), state);
}
CodeText CibStateName(DWORD state) {
    return CodeText(ZQSDB_StateCIBToStr(state), state);
}

}  // namespace kvws
