#include "pre_post_schedule_file.h"

#include <win32/file.h>

#include <string>

#include "data_folder_files.h"
#include "text_helpers.h"
#include "text_lines.h"

namespace kvagent {
namespace {

constexpr WCHAR kNewScheduleName[] = u"PPScheduleCfg.new";

// Writes the bytes to the new file; false when any step failed.
bool WriteAndClose(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    const bool complete =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size() && FlushFileBuffers(file);
    return CloseHandle(file) && complete;
}

}  // namespace

bool DataFolderFileExists(const WCHAR* name) {
    WideBuffer path;
    if (!DataFolderFile(name, path)) {
        return false;
    }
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
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string bytes;
    char chunk[4096];
    DWORD read = 0;
    bool ok = true;
    while ((ok = ReadFile(file, chunk, sizeof chunk, &read, nullptr) != FALSE) && read > 0) {
        bytes.append(chunk, read);
    }
    CloseHandle(file);
    if (!ok) {
        return std::nullopt;
    }
    return DecodeTextLines(bytes);
}

PrePostWrite ReplacePrePostSchedule(const wxString& line) {
    WideBuffer newPath;
    WideBuffer schedulePath;
    if (!DataFolderFile(kNewScheduleName, newPath) ||
        !DataFolderFile(kPrePostScheduleName, schedulePath)) {
        return PrePostWrite::CreateFailed;
    }
    HANDLE file = CreateFileW(newPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return PrePostWrite::CreateFailed;
    }
    if (!WriteAndClose(file, line.utf8_string() + "\r\n") ||
        !MoveFileExW(newPath, schedulePath, MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(newPath);
        return PrePostWrite::WriteFailed;
    }
    RemoveDataFolderFile(kNextPrePostRunName);
    return PrePostWrite::Saved;
}

void RemovePrePostSchedule() {
    RemoveDataFolderFile(kPrePostScheduleName);
    RemoveDataFolderFile(kNextPrePostRunName);
}

}  // namespace kvagent
