#include "format_run.h"

#include "udf/image.h"

FormatRunResult RunFormatSteps(CFormatEngine& engine, IFormatRunObserver& observer) {
  FormatRunResult result;
  // A reset anywhere in the run may have lost written blocks from the
  // drive's cache and its write parameters with them: the run fails even
  // when the step that met it went on.
  const uint32_t resetsBefore = engine.Drive().ResetsSeen();
  auto step = [&](FormatStep s, DWORD code) {
    if (code == 0 && engine.Drive().ResetsSeen() != resetsBefore) code = kErrDriveWasReset;
    if (code != 0 && result.Code == 0) {
      result.Code = code;
      result.FailedStep = s;
    }
    return code == 0;
  };
  FormatRunState& state = engine.State();
  const FormatOptions& options = engine.Options();

  observer.BeforeStep(FormatStep::Erase);
  if (!step(FormatStep::Erase, engine.PrepareMedia())) return result;
  observer.BeforeStep(FormatStep::Format);
  if (!step(FormatStep::Format, engine.FormatMedia())) return result;
  observer.BeforeStep(FormatStep::Scan);
  if (!step(FormatStep::Scan, engine.ScanAndSetWriteParameters())) return result;

  if (options.RevisionIndex > 0) state.RunFlags |= udf::UDF_FLAG_EXTENDED_FE;
  if (options.Bridge || engine.Variant().BridgeAlways) state.RunFlags |= udf::UDF_FLAG_BRIDGE;
  else state.RunFlags &= ~static_cast<uint32_t>(udf::UDF_FLAG_BRIDGE);

  observer.BeforeStep(FormatStep::CreateFileSystem);
  if (!step(FormatStep::CreateFileSystem, engine.WriteIsoTemplate())) return result;
  if (!step(FormatStep::CreateFileSystem, engine.BuildVolume())) return result;

  engine.UnblockReads();
  observer.BeforeStep(FormatStep::Finalize);
  if (!step(FormatStep::Finalize, engine.FinalizeMedia())) return result;
  observer.BeforeStep(FormatStep::Verify);
  step(FormatStep::Verify, engine.VerifyAfterFormat());
  return result;
}
