// Names of the library's result codes, bus types and disk states.
#include <kvDiskProbe.h>

namespace {

// name points to a UTF-16 string literal, so every returned name lives for the whole program and
// must not be freed.
struct CodeName {
    UINT32 code;
    const WCHAR* name;
};

// Stringizes the constant's own name and pastes the u prefix onto it, so each entry pairs a code
// with its spelled-out name.
#define KV_NAME(code) \
    { code, u## #code }

// Codes are matched by value; if two constants share a value, the earlier entry's name is
// returned.
constexpr CodeName kResultNames[] = {
    KV_NAME(ZQPRB_SUCCESS),
    KV_NAME(ZQPRB_ERR_DSKUTL_INVALID_DISKTYPE),
    KV_NAME(ZQPRB_ERR_DSKUTL_INVALID_MAXDISK),
    KV_NAME(ZQPRB_ERR_READPARTITIONTABLE_INVALID_HANDLE),
    KV_NAME(ZQPRB_ERR_READPARTITIONTABLE_READFILE_ERROR),
    KV_NAME(ZQPRB_ERR_READPARTITIONTABLE_IOCTL_GEOMETRY),
    KV_NAME(ZQPRB_ERR_READPARTITIONTABLE_IOCTL_QUERY_STORAGE_ERR),
    KV_NAME(ZQPRB_ERR_COMPARETOC_OPENERR),
    KV_NAME(ZQPRB_ERR_COMPARETOC_DIFFERENT),
    KV_NAME(ZQPRB_ERR_SAVETOC_FILETOC_OPENWERR),
    KV_NAME(ZQPRB_ERR_DRIVELAYOUT_IOCTL_QUERY),
    KV_NAME(ZQPRB_ERR_VOLINF_FN_DISKFREESPACE),
    KV_NAME(ZQPRB_ERR_VOLINF_FN_VOLINFO),
    KV_NAME(ZQPRB_ERR_VOLINF_INVALID_VHANDLE),
    KV_NAME(ZQPRB_ERR_VOLINF_INVALID_VIOCTL),
    KV_NAME(ZQPRB_ERR_VOLINF_INVALID_DHANDLE),
    KV_NAME(ZQPRB_ERR_VOLINF_INVALID_DSEEK),
    KV_NAME(ZQPRB_ERR_VOLINF_INVALID_DREAD),
    KV_NAME(ZQPRB_ERR_GETMAP_INVALID_HANDLE),
    KV_NAME(ZQPRB_ERR_GETMAP_NOMEM),
    KV_NAME(ZQPRB_ERR_GETMAP_MORE_DATA),
    KV_NAME(ZQPRB_ERR_GETMAP_INVALID_MAP),
    KV_NAME(ZQPRB_ERR_GETLCN_INVALID_HANDLE),
    KV_NAME(ZQPRB_ERR_GETLCN_COUNT_INVINPT),
    KV_NAME(ZQPRB_ERR_GETLCN_ERR_NOMEM),
    KV_NAME(ZQPRB_ERR_GETLCN_INVALID_LCN),
    KV_NAME(ZQPRB_ERR_GETLCN_TOO_MANY_LCN),
    KV_NAME(ZQPRB_ERR_PROTCLUST_INVALID_VHANDLE),
    KV_NAME(ZQPRB_ERR_PROTCLUST_INVALID_FHANDLE),
    KV_NAME(ZQPRB_ERR_PROTCLUST_INVALID_FUNC),
    KV_NAME(ZQPRB_ERR_PROTCLUST_INVALID_PARM),
    KV_NAME(ZQPRB_ERR_PROTCLUST_INVALID_FCTL),
    KV_NAME(ZQPRB_ERR_DEFRAG_EXCEED_MAXLCN),
    KV_NAME(ZQPRB_ERR_READBLK_INVALID_ADD),
    KV_NAME(ZQPRB_ERR_READBLK_INVALID_DSEEK),
    KV_NAME(ZQPRB_ERR_READBLK_INVALID_DREAD),
    KV_NAME(ZQPRB_ERR_WRITE_TOCSTRUCT_OPENERR),
    KV_NAME(ZQPRB_ERR_WRITE_TOCSTRUCT_WRERR),
    KV_NAME(ZQPRB_ERR_READ_TOCSTRUCT_OPENERR),
    KV_NAME(ZQPRB_ERR_READ_TOCSTRUCT_RDERR),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG12),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG15),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG25),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG30),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG31),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG32),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG35),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG36),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG40),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG43),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG44),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG45),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG70),
    KV_NAME(ZQPRB_ERR_DEFRAG_MSG71),
};

#undef KV_NAME

// Bus values absent here, such as 14 and 15, have no name and give nullptr.
constexpr CodeName kBusTypeNames[] = {
    {0, u"Unknown"},
    {1, u"SCSI"},
    {2, u"ATAPI"},
    {3, u"ATA"},
    {4, u"Firewire 1394"},
    {5, u"SSA "},
    {6, u"Fibre Channel "},
    {7, u"USB "},
    {8, u"RAID "},
    {9, u"iSCSI "},
    {10, u"SAS "},
    {11, u"SATA "},
    {12, u"Secure Digital "},
    {13, u"MultiMediaCard "},
    {16, u"SATA "},
    {127, u"MaxReserved "},
};

// Disk states 0 through 4; any other value gives nullptr.
constexpr CodeName kDiskStatusNames[] = {
    {0, u"Empty"}, {1, u"MBR"}, {2, u"Dynamic"}, {3, u"GPT"}, {4, u"RAW"},
};

// Linear scan in table order; nullptr when the code is not present.
template <size_t N>
const WCHAR* Lookup(const CodeName (&table)[N], UINT32 code) {
    for (const CodeName& entry : table) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return nullptr;
}

}  // namespace

// Fails the build when a code is added to or removed from the table without this count being
// updated.
static_assert(sizeof(kResultNames) / sizeof(kResultNames[0]) == 54);

// Returns nullptr for a code without an entry, so callers must check before printing.
KV_EXTERN_C KV_EXPORT const WCHAR* ZQPRB_ErrCodeToStr(UINT32 code) {
    return Lookup(kResultNames, code);
}

KV_EXTERN_C KV_EXPORT const WCHAR* ZQPRB_DiskTypeToStr(UINT32 busType) {
    return Lookup(kBusTypeNames, busType);
}

// Same lookup over the disk-state table, with the same nullptr result for an unknown state.
KV_EXTERN_C KV_EXPORT const WCHAR* ZQPRB_DiskStatToStr(UINT32 diskStatus) {
    return Lookup(kDiskStatusNames, diskStatus);
}

// The partition types whose volumes get a shadow copy.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_CheckVSSFSID(UINT32 fsid) {
    // Returns 1 for the listed partition type bytes and 0 for every other value.
    switch (fsid) {
        case 0x01:
        case 0x04:
        case 0x06:
        case 0x07:
        case 0x0B:
        case 0x0C:
        case 0x0E:
            return 1;
        default:
            return 0;
    }
}
