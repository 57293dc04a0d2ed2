// The device controls of the CD-ROM class driver and the records they answer.
#pragma once

#include "nt/scsi.h"

// Each base is the device-type field of CTL_CODE, which puts the device type in the top 16 bits,
// the access at bit 14, the function at bit 2 and the method in the low two bits.
#define IOCTL_CDROM_BASE 0x00000002
#define IOCTL_DISK_BASE 0x00000007
#define IOCTL_DVD_BASE 0x00000033
#define IOCTL_CDROM_GET_LAST_SESSION CTL_CODE(IOCTL_CDROM_BASE, 0x000E, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_CDROM_GET_DRIVE_GEOMETRY CTL_CODE(IOCTL_CDROM_BASE, 0x0013, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_CDROM_DISK_TYPE CTL_CODE(IOCTL_CDROM_BASE, 0x0010, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_CDROM_CHECK_VERIFY CTL_CODE(IOCTL_CDROM_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_CHECK_VERIFY CTL_CODE(IOCTL_DISK_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_GET_DRIVE_GEOMETRY CTL_CODE(IOCTL_DISK_BASE, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DVD_READ_KEY CTL_CODE(IOCTL_DVD_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DVD_SEND_KEY CTL_CODE(IOCTL_DVD_BASE, 0x0402, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DVD_READ_STRUCTURE CTL_CODE(IOCTL_DVD_BASE, 0x0450, METHOD_BUFFERED, FILE_READ_ACCESS)
// The asserts pin each packed value: GET_LAST_SESSION is 0x2 << 16 = 0x20000, plus read access 1
// << 14 = 0x4000, plus 0x0E << 2 = 0x38, plus buffered 0, giving 0x24038.
static_assert(IOCTL_CDROM_GET_LAST_SESSION == 0x24038);
static_assert(IOCTL_CDROM_GET_DRIVE_GEOMETRY == 0x2404C);
static_assert(IOCTL_CDROM_DISK_TYPE == 0x20040);
static_assert(IOCTL_CDROM_CHECK_VERIFY == 0x24800);
// Shares function 0x200 and read access with the CD-ROM form; only the base differs, 0x7 << 16
// instead of 0x2 << 16.
static_assert(IOCTL_DISK_CHECK_VERIFY == 0x74800);
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY == 0x70000);
static_assert(IOCTL_DVD_READ_KEY == 0x335004);
static_assert(IOCTL_DVD_SEND_KEY == 0x335008);
static_assert(IOCTL_DVD_READ_STRUCTURE == 0x335140);

enum MEDIA_TYPE { Unknown = 0, RemovableMedia = 11, FixedMedia = 12 };

struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  ULONG MediaType;
  ULONG TracksPerCylinder;
  ULONG SectorsPerTrack;
  ULONG BytesPerSector;
};
// 24 bytes: the 8-byte cylinder count, then four 4-byte fields with no padding between them.
static_assert(sizeof(DISK_GEOMETRY) == 24);

// The two flags are separate bits, so DiskData can carry both at once (0x3).
#define CDROM_DISK_AUDIO_TRACK 0x1
#define CDROM_DISK_DATA_TRACK 0x2
struct CDROM_DISK_DATA {
  ULONG DiskData;
};

// READ TOC format 1 (session information): the first track of the last
// complete session.
struct TRACK_DATA {
  UCHAR Reserved;
  UCHAR ControlAdr;
  UCHAR TrackNumber;
  UCHAR Reserved1;
  UCHAR Address[4];  // big-endian logical block
};
struct CDROM_TOC_SESSION_DATA {
  UCHAR Length[2];
  UCHAR FirstCompleteSession;
  UCHAR LastCompleteSession;
  TRACK_DATA TrackData[1];
};
// 12 bytes: a 4-byte header (two length bytes and two session numbers), then one 8-byte
// TRACK_DATA.
static_assert(sizeof(CDROM_TOC_SESSION_DATA) == 12);

// IOCTL_DVD_READ_STRUCTURE input; the output is the structure's data as the
// drive returns it (4-byte header first).
struct DVD_READ_STRUCTURE {
  LARGE_INTEGER BlockByteOffset;
  ULONG Format;
  ULONG SessionId;
  UCHAR LayerNumber;
};
