// _wfopen and friends; text mode through a translating stream.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <win32/crt.h>
#include <win32/wtext.h>

#include <string>

#include "internal/paths.h"

namespace kvw {

namespace {

// A text-mode stream over a binary one.
struct TextStream {
    // The binary stream this wrapper owns; TextClose closes it and frees the wrapper.
    FILE* raw;
};

// Turns CR LF into LF and keeps a lone CR. It stops after each newline, so one call never returns
// more than one line.
ssize_t TextRead(void* cookie, char* buf, size_t size) {
    FILE* raw = static_cast<TextStream*>(cookie)->raw;
    size_t n = 0;
    while (n < size) {
        int c = getc(raw);
        if (c == EOF) {
            break;
        }
        if (c == '\r') {
            int next = getc(raw);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                ungetc(next, raw);
            }
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') {
            break;  // a line at a time keeps fgets responsive
        }
    }
    // Reports an error only when nothing was read; a clean end of file returns 0.
    if (n == 0 && ferror(raw)) {
        return -1;
    }
    return static_cast<ssize_t>(n);
}

// Turns each LF into CR LF, then returns the count of caller bytes consumed, not bytes written. On
// a failure after some bytes it returns that partial count.
ssize_t TextWrite(void* cookie, const char* buf, size_t size) {
    FILE* raw = static_cast<TextStream*>(cookie)->raw;
    for (size_t i = 0; i < size; ++i) {
        if (buf[i] == '\n' && fputc('\r', raw) == EOF) {
            return i == 0 ? -1 : static_cast<ssize_t>(i);
        }
        if (fputc(buf[i], raw) == EOF) {
            return i == 0 ? -1 : static_cast<ssize_t>(i);
        }
    }
    // Flushed on each call so the raw file holds what the text stream reported as written.
    fflush(raw);
    return static_cast<ssize_t>(size);
}

// Offsets are those of the raw file in bytes, not counts of translated characters.
int TextSeek(void* cookie, off64_t* offset, int whence) {
    FILE* raw = static_cast<TextStream*>(cookie)->raw;
    if (fseeko(raw, *offset, whence) != 0) {
        return -1;
    }
    *offset = ftello(raw);
    return 0;
}

int TextClose(void* cookie) {
    auto* stream = static_cast<TextStream*>(cookie);
    int rc = fclose(stream->raw);
    delete stream;
    return rc;
}

// Host paths are refused like missing files (ENOENT); a null path sets EINVAL.
bool LocalNative(const WCHAR* path, std::string& native) {
    if (path == nullptr || IsHostPath(path) || !NativePath(path, native)) {
        errno = path == nullptr ? EINVAL : ENOENT;
        return false;
    }
    return true;
}

}  // namespace

}  // namespace kvw

extern "C" {

// Only the letters r, w, a and + are kept from the mode, and "e" is added for close-on-exec. A
// mode with b returns the raw stream; any other mode wraps it in the translating stream.
FILE* _wfopen(const WCHAR* path, const WCHAR* mode) {
    std::string native;
    if (mode == nullptr || !kvw::LocalNative(path, native)) {
        errno = EINVAL;
        return nullptr;
    }
    std::string m = kv::ToUtf8(mode);
    bool binary = m.find('b') != std::string::npos;
    std::string base;
    for (char c : m) {
        if (c == 'r' || c == 'w' || c == 'a' || c == '+') {
            base += c;
        }
    }
    // The first kept letter must open the file, so "+r" and "b" alone are rejected.
    if (base.empty() || (base[0] != 'r' && base[0] != 'w' && base[0] != 'a')) {
        errno = EINVAL;
        return nullptr;
    }
    FILE* raw = fopen(native.c_str(), (base + "e").c_str());
    if (raw == nullptr || binary) {
        return raw;
    }
    auto* stream = new kvw::TextStream{raw};
    cookie_io_functions_t io{kvw::TextRead, kvw::TextWrite, kvw::TextSeek, kvw::TextClose};
    FILE* text = fopencookie(stream, base.c_str(), io);
    // When wrapping fails, both the raw stream and the wrapper are freed, and null is returned.
    if (text == nullptr) {
        fclose(raw);
        delete stream;
    }
    return text;
}

FILE* _fsopen(const char* path, const char* mode, int shareFlag) {
    if (path == nullptr || mode == nullptr ||
        (shareFlag != _SH_DENYRW && shareFlag != _SH_DENYWR && shareFlag != _SH_DENYRD &&
         shareFlag != _SH_DENYNO)) {
        errno = EINVAL;
        return nullptr;
    }
    // Share modes are not enforced by the layer.
    return _wfopen(kv::ToUtf16(path).c_str(), kv::ToUtf16(mode).c_str());
}

int _wremove(const WCHAR* path) {
    std::string native;
    if (!kvw::LocalNative(path, native)) {
        return -1;
    }
    return remove(native.c_str());
}

int _wrename(const WCHAR* from, const WCHAR* to) {
    std::string a, b;
    if (!kvw::LocalNative(from, a) || !kvw::LocalNative(to, b)) {
        return -1;
    }
    return rename(a.c_str(), b.c_str());
}

}  // extern "C"
