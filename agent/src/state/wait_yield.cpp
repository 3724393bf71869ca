#include "wait_yield.h"

#include <wx/evtloop.h>

namespace kvagent {

void YieldWhileWaiting() {
    // The toolkit keeps the events it holds back here and delivers them,
    // in order, after the wait.
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
        loop->YieldFor(wxEVT_CATEGORY_UI);
    }
}

}  // namespace kvagent
