// The driver's global data and its fast-I/O table (filled by the driver's
// entry, requests/driver_entry.cpp).
#include "udf_core.h"

GlobalDataRecord UdfData;
FAST_IO_DISPATCH UdfFastIoDispatch;
