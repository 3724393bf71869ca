// The volume-name requests of the machine host's socket (kind group 0x0800 of
// the host's wire format): drive letters, drive types, volume names, mount
// points and DOS device names. Fields are little-endian: u32, str (u32 unit
// count, then UTF-16 units). Each answer carries a Windows error number.
#pragma once

#define KV_WS_GROUP_VOLUMES 0x0800u

// DRIVE_STRINGS: no fields.  Answer: str (GetLogicalDriveStringsW's text:
//   "C:\", "D:\" ... each with its terminator, then one more terminator).
#define KV_WS_VOL_DRIVE_STRINGS 0x0801u
// LOGICAL_DRIVES: no fields.  Answer: u32 mask (bit 0 = A:).
#define KV_WS_VOL_LOGICAL_DRIVES 0x0802u
// DRIVE_TYPE: str root.  Answer: u32 DRIVE_* type.
#define KV_WS_VOL_DRIVE_TYPE 0x0803u
// NAME_FOR_MOUNT_POINT: str mount point ("C:\").  Answer: str "\\?\Volume{...}\".
#define KV_WS_VOL_NAME_FOR_MOUNT_POINT 0x0804u
// PATH_NAME: str full path.  Answer: str the root of its volume.
#define KV_WS_VOL_PATH_NAME 0x0805u
// LIST: no fields.  Answer: u32 count, str * count (every volume's name).
#define KV_WS_VOL_LIST 0x0806u
// PATH_NAMES: str volume name.  Answer: u32 count, str * count (its roots).
#define KV_WS_VOL_PATH_NAMES 0x0807u
// DEFINE_DOS_DEVICE: u32 flags, str name, str target.
#define KV_WS_VOL_DEFINE_DOS_DEVICE 0x0808u
// QUERY_DOS_DEVICE: str name.  Answer: str target.
#define KV_WS_VOL_QUERY_DOS_DEVICE 0x0809u
