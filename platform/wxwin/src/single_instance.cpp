// One copy of a program per session (single_instance.h).
#include <win32/sync.h>
#include <win32/wtext.h>
#include <wxwin/single_instance.h>

#include <string>

namespace kv::wxwin {

SingleInstanceChecker::SingleInstanceChecker(const wxString& name) {
    const std::u16string wide = kv::ToUtf16(name.utf8_string());
    // The mutex is named after the given text, so every process passing the same name opens one
    // shared object.
    mutex_ = CreateMutexW(nullptr, FALSE, wide.c_str());
    // ERROR_ALREADY_EXISTS is trusted only when a handle came back; a failed create counts as no
    // other copy running.
    anotherRunning_ = mutex_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

SingleInstanceChecker::~SingleInstanceChecker() {
    // Closing this handle gives up its reference to the named mutex.
    if (mutex_ != nullptr) {
        CloseHandle(mutex_);
    }
}

}  // namespace kv::wxwin
