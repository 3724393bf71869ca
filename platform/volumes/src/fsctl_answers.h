// The answers of the file-system control codes in their Windows buffer layouts,
// with the chunking callers rely on: ERROR_MORE_DATA when the output holds only
// part of the answer, ERROR_HANDLE_EOF when a start lies past the end.
#pragma once

#include "file_system.h"

namespace kv::volumes {

DWORD AnswerVolumeBitmap(FileSystem& fs, const void* input, DWORD inputSize, void* output,
                         DWORD outputSize, DWORD* returned);
DWORD AnswerRetrievalPointers(const std::vector<Extent>& extents, const void* input,
                              DWORD inputSize, void* output, DWORD outputSize, DWORD* returned);
DWORD AnswerNtfsVolumeData(FileSystem& fs, void* output, DWORD outputSize, DWORD* returned);

}  // namespace kv::volumes
