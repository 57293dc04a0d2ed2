// UDF field primitives and checksums of OstrelUDF: entity identifiers,
// character sets, timestamps, descriptor tags and CRCs. A leaf area: it uses
// only the in-memory record types.
#pragma once

#include "udf_nodes.h"

BOOLEAN UdfMatchEntityId(const UCHAR* entityId, PCSTRING identifier);
BOOLEAN UdfMatchUdfEntityId(const UCHAR* entityId, PCSTRING identifier, USHORT lowRevision, USHORT highRevision);
BOOLEAN UdfMatchDomainEntityId(const UCHAR* entityId, PCSTRING identifier, USHORT lowRevision, USHORT highRevision,
                               UCHAR suffixByte26, UCHAR suffixByte27);
BOOLEAN UdfMatchCharspec(const UCHAR* charspec, PCSTRING information, UCHAR type);
void UdfMakeTimestamp(PIRP_CONTEXT context, LARGE_INTEGER ntTime, UCHAR* timestamp);
void UdfTimestampToNt(PIRP_CONTEXT context, const UCHAR* timestamp, PLARGE_INTEGER ntTime);
ULONG UdfRoundToPages(PVCB vcb, ULONG bytes);
void UdfCopyReversed(const UCHAR* source, ULONG length, UCHAR* destination, ULONG destinationSize);
UCHAR UdfTagChecksum(const UCHAR* tag);
void UdfSetTagChecksum(UCHAR* descriptor);
BOOLEAN UdfSetDescriptorCrc(UCHAR* descriptor);
void UdfBuildCrcTable(USHORT polynomial);
USHORT UdfCrc16(const UCHAR* bytes, ULONG count);
USHORT UdfCrc16Unicode(const WCHAR* units, ULONG count);
ULONG UdfLog2(ULONG value);
ULONG UdfSetVolumeSerial(PIRP_CONTEXT context, UCHAR* serialField, const UCHAR* fileSetDescriptor);
// A descriptor tag whole: version, location, identifier, checksum and the CRC
// of the descriptor behind it (at most `bufferLength` bytes).
BOOLEAN UdfCheckDescriptorTag(PIRP_CONTEXT context, const UCHAR* descriptor, USHORT identifier, ULONG bufferLength,
                              ULONG location);
