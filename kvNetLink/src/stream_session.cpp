// The image stream of a volume: a header, the numbered blocks the caller sends
// and an end block, all in one session that the caller holds.
#include "command_text.h"
#include "image_stream.h"
#include "settings.h"

#include <kvNetLink.h>
#include <win32/file.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WriteWhole(HANDLE handle, const void* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(handle, data, size, &written, nullptr) && written == size;
}

}  // namespace

UINT32 ZQNET_qmeupd_head(const WCHAR* identityPath, const WCHAR* server, const WCHAR* client,
                         const WCHAR* clientId, const WCHAR* imageName, UINT64 sectorCount,
                         HANDLE* readHandle, HANDLE* writeHandle, PROCESS_INFORMATION* process,
                         UINT32 kind) {
    if (readHandle != nullptr) {
        *readHandle = INVALID_HANDLE_VALUE;
    }
    if (writeHandle != nullptr) {
        *writeHandle = INVALID_HANDLE_VALUE;
    }
    if (readHandle == nullptr || writeHandle == nullptr || process == nullptr) {
        return ZQNET_ERR_QMEUPD_HEAD_ERR;  // nowhere to hand the session over
    }
    BYTE header[kvnet::kStreamHeaderBytes];
    kvnet::EncodeStreamHeader(sectorCount, header);

    std::string sharedText;
    if (!kvnet::ReadSharedText(sharedText)) {
        return ZQNET_ERR_ENCRYPT_REQ;
    }
    std::u16string command;
    UINT32 result =
        kvnet::BuildDataCommand(kind == ZQNET_STREAM_FULL ? u"qmeupd" : u"qmeupdc", client,
                                imageName, clientId, server, sharedText, command);
    if (result != ZQNET_SUCCESS) {
        return result;
    }
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE write = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION child = {};
    result = ZQNET_basicnet_open(identityPath, server, command.c_str(), &read, &write, &child);
    if (result != ZQNET_SUCCESS) {
        return result;
    }
    if (!WriteWhole(write, header, sizeof header)) {
        ZQNET_basicnet_close(identityPath, &read, &write, &child, TRUE);
        return ZQNET_ERR_QMEUPD_HEAD_ERR;
    }
    *readHandle = read;
    *writeHandle = write;
    *process = child;
    return ZQNET_SUCCESS;
}

UINT32 ZQNET_qmeupd_block(HANDLE writeHandle, UINT64 blockIndex, UINT32 length, const void* data) {
    // Block number 0 marks the end of the stream; no block may take it.
    if (blockIndex == ~0ull || (length != 0 && data == nullptr)) {
        return ZQNET_ERR_QMEUPD_BLKHEAD_ERR;
    }
    BYTE header[kvnet::kBlockHeaderBytes];
    kvnet::EncodeBlockHeader(blockIndex + 1, length, header);
    // The header, the data and the separator go into the pipe in one write when
    // there is memory to join them: the SSH client then finds whole blocks to
    // read rather than a header or a separator alone, each of which it would
    // otherwise carry to the server by itself. What a write that fails had taken
    // tells which of the three it failed in.
    const size_t recordBytes = sizeof header + length + kvnet::kSeparatorBytes;
    if (BYTE* record = static_cast<BYTE*>(std::malloc(recordBytes))) {
        std::memcpy(record, header, sizeof header);
        if (length != 0) {
            std::memcpy(record + sizeof header, data, length);
        }
        std::memcpy(record + sizeof header + length, kvnet::kBlockSeparator,
                    kvnet::kSeparatorBytes);
        DWORD written = 0;
        const bool whole =
            WriteFile(writeHandle, record, static_cast<DWORD>(recordBytes), &written, nullptr) &&
            written == recordBytes;
        std::free(record);
        if (whole) {
            return ZQNET_SUCCESS;
        }
        return written < sizeof header            ? ZQNET_ERR_QMEUPD_BLKHEAD_ERR
               : written < sizeof header + length ? ZQNET_ERR_QMEUPD_BLKDATA_ERR
                                                  : ZQNET_ERR_QMEUPD_BLKSEP_ERR;
    }
    if (!WriteWhole(writeHandle, header, sizeof header)) {
        return ZQNET_ERR_QMEUPD_BLKHEAD_ERR;
    }
    if (length != 0 && !WriteWhole(writeHandle, data, length)) {
        return ZQNET_ERR_QMEUPD_BLKDATA_ERR;
    }
    if (!WriteWhole(writeHandle, kvnet::kBlockSeparator, kvnet::kSeparatorBytes)) {
        return ZQNET_ERR_QMEUPD_BLKSEP_ERR;
    }
    return ZQNET_SUCCESS;
}

UINT32 ZQNET_qmeupd_end(const WCHAR* identityPath, HANDLE* readHandle, HANDLE* writeHandle,
                        PROCESS_INFORMATION* process) {
    UINT32 endResult = ZQNET_SUCCESS;
    BYTE endBlock[kvnet::kBlockHeaderBytes];
    kvnet::EncodeBlockHeader(0, 0, endBlock);
    HANDLE write = writeHandle != nullptr ? *writeHandle : INVALID_HANDLE_VALUE;
    if (!WriteWhole(write, endBlock, sizeof endBlock)) {
        endResult = ZQNET_ERR_QMEUPD_BLKHEAD_ERR;
    } else if (!WriteWhole(write, kvnet::kBlockSeparator, kvnet::kSeparatorBytes)) {
        endResult = ZQNET_ERR_QMEUPD_BLKSEP_ERR;
    }
    // Without its end block the server never completes the image.
    UINT32 closeResult = ZQNET_basicnet_close(identityPath, readHandle, writeHandle, process, TRUE);
    return endResult != ZQNET_SUCCESS ? endResult : closeResult;
}
