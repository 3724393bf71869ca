// Names of the service's result codes, and the decimal fall-back that every log
// line uses for a code without a name.
#pragma once

#include <kv/win_types.h>

namespace kvws {

// The code's name, or null for a code the service does not name (150-161, the
// unnamed failure codes and anything outside the table).
const WCHAR* KvwErrCodeToStr(DWORD code);

// A name for a log line: the name a lookup gave, or the code in decimal when it
// gave none, so that a format never receives a null text.
class CodeText {
public:
    CodeText(const WCHAR* name, DWORD code);
    const WCHAR* c_str() const { return name_ != nullptr ? name_ : number_; }

private:
    const WCHAR* name_;
    WCHAR number_[12];
};

CodeText ServiceCodeName(DWORD code);

// Shorthands for the lookups of the libraries the service logs (library_names.cpp).
CodeText StateDbCodeName(DWORD code);
CodeText NetCodeName(DWORD code);
CodeText ProbeCodeName(DWORD code);
CodeText ShadowCodeName(DWORD code);
CodeText ManagerStateName(DWORD state);
CodeText BsiStateName(DWORD state);
CodeText CibStateName(DWORD state);

}  // namespace kvws
