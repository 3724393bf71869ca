// Byte-layout discipline for records that are files or wire data: every such
// record states its size and the offset of each field it depends on, so that
// the compiler refuses a layout that drifts.
#pragma once

#include <stddef.h>

#define KV_ASSERT_SIZE(type, bytes) \
    static_assert(sizeof(type) == (bytes), #type " must be " #bytes " bytes")
#define KV_ASSERT_OFFSET(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " must lie at " #offset)
