// A local file, pipe end or standard stream: a file descriptor of this process
// (always close-on-exec; a child gets it only as a standard handle or when it
// is inheritable and the child inherits handles).
#pragma once

#include <unistd.h>

#include <string>

#include "handles.h"

namespace kvw {

// Which end of an anonymous pipe a file object is (each end goes one way only).
enum class PipeEnd { None, Read, Write };

struct FileObject : KernelObject {
    FileObject(int descriptor, bool owns) : KernelObject(Kind::File), fd(descriptor), owned(owns) {}
    ~FileObject() override {
        if (owned && fd >= 0) {
            ::close(fd);
        }
        if (!deleteOnClose.empty()) {
            ::unlink(deleteOnClose.c_str());
        }
    }
    int fd;
    bool owned;
    bool isPipe = false;  // a read returns what is there
    PipeEnd pipeEnd = PipeEnd::None;
    bool appendOnly = false;
    std::string deleteOnClose;
};

// The descriptor behind a handle of a local file, or -1.
int DescriptorOf(HANDLE handle);

}  // namespace kvw
