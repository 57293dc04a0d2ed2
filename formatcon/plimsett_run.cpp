// Plimsett's run: confirmation, the exclusive session and the format steps,
// one console line per phase.
#include <signal.h>

#include <array>
#include <cstdio>

#include "drive/drive_letter.h"
#include "drive_session.h"
#include "format_run.h"
#include "plimsett.h"
#include "plimsett_strings.h"

namespace plimsett {

namespace {

class CConsoleObserver : public IFormatRunObserver {
 public:
  explicit CConsoleObserver(CConsole& console) : console_(console) {}
  void BeforeStep(FormatStep step) override {
    switch (step) {
      case FormatStep::Erase: console_.Line(kErasing); break;
      case FormatStep::Format: console_.Line(kFormatting); break;
      case FormatStep::CreateFileSystem:
        if (!creating_) console_.Line(kCreating);
        creating_ = true;
        break;
      case FormatStep::Verify: console_.Line(kVerifying); break;
      default: break;
    }
  }

 private:
  CConsole& console_;
  bool creating_ = false;
};

// While the drive is held, Ctrl-C, a hang-up or a termination request is
// refused: the format runs to its end and the session's end steps give the
// drive back (unlocked, unblocked, its cache written). The default handling
// comes back with the session's end.
class CInterruptsRefused {
 public:
  CInterruptsRefused() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &ignore, &saved_[i]);
  }
  ~CInterruptsRefused() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  CInterruptsRefused(const CInterruptsRefused&) = delete;
  CInterruptsRefused& operator=(const CInterruptsRefused&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> saved_{};
};

}  // namespace

void MakeDefaultLabel(PlimsettOptions& options) {
  if (!options.Format.Label.empty()) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[64];
  std::snprintf(text, sizeof(text), options.Format.WriteOnce ? "VAT %d%02d-%02d%02d%02d" : "ST %d%02d-%02d%02d%02d",
                t.wMonth % 100, t.wDay % 100, t.wHour % 100, t.wMinute % 100, t.wSecond % 100);
  options.Format.Label = text;
}

int RunPlimsett(int count, const char* const* args, CConsole& console) {
  if (count < 1) {
    PrintUsage(console);
    return kExitSuccess;
  }
  PlimsettOptions options;
  // An invalid argument ends with 0, as the program has always done.
  if (!ParseFormatArguments(count, args, options, console)) return kExitSuccess;

  CScsiDrv drive;
  if (int refused = AdmitDriveAndMedia(drive, options, console); refused != 0) return refused;
  if (!console.AskYesNo({kWarning, kProceed})) return kExitSuccess;

  MakeDefaultLabel(options);
  console.Line("");
  console.Line(kStart);
  console.Line(std::string(kLabelIs) + options.Format.Label);

  // The prompt may have waited long: another program may have taken the
  // drive since the admission.
  const char letter = CDriveLetter::From(drive.SelectedLetter()).Char();
  const CInterruptsRefused refused;
  CConsoleSession session(drive, letter);
  if (!session.Admit() || !session.Begin()) {
    // A mounted volume this program cannot reach would be formatted from
    // under its file system: that is said in words of its own.
    const CSessionVolume& volume = session.SessionVolume();
    console.Line(volume.OutOfReach() ? VolumeOutOfReachText(volume.OpenError()) : std::string(kAccessDenied));
    return kExitRefused;
  }
  CFormatEngine engine(drive, options.Format, EngineVariant::Console());
  engine.SetVolume(&session.SessionVolume());
  CConsoleObserver observer(console);
  const FormatRunResult result = RunFormatSteps(engine, observer);
  session.End();
  if (result.Ok()) {
    console.Line(kComplete);
    return kExitSuccess;
  }
  if (result.FailedStep == FormatStep::Verify && engine.State().Verify.Kind == VerifyError::kReadFailure) {
    console.Line("Verify sector " + std::to_string(engine.State().Verify.Block) + " fail");
  } else {
    console.Line(kWriteError);
  }
  return kExitFailed;
}

}  // namespace plimsett
