// wxConfig over the machine's registry, as wxRegConfig is on Windows: the
// settings live under Software\<vendor>\<application> (the vendor part only
// when given); a value is read from HKEY_CURRENT_USER and, when absent there,
// from HKEY_LOCAL_MACHINE; writes and deletions go to HKEY_CURRENT_USER only.
// Numbers are REG_DWORD, texts REG_SZ, binary values REG_BINARY.
//
// The layer's registry has no enumeration of keys and values: GetFirstGroup
// and GetFirstEntry find nothing, the counts are 0 and RenameGroup fails.
#pragma once

#include <wx/confbase.h>

namespace kv::wxwin {

class RegistryConfig : public wxConfigBase {
public:
    RegistryConfig(const wxString& appName = wxEmptyString,
                   const wxString& vendorName = wxEmptyString);

    void SetPath(const wxString& path) override;
    const wxString& GetPath() const override { return path_; }

    bool GetFirstGroup(wxString& name, long& index) const override;
    bool GetNextGroup(wxString& name, long& index) const override;
    bool GetFirstEntry(wxString& name, long& index) const override;
    bool GetNextEntry(wxString& name, long& index) const override;
    size_t GetNumberOfEntries(bool recursive = false) const override;
    size_t GetNumberOfGroups(bool recursive = false) const override;

    bool HasGroup(const wxString& name) const override;
    bool HasEntry(const wxString& name) const override;
    EntryType GetEntryType(const wxString& name) const override;

    bool Flush(bool currentOnly = false) override;
    bool RenameEntry(const wxString& oldName, const wxString& newName) override;
    bool RenameGroup(const wxString& oldName, const wxString& newName) override;
    bool DeleteEntry(const wxString& key, bool deleteGroupIfEmpty = true) override;
    bool DeleteGroup(const wxString& key) override;
    bool DeleteAll() override;

    // The registry key (below the hives) of the current path.
    wxString KeyOfPath() const;

protected:
    bool DoReadString(const wxString& key, wxString* value) const override;
    bool DoReadLong(const wxString& key, long* value) const override;
#if wxUSE_BASE64
    bool DoReadBinary(const wxString& key, wxMemoryBuffer* buf) const override;
    bool DoWriteBinary(const wxString& key, const wxMemoryBuffer& buf) override;
#endif
    bool DoWriteString(const wxString& key, const wxString& value) override;
    bool DoWriteLong(const wxString& key, long value) override;

private:
    wxString root_;  // Software\<vendor>\<application>
    wxString path_;  // "" or "/group/sub", as wxConfig paths go
};

}  // namespace kv::wxwin
