// The main window's link to the schedule runner: what the window keeps of it.
#pragma once

namespace kvagent {

struct RunnerLinkState {};

}  // namespace kvagent
