// Uploads and downloads: a whole local file copied into or out of one session.
#include "command_text.h"
#include "local_file.h"
#include "settings.h"

#include <kvNetLink.h>
#include <win32/file.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD kPieceBytes = 65536;

bool WriteWhole(HANDLE handle, const void* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(handle, data, size, &written, nullptr) && written == size;
}

}  // namespace

UINT32 ZQNET_mkimg(const WCHAR* identityPath, const WCHAR* server, const WCHAR* client,
                   const WCHAR* clientId, const WCHAR* folder, const WCHAR* fileName) {
    if (folder == nullptr || fileName == nullptr) {
        return ZQNET_FILE_NOT_FOUND;
    }
    std::u16string localPath = std::u16string(folder) + u"\\" + fileName;
    // A file of the data folder, where every account may place a link or a
    // second name of another file: only the file itself is ever sent.
    std::string native = kvnet::NativePath(localPath.c_str());
    int file = native.empty() ? -1 : KvOpenPlainFile(native.c_str(), O_RDONLY, 0);
    if (file < 0) {
        return ZQNET_FILE_NOT_FOUND;
    }
    std::string sharedText;
    std::u16string command;
    UINT32 result = kvnet::ReadSharedText(sharedText)
                        ? kvnet::BuildDataCommand(u"mkimg", client, fileName, clientId, server,
                                                  sharedText, command)
                        : ZQNET_ERR_ENCRYPT_REQ;
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE write = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process = {};
    if (result == ZQNET_SUCCESS) {
        result =
            ZQNET_basicnet_open(identityPath, server, command.c_str(), &read, &write, &process);
    }
    if (result != ZQNET_SUCCESS) {
        close(file);
        return result;
    }

    UINT32 sendResult = ZQNET_SUCCESS;
    std::vector<BYTE> piece(kPieceBytes);
    for (;;) {
        ssize_t got = ::read(file, piece.data(), kPieceBytes);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // The server would take a cut file for the whole one.
            sendResult = ZQNET_ERR_NETAPI_MKIMG_DATA;
            break;
        }
        if (got == 0) {
            break;
        }
        if (!WriteWhole(write, piece.data(), static_cast<DWORD>(got))) {
            sendResult = ZQNET_ERR_NETAPI_MKIMG_DATA;
            break;
        }
    }
    close(file);
    UINT32 closeResult = ZQNET_basicnet_close(identityPath, &read, &write, &process, TRUE);
    return sendResult != ZQNET_SUCCESS ? sendResult : closeResult;
}

UINT32 ZQNET_rdimg(const WCHAR* identityPath, const WCHAR* server, const WCHAR* first,
                   const WCHAR* second, const WCHAR* third, const WCHAR* localPath) {
    std::string sharedText;
    std::u16string command;
    UINT32 result =
        kvnet::ReadSharedText(sharedText)
            ? kvnet::BuildDownloadCommand(first, second, third, server, sharedText, command)
            : ZQNET_ERR_ENCRYPT_REQ;
    if (result != ZQNET_SUCCESS) {
        return result;
    }
    int fd = kvnet::CreateFreshFile(localPath, kvnet::kSharedFileMode);
    if (fd < 0) {
        return ZQNET_FILE_NOT_FOUND;
    }
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE write = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process = {};
    result = ZQNET_basicnet_open(identityPath, server, command.c_str(), &read, &write, &process);
    if (result != ZQNET_SUCCESS) {
        close(fd);
        return result;
    }
    UINT32 receiveResult = ZQNET_SUCCESS;
    std::vector<BYTE> piece(kPieceBytes);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(read, piece.data(), kPieceBytes, &got, nullptr) || got == 0) {
            break;  // the end of the client's output
        }
        if (!KvWriteAll(fd, piece.data(), got)) {
            receiveResult = ZQNET_ERR_NETAPI_RDIMG_DATA;
            break;
        }
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        receiveResult = ZQNET_ERR_NETAPI_RDIMG_DATA;
    }
    UINT32 closeResult = ZQNET_basicnet_close(identityPath, &read, &write, &process, TRUE);
    return receiveResult != ZQNET_SUCCESS ? receiveResult : closeResult;
}
