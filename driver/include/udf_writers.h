// The metadata writers (requests/writers/): File Entries and their
// allocation descriptors, directory streams, File Identifier Descriptors
// and the volume label, changed in the cache and written back through the
// packet write cache. New files, the write requests, set-information and
// cleanup build on them; the close worker below reaches the File Entry
// write-back through the routine the writers install.
#pragma once

#include "udf_files.h"

// ---- File Entries and allocation descriptors ----------------------------------------------

// ---- File Identifier Descriptors, relinking and the label --------------------------------
