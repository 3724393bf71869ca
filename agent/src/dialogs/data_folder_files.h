// Files of the shared data folder as the dialogs name them: the working
// folder (the agent makes the data folder its current folder at start-up),
// a backslash and the file name. They go through the platform layer, which
// finds names whatever their case.
#pragma once

#include "text_helpers.h"

namespace kvagent {

// The file's path in the libraries' wide buffer; false (and an empty
// buffer) when the working folder is unknown or the path does not fit.
bool DataFolderFile(const WCHAR* name, WideBuffer& path);

// Removes the data folder's file; false when it could not be removed.
bool RemoveDataFolderFile(const WCHAR* name);

}  // namespace kvagent
