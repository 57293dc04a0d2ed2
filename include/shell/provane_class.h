// The class identifier of the shell extension Provane, as its installer
// registers it, and the name its drive handlers are registered under.
#pragma once

inline constexpr char kProvaneClassText[] = "{83F5FE59-3B67-4E8F-9B4A-FB72FF72DA16}";
inline constexpr char kProvaneLibraryName[] = "Provane.so";
inline constexpr char kProvaneHandlerName[] = "Ostrel Disc";
