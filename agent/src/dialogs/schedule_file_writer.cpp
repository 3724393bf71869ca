#include "schedule_file_writer.h"

#include <win32/file.h>

#include <kv/win_errors.h>

#include "data_folder_files.h"

namespace kvagent {

namespace {

constexpr const WCHAR* kScheduleFile = u"ScheduleCfg";
constexpr const WCHAR* kScheduleTempFile = u"ScheduleCfg.new";

bool FileExists(const WideBuffer& path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

ScheduleSave SaveScheduleFile(const std::string& line) {
    WideBuffer target;
    WideBuffer temp;
    if (!DataFolderFile(kScheduleFile, target) || !DataFolderFile(kScheduleTempFile, temp) ||
        FileExists(target)) {
        return ScheduleSave::CreateFailed;
    }
    // A temporary file left by an interrupted run is ours to replace.
    DeleteFileW(temp);
    HANDLE file =
        CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return ScheduleSave::CreateFailed;
    }
    DWORD written = 0;
    const bool whole =
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) != FALSE &&
        written == line.size() && FlushFileBuffers(file) != FALSE;
    const bool closed = CloseHandle(file) != FALSE;
    if (!whole || !closed) {
        DeleteFileW(temp);
        return ScheduleSave::WriteFailed;
    }
    if (MoveFileExW(temp, target, 0) == FALSE) {
        const bool appeared = GetLastError() == ERROR_ALREADY_EXISTS;
        DeleteFileW(temp);
        return appeared ? ScheduleSave::CreateFailed : ScheduleSave::WriteFailed;
    }
    return ScheduleSave::Saved;
}

}  // namespace kvagent
