// The FUSE side: a libfuse3 low-level session whose operations are the
// bridge's. Mounted read-write when the volume takes changes, read-only
// otherwise; file data goes through the kernel's page cache, kept true to
// the disc (every change made through the mount drops what the kernel keeps
// of it) and filled ahead of programs that read in order.
#pragma once

#include <memory>
#include <string>

#include "nt_bridge.h"

namespace ostrel::fuse {

inline constexpr char kFuseSubtype[] = "ostrel-udf";  // mount type "fuse.ostrel-udf"

// Whether this process can mount with FUSE; the reason when not.
bool FuseUsable(std::string* reason);

class CFuseSession {
 public:
  // `source` names the mount's source in the mount table (the drive, "E:").
  CFuseSession(CNtBridge& bridge, const std::string& source);
  ~CFuseSession();
  // `signals`: SIGINT, SIGTERM and SIGHUP call Exit (a process that serves
  // several sessions handles them itself).
  bool Mount(const std::string& mountpoint, std::string* error, bool signals = true);
  // Whether it was mounted read-write (the volume took changes).
  bool Writable() const;
  // Serves requests on several threads until the mount point is unmounted or
  // Exit is called.
  int Loop();
  void Exit();
  // Undoes Mount (nothing when the kernel already let go).
  void Unmount();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::fuse
