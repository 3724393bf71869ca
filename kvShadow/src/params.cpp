// Initialisation of the caller's VSSparams record.
#include <kvShadow.h>

#include <cstring>

namespace {

void ResetRecord(VSSparams* params) {
    std::memset(params, 0, sizeof *params);
    params->Reserved2 = 1;
    params->HelperThread = ZQVSS_NO_HANDLE;
    params->HelperEvent = ZQVSS_NO_HANDLE;
    params->Reserved3 = ZQVSS_NO_HANDLE;
    params->HelperProcess = ZQVSS_NO_HANDLE;
}

}  // namespace

// Open handles are not closed: a record in use is stopped before it is reset.
KV_EXTERN_C KV_EXPORT UINT32 ZQVSS_initVSSparams(VSSparams* params, UINT32 force) {
    if (params == nullptr) {
        return ZQVSS_INIT_INVALID_HANDLE;
    }
    if (force != 1 && params->HelperThread != ZQVSS_NO_HANDLE) {
        return ZQVSS_INIT_REENTRY;
    }
    ResetRecord(params);
    return ZQVSS_SUCCESS;
}

KV_EXTERN_C KV_EXPORT UINT32 ZQVSS_uninitVSSparams(VSSparams* params) {
    if (params != nullptr) {
        ResetRecord(params);
    }
    return ZQVSS_SUCCESS;
}
