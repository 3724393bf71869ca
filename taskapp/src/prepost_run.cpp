/*
 * Carries out one pre/post tick against the data folder. RunPrePostTick reads the next-run file
 * and lets ComputePrePostTick decide. It then appends the tick's lines around the action, sets the
 * database flag through SetPrePostFlag when the tick fires, and rewrites the next-run file through
 * RecordNextRun when the tick asks for it. Each helper reports success or failure only by
 * appending lines to the caller's log vector, so the log keeps the order in which the steps ran.
 */
#include "prepost_run.h"

#include <kvStateDb.h>

#include <fcntl.h>
#include <unistd.h>
#include <win32/file.h>

#include <cstdio>
#include <filesystem>

namespace kvta {
namespace {

namespace fs = std::filesystem;

// Each byte becomes one UTF-16 unit of equal value; for example "a/b" gives the three units
// u"a/b".
std::u16string Widen(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text)
        out += static_cast<char16_t>(c);
    return out;
}

// True only when KvWriteAll reports success with a nonzero result and fsync also succeeds, so the
// content is on disk before the caller renames the file.
bool WriteAll(int fd, const std::string& text) {
    return KvWriteAll(fd, text.data(), text.size()) != 0 && ::fsync(fd) == 0;
}

}  // namespace

bool SetPrePostFlag(const std::string& folder, bool set, std::vector<std::string>& log) {
    const std::string failed = set ? "TASK_SCHED: PrePost EvtTimer - Set PrePost Flag Failed"
                                   : "TASK_SCHED: PrePost EvtTimer - Remove PrePost Flag Failed";
    const std::u16string path = Widen((fs::path(folder) / "KVAgent.db").string());
    // A widened path longer than 511 units logs the Failed line without trying to open the
    // database.
    if (path.size() > 511) {
        log.push_back(failed);
        return false;
    }
    ZQSDB_DBHANDLE db = nullptr;
    bool ok = false;
    // A nonzero result from either the open or setprivate leaves ok false; with set false, nullptr
    // is passed as the value, which is the remove case.
    if (ZQSDB_openDB(path.c_str(), &db) == 0)
        ok = ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, u"KVW_VSS_PREPOST", set ? u"Y" : nullptr) ==
             0;
    // Reached whether or not the open succeeded; the handle is passed by address.
    ZQSDB_closeDB(&db);
    if (!ok)
        log.push_back(failed);
    else
        log.emplace_back(set ? "TASK_SCHED: PrePost EvtTimer - Set PrePost Flag OK"
                             : "TASK_SCHED: PrePost EvtTimer - Remove PrePost Flag OK");
    return ok;
}

void RecordNextRun(const std::string& folder, std::optional<int64_t> next,
                   std::vector<std::string>& log) {
    const fs::path file = fs::path(folder) / kNextRunName;
    std::error_code ignored;
    fs::remove(file, ignored);
    // O_EXCL makes creation fail if anything reappears at the name after the remove. The file is
    // closed empty at once, so if the later write fails the name still exists, holding no content.
    const int created = KvOpenPlainFile(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (created < 0) {
        log.emplace_back("TASK_SCHED: PrePost EvtTimer - PrePost Unable to Create NextRunPPSched");
        return;
    }
    ::close(created);
    // The data folder is open to every account: the temporary file is made
    // new, never opened through a link or a second name placed there.
    const fs::path temp = file.string() + ".tmp";
    fs::remove(temp, ignored);
    bool written = false;
    const int fd = KvOpenPlainFile(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        written = WriteAll(fd, NextRunFileText(next));
        // The close result is checked too, and the rename is tried only after both the write and
        // the close succeeded; any failure removes the temporary file.
        written = ::close(fd) == 0 && written;
        written = written && std::rename(temp.c_str(), file.c_str()) == 0;
        if (!written)
            fs::remove(temp, ignored);
    }
    if (!written)
        log.emplace_back("TASK_SCHED: PrePost EvtTimer - PrePost Unable to Write NextRunPPSched");
    // The moment's log line is appended whether or not the file was written.
    log.push_back(NextRunLogLine(next));
}

// Log order is: the tick's before lines, the flag's OK/Failed line, the after lines, then the
// record lines. The returned action is the tick's own, even when setting the flag failed.
PrePostAction RunPrePostTick(const std::string& folder, int64_t now, const PrePostConfig& config,
                             std::vector<std::string>& log) {
    const PrePostTick tick =
        ComputePrePostTick(now, config, ReadStoredFile((fs::path(folder) / kNextRunName).string()));
    log.insert(log.end(), tick.before.begin(), tick.before.end());
    if (tick.action == PrePostAction::Fire)
        SetPrePostFlag(folder, true, log);
    log.insert(log.end(), tick.after.begin(), tick.after.end());
    if (tick.record)
        RecordNextRun(folder, tick.next, log);
    return tick.action;
}

}  // namespace kvta
