// Handle values as the host hands them out, resolved back to its objects, for
// the control calls that name another file or volume by handle.
#pragma once

#include <kv/volumes.h>

#include <map>

namespace kv::volumes::test {

struct HandleTable {
    std::map<HANDLE, KvFile*> files;
    std::map<HANDLE, KvVolume*> volumes;
    KvHandleResolver resolver{this, &HandleTable::File, &HandleTable::Volume};

    static KvFile* File(void* context, HANDLE handle) {
        auto& files = static_cast<HandleTable*>(context)->files;
        auto found = files.find(handle);
        return found == files.end() ? nullptr : found->second;
    }
    static KvVolume* Volume(void* context, HANDLE handle) {
        auto& volumes = static_cast<HandleTable*>(context)->volumes;
        auto found = volumes.find(handle);
        return found == volumes.end() ? nullptr : found->second;
    }
};

}  // namespace kv::volumes::test
