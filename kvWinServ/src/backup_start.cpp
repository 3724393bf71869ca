// The start of a full backup: rows and table of contents (Start1), the server
// (Start2), change maps and snapshots (Start3), boot records (Start4).
#include "backup_progress.h"
#include "backup_run.h"
#include "block_buffers.h"
#include "database_faults.h"
#include "disk_map.h"
#include "error_names.h"
#include "option_checks.h"
#include "recovered_disk.h"
#include "sector_units.h"
#include "service_globals.h"
#include "service_log.h"
#include "snapshot_set.h"
#include "stop_window.h"
#include "worker_calls.h"

#include <kv/service_codes.h>
#include <kvNetLink.h>
#include <win32/windows.h>
#include <win32/wformat.h>

#include <cstring>
#include <string_view>

namespace kvws {

namespace {

// The table-of-contents file: Start1 writes it to the data folder and Start2 uploads it.
constexpr const WCHAR* kTocFile = u"toc.toc";
// The bytes sent for an "mbrec" entry; other boot-record entries send kBootRecordBytes. On
// 512-byte sectors both are already whole: 32,256 is 63 sectors and 4,096 is 8.
constexpr DWORD kMbrBytes = 0x7E00;
constexpr DWORD kBootRecordBytes = 4096;

// Refuses to start while a cib is active or in progress, keeping the manager state as it is.
// Otherwise it resets the state rows and marks the backup INIT under manager state BSI. It then
// checks the configuration, builds the table of contents, marks the configured disks as selected
// and saves the table as kTocFile.
DWORD Start1(BackupWorker& w) {
    ServiceGlobals& g = Globals();
    ZQSDB_getstate(g.db, &w.state, &w.bsi, &w.cib);
    if (w.cib.state == ZQSDB_STATECIB_ACT || w.cib.state == ZQSDB_STATECIB_INPROG) {
        LogLine(u"tBSI: Start1_Reentry - %s", CibStateName(w.cib.state).c_str());
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_REENTRY, KVWERR_START_BSI_REENTRY,
                      w.state.state);
        return KVWERR_START_BSI_REENTRY;
    }
    // The recovered-disk record is cleared before the rows are reset.
    ResetRecoveredDisk();
    DWORD reset = ZQSDB_resetstate(g.db, 1);
    if (reset != ZQSDB_SUCCESS) {
        LogLine(u"tBSI: Start1_ResetState - %s", StateDbCodeName(reset).c_str());
        LogDatabaseDamage(u"tBSI: Start1_ResetState");
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_INIT, reset, ZQSDB_STATEMAN_NO);
        return reset;
    }
    // Read again because the reset changed the rows. The start time comes from the reset bsi row's
    // last snapshot time.
    ZQSDB_getstate(g.db, &w.state, &w.bsi, &w.cib);
    w.startTime = ZQSDB_FTasSec(nullptr, w.bsi.lastsnap);
    w.bsi.lastsnapsec = w.startTime;
    w.bsi.bsitype = w.protect ? ZQSDB_STATEBSITYPE_PROTECT : ZQSDB_STATEBSITYPE_STATIC;
    SetBsiDbState(w, ZQSDB_STATEBSI_INIT, 0, 0, ZQSDB_STATEMAN_BSI);

    bool optionsWork = true;
    // A failed read and unusable options are handled apart. The first keeps the database's code;
    // the second writes KVWERR_START_BSI_INIT as both codes.
    DWORD code = ReadCheckedConfig(g.db, &w.config, u"tBSI: Start1", &optionsWork);
    if (code != ZQSDB_SUCCESS) {
        LogLine(u"tBSI: Start1_GetConfig - %s", StateDbCodeName(code).c_str());
        LogDatabaseDamage(u"tBSI: Start1_GetConfig");
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_INIT, code, ZQSDB_STATEMAN_NO);
        return code;
    }
    if (!optionsWork) {
        // Refused before anything is asked of the server or the volumes.
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_INIT, KVWERR_START_BSI_INIT,
                      ZQSDB_STATEMAN_NO);
        return KVWERR_START_BSI_INIT;
    }
    LogLine(u"tBSI: Start1_Config: %s@%s Disk: %s", w.config.client, w.config.server,
            w.config.disk);
    LogLine(u"tBSI: Start1_State: %s/%s/%s", ManagerStateName(w.state.state).c_str(),
            BsiStateName(w.bsi.state).c_str(), CibStateName(w.cib.state).c_str());
    // Zeroed before the build, so any field the build leaves unset reads as zero.
    std::memset(&g.toc, 0, sizeof g.toc);
    code = ZQPRB_GenerateTocDataStructure(&g.toc, 1);
    if (code != ZQPRB_SUCCESS) {
        LogLine(u"tBSI: Start1_GetTOCStruct - %s", ProbeCodeName(code).c_str());
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_INIT, code, ZQSDB_STATEMAN_NO);
        return code;
    }
    // Selection follows the configured disk text; later steps use only disks whose Selected is
    // non-zero.
    ZQPRB_MarkTocSelected(&g.toc, w.config.disk);
    code = ZQPRB_GenerateTocFile(DataFile(kTocFile).c_str(), &g.toc, 0);
    if (code != ZQPRB_SUCCESS) {
        LogLine(u"tBSI: Start1_SaveTOC - %s", ProbeCodeName(code).c_str());
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_INIT, code, ZQSDB_STATEMAN_NO);
        return code;
    }
    return 0;
}

// Asks for the server's features, announces the start, then uploads the table-of-contents file
// from the data folder.
DWORD Start2(BackupWorker& w) {
    ServiceGlobals& g = Globals();
    WCHAR features[kPathChars] = {};
    DWORD code = ZQNET_net_getfeat(g.keyPath, w.config.server, features);
    if (code != ZQNET_SUCCESS) {
        LogLine(u"tBSI: Start2_feat - %s", NetCodeName(code).c_str());
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_NETINIT, code, ZQSDB_STATEMAN_NO);
        return code;
    }
    const bool v3 = ZQNET_net_checkfeat(features, u"V3BASE") == ZQNET_SUCCESS;
    // A one-time backup to a server with V3BASE announces "bsion"; a protection backup, or an
    // older server, gets "bsist".
    const WCHAR* word = !w.protect && v3 ? u"bsion" : u"bsist";
    code = LiveCommand(w.config, word);
    if (code != ZQNET_SUCCESS) {
        LogLine(u"tBSI: Start2_bsist - %s", NetCodeName(code).c_str());
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_NETINIT, code, ZQSDB_STATEMAN_NO);
        return code;
    }
    code = ZQNET_mkimg(g.transferKey, w.config.server, w.config.client, w.config.cid, g.dataFolder,
                       kTocFile);
    if (code != ZQNET_SUCCESS) {
        LogLine(u"tBSI: Start2_mkimg_toc - %s", NetCodeName(code).c_str());
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_NETINIT, code, ZQSDB_STATEMAN_NO);
        return code;
    }
    return 0;
}

// For protection, the change maps are set up before the snapshots are made. A map failure is
// flagged to the caller, which then sends no "bsifl".
DWORD Start3(BackupWorker& w, bool* mapSetupFailed) {
    *mapSetupFailed = false;
    if (w.protect) {
        bool unclean = false;
        DWORD code = SetupDiskMap(&unclean, MapSetupMode::kBackup);
        if (code != 0) {
            LogLine(u"tBSI: Start3_SetupDiskMap");
            SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_DISKMAP, code,
                          ZQSDB_STATEMAN_NO);
            *mapSetupFailed = true;
            return code;
        }
    }
    DWORD secondary = 0;
    DWORD code = MakeSnap(&w.prePost, w.protect ? kSnapProtection : kSnapOneTime, &secondary);
    if (code != 0) {
        // If the service's stop ended the snapshot step, the row records a shutdown end rather
        // than a snapshot fault.
        if (StopCutTheSnapshotStep()) {
            // The service's stop ended the snapshot: the backup ends as a stop ends it.
            SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_END_BSI_SHUTDOWN, KVWERR_END_BSI_SHUTDOWN,
                          ZQSDB_STATEMAN_NO);
        } else {
            // The secondary code, when the step gave one, is used as errcode2 in preference to the
            // main code.
            SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_VSSFILTER,
                          secondary != 0 ? secondary : code, ZQSDB_STATEMAN_NO);
        }
        LogLine(u"tBSI: Start3_MakeSnap");
        DWORD released = 0;
        // The snapshots are released in the mode of the backup's kind before the code is returned.
        ReleaseSnap(&released, w.protect ? kReleaseProtectionFailed : kReleaseOneTime);
    }
    return code;
}

bool IsMbrEntry(const TocVolume& volume) {
    std::u16string_view name(volume.Name, KV_TOC_TEXT_UNITS);
    name = name.substr(0, name.find(u'\0'));
    return name.find(u"mbrec") != std::u16string_view::npos;
}

// Sends one boot-record entry of an open drive; 0 or errcode2 after its log line.
DWORD SendBootRecord(BackupWorker& w, HANDLE drive, const TocDisk& disk, const TocVolume& entry,
                     DWORD* errcode2) {
    ServiceGlobals& g = Globals();
    // The check value is computed from the client, name, cid and server, and is sent on the mkimg
    // command line.
    const UINT32 check = ZQNET_hashcalc(w.config.client, entry.Name, w.config.cid, w.config.server);
    WCHAR command[kPathChars];
    KvFormatW(command, kPathChars, u"mkimg %s %s %s %u", w.config.client, entry.Name, w.config.cid,
              check);
    LARGE_INTEGER offset{};
    // The entry's LBA counts the disk's own sectors; SectorByteOffset turns it into a byte offset
    // for the seek.
    offset.QuadPart = static_cast<LONGLONG>(SectorByteOffset(entry.Lba, disk.SectorSize));
    if (!SetFilePointerEx(drive, offset, nullptr, FILE_BEGIN)) {
        LogLine(u"tBSI: Start4_seek - %s %I64u", entry.Name, static_cast<UINT64>(offset.QuadPart));
        *errcode2 = KVWERR_BSI_BR_SEEK;
        return *errcode2;
    }
    // The drive is read in whole sectors; the server keeps the record's own
    // length whatever the disk's sector size.
    const DWORD recordBytes = IsMbrEntry(entry) ? kMbrBytes : kBootRecordBytes;
    const DWORD wanted = static_cast<DWORD>(WholeSectorBytes(recordBytes, disk.SectorSize));
    BYTE* buffer = ReadBuffer();
    std::memset(buffer, 0, wanted);
    DWORD got = 0;
    // A read shorter than wanted fails in the same way as a failed read.
    if (!ReadFile(drive, buffer, wanted, &got, nullptr) || got != wanted) {
        LogLine(u"tBSI: Start4_readbr - %s %u %u", entry.Name, wanted, got);
        *errcode2 = KVWERR_BSI_BR_READ;
        return *errcode2;
    }
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE write = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process{};
    DWORD opened =
        ZQNET_basicnet_open(g.transferKey, w.config.server, command, &read, &write, &process);
    if (opened != ZQNET_SUCCESS) {
        LogLine(u"tBSI: Start4_opennet - %s", NetCodeName(opened).c_str());
        *errcode2 = opened;
        return opened;
    }
    DWORD written = 0;
    const bool wrote =
        WriteFile(write, buffer, recordBytes, &written, nullptr) && written == recordBytes;
    // The session is closed before the write result is checked, so it is closed on both paths. A
    // write failure is reported ahead of a close failure.
    DWORD closed = ZQNET_basicnet_close(g.transferKey, &read, &write, &process, TRUE);
    if (!wrote) {
        LogLine(u"tBSI: Start4_writebr - %s %u %u", entry.Name, recordBytes, written);
        *errcode2 = KVWERR_BSI_BR_WRITE;
        return *errcode2;
    }
    if (closed != ZQNET_SUCCESS) {
        // The server keeps a boot record only when its session ended cleanly.
        LogLine(u"tBSI: Start4_closenet - %s %s", entry.Name, NetCodeName(closed).c_str());
        *errcode2 = closed;
        return closed;
    }
    return 0;
}

// Announces "bsiin", then opens each selected disk's physical drive and sends only its boot-record
// entries. The volumes themselves are sent later, block by block.
DWORD Start4(BackupWorker& w) {
    ServiceGlobals& g = Globals();
    DWORD code = LiveCommand(w.config, u"bsiin");
    if (code != ZQNET_SUCCESS) {
        LogLine(u"tBSI: Start4_bsiin - %s", NetCodeName(code).c_str());
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_NETINIT, code, ZQSDB_STATEMAN_NO);
        return code;
    }
    for (UINT32 d = 0; d < g.toc.DiskCount && d < KV_TOC_MAX_DISKS; ++d) {
        const TocDisk& disk = g.toc.Disks[d];
        if (disk.Selected == 0) {
            continue;
        }
        WCHAR drivePath[64];
        KvFormatW(drivePath, 64, u"\\\\.\\PhysicalDrive%u", disk.WinDiskNo);
        // Opened for reading with read and write sharing, so other users of the disk are not shut
        // out.
        HANDLE drive = CreateFileW(drivePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (drive == INVALID_HANDLE_VALUE) {
            LogLine(u"tBSI: Start4_opendev - %u", disk.WinDiskNo);
            // A drive that cannot be opened ends the start with KVWERR_BSI_BR_OPEN as errcode2.
            SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_NETINIT, KVWERR_BSI_BR_OPEN,
                          ZQSDB_STATEMAN_NO);
            return KVWERR_BSI_BR_OPEN;
        }
        for (UINT32 v = 0; v < disk.VolumeCount && v < KV_TOC_MAX_VOLUMES; ++v) {
            if (!IsBootRecordEntry(disk.Volumes[v])) {
                continue;
            }
            DWORD errcode2 = 0;
            code = SendBootRecord(w, drive, disk, disk.Volumes[v], &errcode2);
            if (code != 0) {
                // The drive is also closed on the failure path, and the errcode2 from
                // SendBootRecord goes into the row.
                CloseHandle(drive);
                SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_START_BSI_NETINIT, errcode2,
                              ZQSDB_STATEMAN_NO);
                return code;
            }
        }
        CloseHandle(drive);
    }
    return 0;
}

}  // namespace

// The four steps run in order, and any failure ends the start. A Start1 failure has asked nothing
// of the server. Start2 and Start3 failures send "bsifl", except after a map setup failure. A
// Start4 failure winds up through EndBsi, which cuts the stream, sends "bsifl" and releases the
// snapshots.
DWORD StartBsi(BackupWorker& w) {
    LogLine(u"tBSI: Start1");
    DWORD code = Start1(w);
    if (code != 0) {
        return code;
    }
    LogLine(u"tBSI: Start2");
    code = Start2(w);
    if (code != 0) {
        DWORD sent = StopNoticeCommand(w.config, u"bsifl");
        if (sent != ZQNET_SUCCESS) {
            LogLine(u"tBSI: Start2_End_bsifl - %s", NetCodeName(sent).c_str());
        }
        return code;
    }
    LogLine(u"tBSI: Start3");
    bool mapSetupFailed = false;
    code = Start3(w, &mapSetupFailed);
    if (code != 0) {
        if (!mapSetupFailed) {
            DWORD sent = StopNoticeCommand(w.config, u"bsifl");
            if (sent != ZQNET_SUCCESS) {
                LogLine(u"tBSI: Start3_End_bsifl - %s", NetCodeName(sent).c_str());
            }
        }
        return code;
    }
    LogLine(u"tBSI: Start4");
    code = Start4(w);
    if (code != 0) {
        // Start4 has already written its error row; EndBsi's code is not returned.
        EndBsi(w, true);
        return code;
    }
    // Only now does the bsi row move to in progress under manager state BSI.
    SetBsiDbState(w, ZQSDB_STATEBSI_INPROG, 0, 0, ZQSDB_STATEMAN_BSI);
    LogLine(u"tBSI: Start OK");
    return 0;
}

// Sums EntrySectors over every entry of the selected disks and logs each running total at the
// progress log level.
UINT64 CountBsiSectors() {
    ServiceGlobals& g = Globals();
    UINT64 total = 0;
    for (UINT32 d = 0; d < g.toc.DiskCount && d < KV_TOC_MAX_DISKS; ++d) {
        const TocDisk& disk = g.toc.Disks[d];
        if (disk.Selected == 0) {
            continue;
        }
        for (UINT32 v = 0; v < disk.VolumeCount && v < KV_TOC_MAX_VOLUMES; ++v) {
            const TocVolume& volume = disk.Volumes[v];
            const UINT64 sectors = EntrySectors(disk, volume, volume.UsedClusters);
            total += sectors;
            // Whole-read volumes log only sectors; snapshot and boot-record entries also log their
            // letter and used clusters.
            if (volume.VssSnap[0] == 0 && !IsBootRecordEntry(volume)) {
                LogDetailLine(kLogProgress, u"tBSI: NsectCount_%u_%u: Cur: %I64u, Tot: %I64u", d, v,
                              sectors, total);
            } else {
                LogDetailLine(kLogProgress,
                              u"tBSI: NsectCount_%u_%u: %c: UsedClust: %u, Cur: %I64u, Tot: %I64u",
                              d, v, volume.DriveLetter != 0 ? volume.DriveLetter : u'-',
                              volume.UsedClusters, sectors, total);
            }
        }
    }
    return total;
}

}  // namespace kvws
