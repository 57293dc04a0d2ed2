// State shared by the I/O manager's modules.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_internal.h"
#include "nt/io.h"

struct IoNamespace {
  std::mutex Mu;
  std::map<std::u16string, PDEVICE_OBJECT> Devices;
  std::map<std::u16string, std::u16string> Links;
  std::vector<PDEVICE_OBJECT> FileSystems;
  std::vector<PDEVICE_OBJECT> ShutdownDevices;
  std::map<PFILE_OBJECT, LONG> FileReferences;
};
IoNamespace& IopNamespace();

std::u16string IopString(PCUNICODE_STRING s);
void IopFreeDeviceObject(PDEVICE_OBJECT device);
// Sends IRP_MJ_CLOSE for a file object whose last reference went.
void IopCloseFileObject(PFILE_OBJECT fileObject);
NTSTATUS IopMountVolume(PDEVICE_OBJECT realDevice, BOOLEAN allowRawMount);
// Waits for a request built with an event and returns its final status.
NTSTATUS IopSendSynchronous(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb);
