// wxConfig over the machine's registry (registry_config.h).
#include "wxwin/registry_config.h"

#include <wx/app.h>
#include <wx/arrstr.h>

#include <cstring>

#include "layer.h"

namespace kv::wxwin {

namespace {

// Each code point is written as UTF-16, and points at or above 0x10000 are split into a surrogate
// pair. For example, U+1F600 minus 0x10000 is 0xF600, which gives 0xD800+0x3D = 0xD83D followed by
// 0xDC00+0x200 = 0xDE00.
std::u16string Wide(const wxString& text) {
    std::u16string out;
    for (wxUniChar c : text) {
        uint32_t code = c.GetValue();
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

// A REG_SZ value's bytes: UTF-16 with its terminator.
std::vector<uint8_t> StringBytes(const wxString& text) {
    std::u16string wide = Wide(text);
    // The buffer holds one more unit than the text, zero-filled, so the last two bytes are the
    // terminator; "ab" becomes 6 bytes.
    std::vector<uint8_t> bytes((wide.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(bytes.data(), wide.data(), wide.size() * sizeof(char16_t));
    return bytes;
}

wxString StringOfBytes(const std::vector<uint8_t>& bytes) {
    // An odd trailing byte is dropped: 5 bytes give 2 units.
    std::u16string wide(bytes.size() / sizeof(char16_t), u'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(char16_t));
    // Every trailing NUL is stripped, not only the terminator, so padded values read back as the
    // bare text.
    while (!wide.empty() && wide.back() == u'\0') {
        wide.pop_back();
    }
    wxString out;
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t code = wide[i];
        // A high surrogate is joined with the unit after it into one code point; a high surrogate
        // in the last position is kept as it is.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < wide.size()) {
            code = 0x10000 + ((code - 0xD800) << 10) + (wide[++i] - 0xDC00);
        }
        out += wxUniChar(code);
    }
    return out;
}

// Reads a value as wxRegConfig does: the user's first, then the machine's.
bool ReadEither(const wxString& key, const wxString& name, uint32_t* type,
                std::vector<uint8_t>* data) {
    std::u16string wideKey = Wide(key);
    std::u16string wideName = Wide(name);
    // The `||` short-circuits, so the machine hive is read only when the user's lookup fails, and
    // the user's value hides the machine's.
    return layer::ReadValue(layer::Hive::CurrentUser, wideKey, wideName, type, data) ||
           layer::ReadValue(layer::Hive::LocalMachine, wideKey, wideName, type, data);
}

}  // namespace

// `root_` becomes "Software\Vendor\App", or "Software\App" when the vendor is empty; an empty app
// name falls back to the running wxApp's name.
RegistryConfig::RegistryConfig(const wxString& appName, const wxString& vendorName)
    : wxConfigBase(appName, vendorName, wxEmptyString, wxEmptyString,
                   wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE) {
    wxString application = appName;
    if (application.empty() && wxTheApp != nullptr) {
        application = wxTheApp->GetAppName();
    }
    root_ = "Software";
    if (!vendorName.empty()) {
        root_ << "\\" << vendorName;
    }
    root_ << "\\" << application;
}

// A path starting with the separator is absolute; any other path is appended to the current
// `path_`. wxSplitPath drops empty parts and resolves "..", so with `path_` "/a",
// SetPath("b/../c") gives "/a/c", and the root is stored as an empty string.
void RegistryConfig::SetPath(const wxString& path) {
    wxArrayString parts;
    if (path.empty()) {
        parts.clear();
    } else if (path[0] == wxCONFIG_PATH_SEPARATOR) {
        wxSplitPath(parts, path);
    } else {
        wxSplitPath(parts, path_ + wxCONFIG_PATH_SEPARATOR + path);
    }
    path_.clear();
    for (const wxString& part : parts) {
        path_ << wxCONFIG_PATH_SEPARATOR << part;
    }
}

// With `path_` "/a/b" this gives "Software\Vendor\App\a\b"; an empty `path_` gives `root_` itself.
wxString RegistryConfig::KeyOfPath() const {
    wxString key = root_;
    wxString rest = path_;
    rest.Replace(wxString(wxCONFIG_PATH_SEPARATOR), "\\");
    return key + rest;
}

// The layer's registry cannot list keys or values.
bool RegistryConfig::GetFirstGroup(wxString&, long&) const {
    return false;
}
bool RegistryConfig::GetNextGroup(wxString&, long&) const {
    return false;
}
bool RegistryConfig::GetFirstEntry(wxString&, long&) const {
    return false;
}
bool RegistryConfig::GetNextEntry(wxString&, long&) const {
    return false;
}
size_t RegistryConfig::GetNumberOfEntries(bool) const {
    return 0;
}
size_t RegistryConfig::GetNumberOfGroups(bool) const {
    return 0;
}

bool RegistryConfig::HasGroup(const wxString& name) const {
    // The trailing separator makes the changer enter the group itself rather than split off a
    // name; the group counts as present when its key exists in either hive.
    wxConfigPathChanger changer(this, name + wxCONFIG_PATH_SEPARATOR);
    std::u16string key = Wide(KeyOfPath());
    return layer::KeyExists(layer::Hive::CurrentUser, key) ||
           layer::KeyExists(layer::Hive::LocalMachine, key);
}

bool RegistryConfig::HasEntry(const wxString& name) const {
    // The changer moves to the entry's group and leaves its last component in Name(); it restores
    // the previous path when destroyed.
    wxConfigPathChanger changer(this, name);
    uint32_t type;
    std::vector<uint8_t> data;
    return ReadEither(KeyOfPath(), changer.Name(), &type, &data);
}

wxConfigBase::EntryType RegistryConfig::GetEntryType(const wxString& name) const {
    wxConfigPathChanger changer(this, name);
    uint32_t type;
    std::vector<uint8_t> data;
    if (!ReadEither(KeyOfPath(), changer.Name(), &type, &data)) {
        return Type_Unknown;
    }
    switch (type) {
        case layer::kString:
        case layer::kExpandString:
            return Type_String;
        case layer::kDword:
            return Type_Integer;
        default:
            return Type_Unknown;
    }
}

// Nothing is buffered: every write goes straight to the layer.
bool RegistryConfig::Flush(bool) {
    return true;
}

// The old value is read only from the current user's hive, while the clash check on the new name
// looks in both hives. The new value is written before the old one is deleted, so a failed write
// leaves the old entry in place.
bool RegistryConfig::RenameEntry(const wxString& oldName, const wxString& newName) {
    std::u16string key = Wide(KeyOfPath());
    uint32_t type;
    std::vector<uint8_t> data;
    if (HasEntry(newName) ||
        !layer::ReadValue(layer::Hive::CurrentUser, key, Wide(oldName), &type, &data)) {
        return false;
    }
    return layer::WriteValue(key, Wide(newName), type, data) &&
           layer::DeleteValue(key, Wide(oldName));
}

bool RegistryConfig::RenameGroup(const wxString&, const wxString&) {
    return false;
}

// The flag for deleting an emptied group is ignored.
bool RegistryConfig::DeleteEntry(const wxString& key, bool) {
    wxConfigPathChanger changer(this, key);
    return layer::DeleteValue(Wide(KeyOfPath()), Wide(changer.Name()));
}

bool RegistryConfig::DeleteGroup(const wxString& key) {
    wxConfigPathChanger changer(this, key + wxCONFIG_PATH_SEPARATOR);
    return layer::DeleteKey(Wide(KeyOfPath()));
}

// The whole application root is removed, whatever the current path is.
bool RegistryConfig::DeleteAll() {
    return layer::DeleteKey(Wide(root_));
}

// Both string types are returned as text, and a 4-byte DWORD is returned as unsigned decimal, so
// 0xFFFFFFFF reads as "4294967295". Any other type fails.
bool RegistryConfig::DoReadString(const wxString& key, wxString* value) const {
    wxConfigPathChanger changer(this, key);
    uint32_t type;
    std::vector<uint8_t> data;
    if (!ReadEither(KeyOfPath(), changer.Name(), &type, &data)) {
        return false;
    }
    if (type == layer::kString || type == layer::kExpandString) {
        *value = StringOfBytes(data);
        return true;
    }
    if (type == layer::kDword && data.size() == 4) {
        uint32_t number;
        std::memcpy(&number, data.data(), 4);
        *value = wxString::Format("%lu", static_cast<unsigned long>(number));
        return true;
    }
    return false;
}

// A DWORD is read back as a signed 32-bit value, so a stored 0xFFFFFFFF reads as -1. A string is
// parsed with ToLong, and a parse failure returns false.
bool RegistryConfig::DoReadLong(const wxString& key, long* value) const {
    wxConfigPathChanger changer(this, key);
    uint32_t type;
    std::vector<uint8_t> data;
    if (!ReadEither(KeyOfPath(), changer.Name(), &type, &data)) {
        return false;
    }
    if (type == layer::kDword && data.size() == 4) {
        int32_t number;
        std::memcpy(&number, data.data(), 4);
        *value = number;
        return true;
    }
    if (type == layer::kString || type == layer::kExpandString) {
        return StringOfBytes(data).ToLong(value);
    }
    return false;
}

#if wxUSE_BASE64
// Only binary values are accepted. The buffer is emptied first, so its old contents are replaced,
// not appended to.
bool RegistryConfig::DoReadBinary(const wxString& key, wxMemoryBuffer* buf) const {
    wxConfigPathChanger changer(this, key);
    uint32_t type;
    std::vector<uint8_t> data;
    if (!ReadEither(KeyOfPath(), changer.Name(), &type, &data) || type != layer::kBinary) {
        return false;
    }
    buf->SetDataLen(0);
    buf->AppendData(data.data(), data.size());
    return true;
}

bool RegistryConfig::DoWriteBinary(const wxString& key, const wxMemoryBuffer& buf) {
    wxConfigPathChanger changer(this, key);
    const auto* bytes = static_cast<const uint8_t*>(buf.GetData());
    return layer::WriteValue(Wide(KeyOfPath()), Wide(changer.Name()), layer::kBinary,
                             std::vector<uint8_t>(bytes, bytes + buf.GetDataLen()));
}
#endif

bool RegistryConfig::DoWriteString(const wxString& key, const wxString& value) {
    wxConfigPathChanger changer(this, key);
    // The string is stored as the plain string type, with its UTF-16 terminator included.
    return layer::WriteValue(Wide(KeyOfPath()), Wide(changer.Name()), layer::kString,
                             StringBytes(value));
}

bool RegistryConfig::DoWriteLong(const wxString& key, long value) {
    wxConfigPathChanger changer(this, key);
    // The long is cut to 32 bits: with a 64-bit long, 0x100000001 is stored as 1. The copy keeps
    // the host's byte order.
    auto number = static_cast<uint32_t>(value);
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &number, 4);
    return layer::WriteValue(Wide(KeyOfPath()), Wide(changer.Name()), layer::kDword, data);
}

}  // namespace kv::wxwin
