// A temporary machine for the library's tests against the helper stand-in: a
// machine folder with its host running, the helper programs where the library
// looks for them, and the helper's instruction file.
#pragma once

#include <kvShadow.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace shadowtest {

struct MachineOptions {
    unsigned major = 6;  // the Windows version the machine reports
    unsigned minor = 1;
    bool wow64 = true;
    // Machine seconds per real second. At the real rate the helper has the
    // release's whole minute to exit: a faster clock made a helper that exits
    // normally miss the limit on a loaded computer.
    double clockRate = 1;
};

// Starts the machine for this test process (once; the platform binds a process
// to one machine), and stops it.
void StartMachine(const MachineOptions& options);
void StopMachine();

std::string MachineRoot();
std::string ExchangeFile();  // the native path of Glimr.db

// Instructions for the helper stand-in (see its glimr.faults); an empty text removes them.
void SetHelperFaults(const std::string& words);
// What the helper recorded when told "record-start": its command line, the
// request it read. Empty when it did not start. Cleared by SetHelperFaults.
std::string HelperCommandLine();
std::string HelperRequestBytes();
std::string HelperDescriptors();  // the targets of its open descriptors, one a line

std::unique_ptr<VSSparams> NewRecord(std::initializer_list<const char16_t*> volumes);

// The process id of a helper told "hang-at-start" once it hangs; 0 when none
// hangs within a minute of real time.
unsigned HangingHelperSoon();
// True once the process has ended (gone, or ended and not yet reaped), within a
// minute of real time.
bool ProcessEndsSoon(unsigned processId);

// ZQVSS_vss_start on a thread of its own, so that a start that would wait for
// ever cannot hold the test: when it has not returned within the bound of real
// time, its hanging helper is killed, which ends the start's wait.
class BackgroundStart {
public:
    explicit BackgroundStart(VSSparams* params);
    ~BackgroundStart();
    BackgroundStart(const BackgroundStart&) = delete;
    BackgroundStart& operator=(const BackgroundStart&) = delete;

    // True when the start returned by itself within the bound.
    bool ReturnsWithin(std::chrono::seconds bound);
    UINT32 Result() const { return result_; }

private:
    std::promise<UINT32> done_;
    std::future<UINT32> ended_;
    std::thread thread_;
    UINT32 result_ = 0;
};

}  // namespace shadowtest
