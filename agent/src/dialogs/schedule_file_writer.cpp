/*
 * Turns the data folder's ScheduleCfg and ScheduleCfg.new paths into one SaveNewFile call and maps
 * its result onto ScheduleSave.
 */
#include "schedule_file_writer.h"

#include "data_folder_files.h"
#include "schedule_file_io.h"

namespace kvagent {

namespace {

constexpr const WCHAR* kScheduleFile = u"ScheduleCfg";
constexpr const WCHAR* kScheduleTempFile = u"ScheduleCfg.new";

}  // namespace

ScheduleSave SaveScheduleFile(const std::string& line) {
    WideBuffer target;
    WideBuffer temp;
    // A path that cannot be formed is reported as CreateFailed, the same as an existing
    // ScheduleCfg, and nothing is written.
    if (!DataFolderFile(kScheduleFile, target) || !DataFolderFile(kScheduleTempFile, temp)) {
        return ScheduleSave::CreateFailed;
    }
    switch (kvschedule::SaveNewFile(target, temp, line)) {
        case kvschedule::FileWrite::Saved:
            return ScheduleSave::Saved;
        case kvschedule::FileWrite::CreateFailed:
            return ScheduleSave::CreateFailed;
        case kvschedule::FileWrite::WriteFailed:
            break;
    }
    return ScheduleSave::WriteFailed;
}

}  // namespace kvagent
