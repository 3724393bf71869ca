/*
 * Locates pre/post files in the data folder through DataFolderFile, then reads or replaces them
 * through the kvschedule file helpers. A schedule line is first written to PPScheduleCfg.new and
 * swapped in by ReplaceFile. NextRunPPSched is removed only after that succeeds, and removing the
 * schedule removes both files.
 */
#include "pre_post_schedule_file.h"

#include <win32/file.h>

#include "data_folder_files.h"
#include "schedule_fields.h"
#include "schedule_file_io.h"
#include "text_helpers.h"
#include "text_lines.h"

namespace kvagent {
namespace {

constexpr WCHAR kNewScheduleName[] = u"PPScheduleCfg.new";

}  // namespace

bool DataFolderFileExists(const WCHAR* name) {
    WideBuffer path;
    if (!DataFolderFile(name, path)) {
        return false;
    }
    // A missing file and a folder of that name both count as absent.
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool PrePostScriptsPresent() {
    return DataFolderFileExists(kPreScriptName) && DataFolderFileExists(kPostScriptName);
}

std::optional<std::vector<wxString>> ReadDataFolderLines(const WCHAR* name) {
    WideBuffer path;
    if (!DataFolderFile(name, path)) {
        return std::nullopt;
    }
    const auto bytes = kvschedule::ReadFileBytes(path);
    if (!bytes) {
        return std::nullopt;
    }
    return DecodeTextLines(*bytes);
}

PrePostWrite ReplacePrePostSchedule(const wxString& line) {
    WideBuffer newPath;
    WideBuffer schedulePath;
    // If either path cannot be formed, nothing is written and the result is CreateFailed.
    if (!DataFolderFile(kNewScheduleName, newPath) ||
        !DataFolderFile(kPrePostScheduleName, schedulePath)) {
        return PrePostWrite::CreateFailed;
    }
    // The file text is built from the line's UTF-8 bytes. On either failure the function returns
    // before NextRunPPSched is touched, so the runner's next moment stays tied to the old
    // schedule.
    switch (kvschedule::ReplaceFile(schedulePath, newPath,
                                    kvschedule::PrePostFileText(line.utf8_string()))) {
        case kvschedule::FileWrite::CreateFailed:
            return PrePostWrite::CreateFailed;
        case kvschedule::FileWrite::WriteFailed:
            return PrePostWrite::WriteFailed;
        case kvschedule::FileWrite::Saved:
            break;
    }
    RemoveDataFolderFile(kNextPrePostRunName);
    return PrePostWrite::Saved;
}

void RemovePrePostSchedule() {
    RemoveDataFolderFile(kPrePostScheduleName);
    RemoveDataFolderFile(kNextPrePostRunName);
}

}  // namespace kvagent
