/*
 * Asks the main window, when there is one, to stop its worker threads; with no window it does
 * nothing.
 */
#include "worker_stop.h"

#include <wx/app.h>

#include "agent_app.h"
#include "main_gui.h"

namespace kvagent {

void StopWorkerThreads() {
    if (MainGui* window = wxGetApp().MainWindow()) {
        window->StopAllWorkerThreads();
    }
}

}  // namespace kvagent
