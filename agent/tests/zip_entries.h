// The entries of a zip archive on disk, for the tests that check what the
// agent's diagnostics archive holds.
#pragma once

#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvagent_testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// The archive's entries, name and bytes, in their order.
inline ZipEntries ReadZip(const std::string& path) {
    ZipEntries entries;
    wxFFileInputStream file(path);
    wxZipInputStream zip(file);
    std::unique_ptr<wxZipEntry> entry;
    while (entry.reset(zip.GetNextEntry()), entry != nullptr) {
        std::string bytes;
        char buffer[4096];
        while (zip.Read(buffer, sizeof buffer).LastRead() > 0) {
            bytes.append(buffer, zip.LastRead());
        }
        entries.emplace_back(std::string(entry->GetName().utf8_str()), bytes);
    }
    return entries;
}

}  // namespace kvagent_testing
