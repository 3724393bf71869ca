// Analysis of a defragmenter run: the items under the run's path with their
// fragments, and the directory zone.
#include <string.h>

#include <kvDiskProbe.h>

#include "defrag_context.h"

namespace kvprobe {

namespace {

// Each retrieval-pointer call asks for up to 100 extents.
constexpr DWORD kExtentsPerCall = 100;
constexpr DWORD kPointersHead = 16;
// The reply has a 16-byte head (extent count at offset 0, starting VCN at offset 8), then 16 bytes
// per extent (next VCN, then LCN), so 16 + 100 * 16 = 1,616 bytes.
constexpr DWORD kPointersBytes = kPointersHead + kExtentsPerCall * 16;  // 1,616
// Caps the calls for one item, and so the extents read, at 1,000 * 100 = 100,000.
constexpr UINT32 kMaxExtentCalls = 1000;

// The NTFS system files added as items when the whole volume is analysed.
const char16_t* const kSystemFiles[] = {
    u"$Mft",
    u"$MftMirr",
    u"$LogFile",
    u"$Volume",
    u"$AttrDef",
    u"$Bitmap",
    u"$Boot",
    u"$BadClus",
    u"$Secure",
    u"$quota",
    u"$Upcase",
    u"$Extend",
    u"$BadClust",
    u"$Extended",
    u"$Extend\\$Objld",
    u"$Extend\\$Quota",
    u"$Extend\\$Reparse",
    u"$Extend\\$UsnJrnl",
    u"$Extended\\$Objld",
    u"$Extended\\$Quota",
    u"$Extended\\$Reparse",
    u"$Extended\\$UsnJrnl",
};

// Copies through memcpy so that reply fields at any byte offset can be read without an aligned
// pointer.
UINT64 ReadU64(const BYTE* at) {
    UINT64 value;
    memcpy(&value, at, sizeof value);
    return value;
}

bool EndsWith(const std::u16string& text, char16_t c) {
    return !text.empty() && text.back() == c;
}

// Folds only ASCII a to z to upper case; every other unit is compared exactly.
char16_t Folded(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool SameWithoutCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Folded(a[i]) != Folded(b[i])) {
            return false;
        }
    }
    return true;
}

// Joins the two 32-bit halves into one 64-bit tick count.
UINT64 FileTimeOf(const FILETIME& time) {
    return (static_cast<UINT64>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Opens the item, reads its fragments and inserts it when it has clusters.
void AddItem(DefragContext& context, std::unique_ptr<DefragItem> item) {
    // The item is dropped, and freed with its unique_ptr, when the open fails, the fragment read
    // fails, or no allocated clusters or fragments were found.
    HANDLE handle = OpenItem(context, *item);
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    bool read = ReadFragments(context, handle, *item);
    context.io.Close(handle);
    if (!read || item->clusters == 0 || item->fragments.empty()) {
        return;
    }
    // An item whose path ends in \safeboot.fs is kept but marked unmovable.
    if (WildcardMatch(u"*\\safeboot.fs", item->path.c_str())) {
        item->unmovable = true;
    }
    // Insert gets a raw pointer; the heap object stays owned by context.items after the move, so
    // the pointer remains valid.
    context.Insert(item.get());
    context.items.push_back(std::move(item));
}

// The folder is the mask up to its last backslash: "C:\data\*" gives "C:\data", and an entry
// "a.txt" becomes "C:\data\a.txt". Without a backslash the folder is empty and paths begin with
// "\".
void ScanMask(DefragContext& context, const std::u16string& mask) {
    size_t slash = mask.rfind(u'\\');
    std::u16string folder =
        slash == std::u16string::npos ? std::u16string() : mask.substr(0, slash);
    WIN32_FIND_DATAW data;
    HANDLE find = context.io.FindFirst(mask.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        std::u16string name(data.cFileName);
        // Reparse points are neither added nor descended into.
        if (name == u"." || name == u".." ||
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            continue;
        }
        Throttle(context);
        auto item = std::make_unique<DefragItem>();
        item->path = folder + u"\\" + name;
        item->size = (static_cast<UINT64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        item->directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        item->lastWrite = FileTimeOf(data.ftLastWriteTime);
        // The directory's contents are scanned and added before the directory itself.
        if (item->directory) {
            ScanMask(context, item->path + u"\\*");
        }
        AddItem(context, std::move(item));
    } while (context.io.FindNext(find, &data));
    context.io.FindClose(find);
}

// "C:\" becomes "C:\*". A path that matches nothing gets "\*" unless it already ends in "*". A
// match that is a directory with no backslash, such as "D:", becomes "D:\*". Any other match is
// returned unchanged, so ScanMask finds just that one entry and, for a folder, recurses into it.
std::u16string SearchMask(DefragContext& context) {
    std::u16string mask = context.path;
    if (EndsWith(mask, u'\\')) {
        return mask + u"*";
    }
    WIN32_FIND_DATAW data;
    HANDLE find = context.io.FindFirst(mask.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return EndsWith(mask, u'*') ? mask : mask + u"\\*";
    }
    context.io.FindClose(find);
    DWORD attributes = context.io.FileAttributes(mask.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        mask.find(u'\\') == std::u16string::npos) {
        return mask + u"\\*";
    }
    return mask;
}

}  // namespace

// Directories need GENERIC_READ with backup semantics to be opened as handles; files are opened
// with only FILE_READ_ATTRIBUTES. Full sharing lets items held open elsewhere still be opened.
HANDLE OpenItem(DefragContext& context, const DefragItem& item) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = item.directory ? context.io.Open(item.path.c_str(), GENERIC_READ, share,
                                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS)
                                   : context.io.Open(item.path.c_str(), FILE_READ_ATTRIBUTES, share,
                                                     OPEN_EXISTING, FILE_FLAG_NO_BUFFERING);
    if (handle == INVALID_HANDLE_VALUE) {
        SetDefragError(ZQPRB_ERR_DEFRAG_MSG15);
    }
    return handle;
}

// Each fragment is stored as {LCN, next VCN}. Clusters are counted only for extents with a real
// LCN. For a start VCN of 0 with extents (8, 1000), (12, kNoLcn) and (20, 5000), the count is 8 +
// 8 = 16 clusters and 3 fragments.
bool ReadFragments(DefragContext& context, HANDLE handle, DefragItem& item) {
    item.fragments.clear();
    item.clusters = 0;
    BYTE reply[kPointersBytes];
    UINT64 vcn = 0;
    for (UINT32 calls = 1;; ++calls) {
        if (calls > kMaxExtentCalls) {
            SetDefragError(ZQPRB_ERR_DEFRAG_MSG70);
            return false;
        }
        STARTING_VCN_INPUT_BUFFER input;
        input.StartingVcn.QuadPart = static_cast<LONGLONG>(vcn);
        DWORD returned = 0;
        DWORD error = context.io.Control(handle, FSCTL_GET_RETRIEVAL_POINTERS, &input, sizeof input,
                                         reply, sizeof reply, &returned);
        // With EOF nothing is added, so AddItem then drops the item for having no clusters.
        if (error == ERROR_HANDLE_EOF) {
            return true;
        }
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
            SetDefragError(ZQPRB_ERR_DEFRAG_MSG43);
            return false;
        }
        DWORD count;
        memcpy(&count, reply, sizeof count);
        // The count from the reply is clipped to the extents the returned bytes can hold.
        DWORD room = returned > kPointersHead ? (returned - kPointersHead) / 16 : 0;
        if (count > room) {
            count = room;
        }
        // An extent's length is its next VCN minus the previous one, starting from the reply's
        // starting VCN.
        UINT64 previous = ReadU64(reply + 8);
        for (DWORD i = 0; i < count; ++i) {
            UINT64 next = ReadU64(reply + kPointersHead + i * 16);
            UINT64 lcn = ReadU64(reply + kPointersHead + i * 16 + 8);
            item.fragments.push_back({lcn, next});
            if (lcn != kNoLcn && next > previous) {
                item.clusters += next - previous;
            }
            previous = next;
        }
        if (error == ERROR_SUCCESS) {
            return true;
        }
        if (count == 0 || previous <= vcn) {
            SetDefragError(ZQPRB_ERR_DEFRAG_MSG43);  // a reply that does not advance
            return false;
        }
        // With ERROR_MORE_DATA the next call starts at the last extent's next VCN.
        vcn = previous;
    }
}

void AnalyseVolume(DefragContext& context, const std::u16string& volumeRoot) {
    std::u16string mask = SearchMask(context);
    // Only when the mask is the volume root's "*", compared without ASCII case, are the system
    // files tried first; those that cannot be opened are dropped by AddItem.
    if (SameWithoutCase(mask, volumeRoot + u"\\*")) {
        for (const char16_t* name : kSystemFiles) {
            auto item = std::make_unique<DefragItem>();
            item->path = volumeRoot + u"\\" + name;
            AddItem(context, std::move(item));
        }
    }
    ScanMask(context, mask);
    // The zone end starts at 1% of the volume: 1,000,000 clusters give 10,000. The clusters of
    // every movable directory are added to it.
    UINT64 zoneEnd = context.totalClusters / 100;
    for (const auto& item : context.items) {
        if (item->directory && !item->unmovable) {
            zoneEnd += item->clusters;
        }
    }
    // Each zone starting at or below the running end pushes the end out by its length. Zones are
    // taken in list order, so a later zone can be reached only because earlier ones grew the end.
    for (const ClusterZone& zone : context.zones) {
        if (zoneEnd >= zone.start) {
            zoneEnd += zone.end - zone.start;
        }
    }
    context.directoryZoneEnd = zoneEnd;
}

}  // namespace kvprobe
