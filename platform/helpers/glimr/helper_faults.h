// What the shadow-copy helper stand-in is told to do instead of its normal work.
// Tests write the file "glimr.faults" into the machine folder; each
// whitespace-separated word is one instruction:
//   exit-without-signal   exit with code 1 after reading the request, no answer
//   result=N hresult=H    answer Result N and HRESULT H (decimal or 0x hex), no volumes
//   answer-count=N        answer N volumes whatever was asked (more than 26: the
//                         count says N, the 26 records hold volumes)
//   hang-on-release       never exit after the release signal
//   hang-at-start         after reading the request, stay alive and never answer;
//                         its process id goes into "glimr.hanging" in the machine
//                         folder once it hangs
//   hold-at-start         after reading the request, write "glimr.holding" into
//                         the machine folder and go on only once the file
//                         "glimr.go" is there: a snapshot the test holds in
//                         the making
//   fail-flush            the commit fails as a flush that did not finish
//   invented-snapshots    TEST ONLY: answer made-up device paths without asking
//                         the machine host for snapshots
//   short-answer          TEST ONLY: leave an answer file cut to half its size
//   record-start          write the command line into "glimr.started", the targets
//                         of its open descriptors into "glimr.fds" and the request
//                         as read into "glimr.request", in the machine folder
#pragma once

#include <kv/win_types.h>

#include <optional>
#include <string>

namespace glimr {

struct HelperFaults {
    bool exitWithoutSignal = false;
    std::optional<UINT32> result;
    UINT32 hresult = 0;
    std::optional<UINT32> answerCount;
    bool hangOnRelease = false;
    bool hangAtStart = false;
    bool holdAtStart = false;
    bool failFlush = false;
    bool inventedSnapshots = false;
    bool recordStart = false;
    bool shortAnswer = false;
};

// Parses the file's text; unknown words are reported in error and refused.
bool ParseHelperFaults(const std::string& text, HelperFaults& faults, std::string& error);

}  // namespace glimr
