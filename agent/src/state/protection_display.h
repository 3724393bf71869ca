// The protection display's choice, made at every refresh while protection is
// active: paused, protected, protected with an old last sync, synchronizing,
// cancelling, and the two final displays, cancelled and failed.
#pragma once

#include <kvStateDb.h>

#include <cstdint>

#include "state_display.h"

namespace kvagent {

// A last sync this many seconds ago or more is shown as old.
inline constexpr std::int64_t kOldSyncSeconds = 86400;

struct ProtectionInput {
    // The service's private value KVW_CIB_PAUSE is present.
    bool paused = false;
    // The rows' read result (0 when read) and the rows.
    DWORD stateResult = 0;
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    // A cancel of protection that the user asked for is under way.
    bool cancelRequested = false;
    // The seconds since the last sync (SecondsSinceLastSync).
    std::uint64_t secondsSinceLastSync = 0;
    // The operator's marker BSectWarnOff is present.
    bool badSectorWarningOff = false;
};

enum class ProtectionChoice {
    Unchanged,
    Paused,
    Protected,
    ProtectedOldSync,
    Synchronizing,
    Cancelling,
    Cancelled,  // final
    Failed,     // final
};

struct ProtectionOutcome {
    ProtectionChoice choice = ProtectionChoice::Unchanged;
    StateDisplay display;
    // The final displays: the cancel request is over (cleared before the
    // display); after the notice the window logs "AGENT: CIB_THREAD_TERMINATE"
    // and stops the refresher.
    bool final = false;
};

ProtectionOutcome ChooseProtectionDisplay(const ProtectionInput& input);

// The display the protection refresher draws when it starts, before its
// first refresh: protection active, whatever the rows say (a paused
// protection shows as paused from the first refresh on), and the menu links
// enabled.
StateDisplay ProtectionStartDisplay(const DbBsiRow& bsi, const DbCibRow& cib);

// The seconds from the last sync to the clock (both seconds since 1601);
// 0 when no sync was recorded. A sync stamped after the clock gives the
// wrapped difference, which compares as negative and so counts as recent.
std::uint64_t SecondsSinceLastSync(std::uint64_t clockSeconds, std::uint64_t lastSyncSeconds);

}  // namespace kvagent
