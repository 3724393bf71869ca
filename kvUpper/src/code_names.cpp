// Names of the library's result codes, and its pair of text conversions.
#include <kvUpper.h>

namespace {

struct CodeName {
    UINT32 code;
    const WCHAR* name;
};

// Pairs a code's value with its own name as a UTF-16 literal. For example, KV_NAME(ZQFLTR_SUCCESS)
// gives {ZQFLTR_SUCCESS, u"ZQFLTR_SUCCESS"}.
#define KV_NAME(code) \
    { code, u## #code }

constexpr CodeName kResultNames[] = {
    KV_NAME(ZQFLTR_SUCCESS),
    KV_NAME(ZQFLTR_ERR_IOCTL_INVALID_CODE),
    KV_NAME(ZQFLTR_ERR_IOCTL_INVALID_HANDLE),
    KV_NAME(ZQFLTR_ERR_IOCTL_INVALID_BUFFER),
    KV_NAME(ZQFLTR_ERR_IOCTL_INVALID_INPUT),
    KV_NAME(ZQFLTR_ERR_IOCTL_FAIL),
    KV_NAME(ZQFLTR_ERR_MAPFILE_INVALID_HANDLE),
    KV_NAME(ZQFLTR_ERR_MAPFILE_WRITE),
    KV_NAME(ZQFLTR_ERR_FSF_INVALID_PORT),
    KV_NAME(ZQFLTR_ERR_FSF_INVALID_RETVAL),
    KV_NAME(ZQFLTR_ERR_FSF_INVALID_ERR),
};

#undef KV_NAME

}  // namespace

// Searches the table in order and returns the first entry whose value matches. A code not in the
// table gives null, so callers must check before using the text.
KV_EXTERN_C KV_EXPORT const WCHAR* ZQFLTR_ErrCodeToStr(UINT32 code) {
    for (const CodeName& entry : kResultNames)
        if (entry.code == code)
            return entry.name;
    return nullptr;
}

KV_DEFINE_CRT_TEXT_CONVERSIONS(ZQFLTR);
