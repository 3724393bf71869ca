#include "diagnostics_zip.h"

#include <fcntl.h>
#include <unistd.h>

#include <win32/wtext.h>
#include <win32/file.h>
#include <win32/time.h>
#include <wx/datetime.h>
#include <wx/stream.h>
#include <wx/zipstrm.h>

#include <string>
#include <vector>

namespace kvagent {
namespace {

constexpr const char* kFiles[] = {
    "KVAgent.db", "kvagent.log", "kvWinServ.log", "kvTaskApp.log",  "glimr.log",
    "dsk.toc",    "toc.toc",     "kvagent.old",   "kvWinServ.old",  "kvTaskApp.old",
    "glimr.old",  "ScheduleCfg", "PPScheduleCfg", "NextRunPPSched",
};

std::u16string Wide(const wxString& text) {
    return kv::ToUtf16(std::string(text.utf8_str()));
}

// The local path of the folder's archive; empty when it has none.
std::string LocalArchivePath(const wxString& folder) {
    char local[4096];
    if (KvNativePath(Wide(folder + "/" + kDiagnosticsTempName).c_str(), local, sizeof local) != 0) {
        return {};
    }
    return local;
}

// Writes to an open file; the zip writer, finding it not seekable, puts each
// entry's sizes after its data.
class FileOutputStream : public wxOutputStream {
public:
    explicit FileOutputStream(int file) : file_(file) {}

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override {
        if (!KvWriteAll(file_, buffer, size)) {
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
        offset_ += static_cast<wxFileOffset>(size);
        return size;
    }
    wxFileOffset OnSysTell() const override { return offset_; }

private:
    int file_;
    wxFileOffset offset_ = 0;
};

wxDateTime LocalNow() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return wxDateTime(now.wDay, static_cast<wxDateTime::Month>(now.wMonth - 1), now.wYear,
                      now.wHour, now.wMinute, now.wSecond);
}

bool FileExists(const std::u16string& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Copies the file into the open entry; a file that cannot be opened leaves
// the entry empty, and so does a name that is a link or one of several names
// of a file (any account may place those in the data folder). False only when
// the archive could not be written.
bool CopyInto(const std::u16string& path, wxZipOutputStream& zip) {
    char native[4096];
    if (KvNativePath(path.c_str(), native, sizeof native) != 0) {
        return zip.IsOk();
    }
    int in = KvOpenPlainFile(native, O_RDONLY, 0);
    if (in < 0) {
        return zip.IsOk();
    }
    std::vector<char> buffer(64 * 1024);
    ssize_t got = 0;
    while ((got = read(in, buffer.data(), buffer.size())) > 0) {
        if (!zip.Write(buffer.data(), static_cast<size_t>(got)).IsOk()) {
            break;
        }
    }
    close(in);
    return zip.IsOk();
}

}  // namespace

std::span<const char* const> DiagnosticsFiles() {
    return kFiles;
}

wxString DiagnosticsFileName(const DbConfigRow& config) {
    const wxString client = wxString::FromUTF8(kv::ToUtf8(config.client));
    if (!client.empty() && client != "QM") {
        return "Diagnostics_" + client + ".zip";
    }
    return "Diagnostics.zip";
}

bool BuildDiagnosticsZip(const wxString& folder) {
    const std::u16string target = Wide(folder + "/" + kDiagnosticsTempName);
    // Whatever holds the name goes first; a link is removed, never followed.
    DeleteFileW(target.c_str());
    const std::string local = LocalArchivePath(folder);
    const int file =
        local.empty() ? -1 : KvOpenPlainFile(local.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (file < 0) {
        return false;
    }
    bool ok = true;
    {
        FileOutputStream out(file);
        wxZipOutputStream zip(out);
        for (const char* name : kFiles) {
            const std::u16string path = Wide(folder + "/" + name);
            if (!FileExists(path)) {
                continue;
            }
            ok = zip.PutNextEntry(name, LocalNow()) && CopyInto(path, zip);
            if (!ok) {
                break;
            }
        }
        ok = zip.Close() && ok && out.IsOk();
    }
    return ::close(file) == 0 && ok;
}

bool CopyDiagnosticsZip(const wxString& folder, const wxString& destination) {
    const std::string local = LocalArchivePath(folder);
    const int in = local.empty() ? -1 : KvOpenPlainFile(local.c_str(), O_RDONLY, 0);
    if (in < 0) {
        return false;
    }
    HANDLE out = CreateFileW(Wide(destination).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = out != INVALID_HANDLE_VALUE;
    std::vector<char> buffer(64 * 1024);
    ssize_t got = 0;
    while (ok && (got = ::read(in, buffer.data(), buffer.size())) != 0) {
        DWORD written = 0;
        ok = got > 0 &&
             WriteFile(out, buffer.data(), static_cast<DWORD>(got), &written, nullptr) != FALSE &&
             written == static_cast<DWORD>(got);
    }
    ::close(in);
    if (out != INVALID_HANDLE_VALUE) {
        ok = CloseHandle(out) != FALSE && ok;
    }
    return ok;
}

}  // namespace kvagent
