// Tray's single-instance mutex. While it exists a Tray runs, whose prompt
// thread registers with every driver host that comes: a host waits a little
// for that registration before it mounts, so its first question is not lost.
#pragma once

inline constexpr const char kTrayInstanceMutex[] = "{AB7B6267-42A7-448f-B690-B4BB7ECF2693}";
