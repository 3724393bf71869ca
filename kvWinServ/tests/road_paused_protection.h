// A road machine whose protection is started paused: the test lifts the pause
// for one sync at a time, so the server's images stay that sync's while the
// test compares them with the volumes.
#pragma once

#include "road_machine_fixture.h"
#include "service_globals.h"
#include "service_startup.h"

namespace kvws {

class PausedProtectionRoad : public RoadMachine {
protected:
    using RoadMachine::RoadMachine;

    // Polls every 100 ms for at most 5 minutes of real time.
    template <typename Condition>
    static bool WaitFor(Condition condition) {
        for (int i = 0; i < 3000; ++i) {
            if (condition()) {
                return true;
            }
            usleep(100000);
        }
        return false;
    }

    // Starts the service and a protection backup whose syncs run at every wake
    // of the protection thread, held back by a pause until the test lifts it,
    // and waits until protection is active.
    void StartPausedProtection() {
        SetPrivate(KVW_CIB_PAUSE, u"Y");
        HoldBackupEnd();
        ServiceStartup(false);
        SetEvent(Globals().events.backup[kBackupProtect]);
        ASSERT_NO_FATAL_FAILURE(PaceProtectionFromTheHandOver(0, 0));
        const DbBsiRow bsi = WaitForBackupEnd();
        ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED)
            << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
            << Log();
        ASSERT_TRUE(WaitFor([&] { return ReadCib().state == ZQSDB_STATECIB_ACT; })) << Log();
    }

    // Lifts the pause and waits for a sync that started afterwards and ended
    // well; then pauses again, so the server's images stay that sync's.
    void SyncOnce() {
        const UINT64 before = ReadCib().lastsyncsec;
        SetPrivate(KVW_CIB_PAUSE, nullptr);
        DbCibRow cib{};
        ASSERT_TRUE(WaitFor([&] {
            cib = ReadCib();
            return cib.lastsyncsec > before && cib.state == ZQSDB_STATECIB_ACT && cib.errcode1 == 0;
        })) << cib.errcode1
            << "/" << cib.errcode2 << "\n"
            << Log();
        SetPrivate(KVW_CIB_PAUSE, u"Y");
        ASSERT_TRUE(WaitFor([&] {
            const std::string now = testbed_.CommandLog();
            return ReadCib().state == ZQSDB_STATECIB_ACT &&
                   CountOf(now, "live cibst") == CountOf(now, "live ciben");
        })) << Log();
    }
};

}  // namespace kvws
