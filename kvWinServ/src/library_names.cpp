// Names of the disk probe's, network link's and shadow copy's codes for the
// service's log lines.
#include "error_names.h"

#include <kvDiskProbe.h>
#include <kvNetLink.h>
#include <kvShadow.h>

namespace kvws {

CodeText NetCodeName(DWORD code) {
    return CodeText(ZQNET_ErrCodeToStr(code), code);
}
CodeText ProbeCodeName(DWORD code) {
    return CodeText(ZQPRB_ErrCodeToStr(code), code);
}
CodeText ShadowCodeName(DWORD code) {
    return CodeText(ZQVSS_ErrCodeToStr(code), code);
}

}  // namespace kvws
