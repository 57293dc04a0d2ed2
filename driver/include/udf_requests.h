// The request modules of OstrelUDF: one per kind of request. Each installs
// its common routine at driver entry.
#pragma once

#include "udf_files.h"

// ---- Create ---------------------------------------------------------------------------------
NTSTATUS UdfDispatchCreate(PIRP_CONTEXT context, PIRP irp);
void UdfInstallCreateRoutines();
