// The library's calls fit on a thread with a small stack: its 65,536-byte control
// buffers live on the heap, one call's worth at a time.
#include <kv/filter_ioctl.h>
#include <kvUpper.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <vector>

#include "filter_stack.h"

namespace {

struct Calls {
    UINT32 copied = 1;
    UINT32 created = 1;
    UINT32 read = 1;
};

void* CallOnSmallStack(void* context) {
    auto* calls = static_cast<Calls*>(context);
    UINT32 mapBytes = 0;
    UINT64 blockCount = 0;
    void* map = nullptr;
    calls->copied = ZQFLTR_mapgetmalloc(FilterStack::kLetter, INVALID_HANDLE_VALUE, &mapBytes,
                                        &blockCount, &map);
    ZQFLTR_mapgetfree(&map);
    calls->created = ZQFLTR_createmapfile(FilterStack::kLetter, INVALID_HANDLE_VALUE);
    BYTE sector[ZQFLTR_DISK_BUFFER_BYTES];
    calls->read = ZQFLTR_diskread(FilterStack::kLetter, INVALID_HANDLE_VALUE, 0, sector);
    return nullptr;
}

}  // namespace

TEST(StackUse, CallsRunOnAThreadWithLessStackThanTwoControlBuffers) {
    FilterStack stack;
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_vsswatch(FilterStack::kLetter, INVALID_HANDLE_VALUE));
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_snapforward(FilterStack::kLetter, INVALID_HANDLE_VALUE));
    Calls calls;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Room for the kernel layer's request path and the sanitizers, but not for
    // the two control buffers of one request as stack locals.
    pthread_attr_setstacksize(&attributes, 2 * ZQFLTR_IO_BUFFER_SIZE - 4096);
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, &attributes, CallOnSmallStack, &calls));
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(ZQFLTR_SUCCESS, calls.copied);
    EXPECT_EQ(ZQFLTR_SUCCESS, calls.created);
    EXPECT_EQ(ZQFLTR_SUCCESS, calls.read);
}
