/*
 * Runs the disc-format dialog on the interface thread. OnInitDialog fills the writer list, reads
 * the chosen drive's readiness, disc information and profile list, and starts a one-second poll.
 * Each refresh, whether from the poll, a writer change or a drive notice, resets the per-disc
 * defaults. UpdateControls then turns the profile, disc status, drive features and lock state into
 * one enable mask. ApplyMask enables and shows the controls from that mask and publishes it
 * through atomics that other threads read. SetDefaultLabel must come after ApplyMask, because it
 * checks whether the label control ended up enabled.
 */
#include "ostrel_format_dlg.h"

#include <cstdio>

#include "aspi/tarnwick.h"
#include "drive/bd_r_room.h"
#include "drive/drive_letter.h"
#include "drive/drive_lock.h"
#include "drive/error_codes.h"
#include "format_messages.h"
#include "helper_device.h"
#include "mmc/mmc_profiles.h"
#include "mmc_pages.h"
#include "registry_key.h"
#include "writeonce/writeonce_media.h"

namespace {

// OnTimer tells its two timers apart by these ids: kPollTimer drives the disc poll and
// kElapsedTimer the run clock. Both fire every kTimerIntervalMs.
constexpr UINT_PTR kPollTimer = 0;
constexpr UINT_PTR kElapsedTimer = 2;
constexpr UINT kTimerIntervalMs = 1000;
// DoDataExchange rejects a label longer than this many characters.
constexpr UINT kLabelChars = 30;
// Write-once discs need this much room for a volume (the refresh's test).
constexpr uint32_t kMinimumFreeBlocks = 4096;
// The start-up's test of the last track.
constexpr uint32_t kMinimumLastTrackBlocks = 0x10000;
// Below this many blocks a CD-RW counts as a small disc.
constexpr uint32_t kSmallCdRwBlocks = 0x20000;

// A code counts as no medium only when bits 16 to 19 hold 2 and its additional sense code is
// kAscNoMedium. RefreshDisc still reads the disc after any other failing readiness code.
bool NoMedium(DWORD code) { return ((code >> 16) & 0x0F) == 2 && AdditionalSenseCode(code) == kAscNoMedium; }

// Blocks a track has room for: its size when it is blank, else its free blocks.
uint32_t TrackRoom(const TrackInfo& track) { return track.Blank() ? track.TrackSize() : track.FreeBlocks(); }

}  // namespace

// The year is left out, so only month, day, hour, minute and second appear. For example, March 7
// at 09:05:01 gives "VAT 307-090501" for a write-once volume.
std::string DefaultLabel(bool writeOnce, bool pseudoOverwrite, const SYSTEMTIME& t) {
  const char* format = writeOnce ? "VAT %d%02d-%02d%02d%02d"
                                 : pseudoOverwrite ? "POW %d%02d-%02d%02d%02d" : "ST %d%02d-%02d%02d%02d";
  char text[64];
  // snprintf truncates into the 64-byte buffer, and the longest possible result fits in it well.
  std::snprintf(text, sizeof text, format, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return text;
}

BEGIN_MESSAGE_MAP(COstrelFormatDlg, CDriveNoticeDialog)
  ON_WM_PAINT()
  ON_WM_QUERYDRAGICON()
  ON_WM_TIMER()
  ON_CBN_SELCHANGE(IDC_WRITER_LIST, &COstrelFormatDlg::RefreshDisc)
  ON_BN_CLICKED(IDC_BEGIN, &COstrelFormatDlg::OnBegin)
  ON_BN_CLICKED(IDC_UDF150, &COstrelFormatDlg::OnUdfRevision)
  ON_BN_CLICKED(IDC_UDF200, &COstrelFormatDlg::OnUdfRevision)
  ON_BN_CLICKED(IDC_UDF250, &COstrelFormatDlg::OnUdfRevision)
  ON_BN_CLICKED(IDC_UDF260, &COstrelFormatDlg::OnUdfRevision)
  ON_MESSAGE(WM_APP + 1, &COstrelFormatDlg::OnFormatDone)
END_MESSAGE_MAP()

COstrelFormatDlg::COstrelFormatDlg(std::string arguments, CWnd* parent)
    : CDriveNoticeDialog(IDD_FORMAT_DISC, parent), m_arguments(std::move(arguments)) {
  // These defaults hold until DoDataExchange and the per-disc logic overwrite them. FullFormat and
  // Label are taken from the dialog members in CurrentOptions.
  m_options.RevisionIndex = 0;
  m_options.FullFormat = false;
  m_options.MountRainier = true;
  m_options.WriteOnce = false;
  m_options.Verify = true;
  m_options.Bridge = true;
  m_options.FullMirror = false;
  m_options.LayerJump = true;
  m_options.PseudoOverwrite = false;
  const std::string folder = ReadInstallFolder();
  if (!folder.empty())
    m_templatePath = folder + (folder.back() == '/' || folder.back() == '\\' ? "" : "/") + "iso1";
  m_icon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : nullptr;
}

COstrelFormatDlg::~COstrelFormatDlg() {
  // The worker is joined before the progress callback is cleared, so no run is still active when
  // the drive loses its callback.
  if (m_worker.joinable()) m_worker.join();
  m_drive.Callback = nullptr;
}

FormatOptions COstrelFormatDlg::CurrentOptions() {
  // Starts from m_options, which holds RevisionIndex, WriteOnce, PseudoOverwrite and Bridge. It
  // then overlays the int check and radio fields and the label, as the last data exchange left
  // them.
  FormatOptions o = m_options;
  o.FullFormat = m_fullFormat != 0;
  o.MountRainier = m_mountRainier != 0;
  o.Verify = m_verify != 0;
  o.FullMirror = m_fullMirror != 0;
  o.LayerJump = m_layerJump != 0;
  o.Label = m_label.GetString();
  return o;
}

void COstrelFormatDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_WRITER_LIST, m_writerList);
  DDX_Control(dx, IDC_PROGRESS, m_progressBar);
  DDX_Radio(dx, IDC_UDF150, m_options.RevisionIndex);
  DDX_Radio(dx, IDC_QUICK, m_fullFormat);
  DDX_Check(dx, IDC_MRW, m_mountRainier);
  DDX_Check(dx, IDC_LAYER_JUMP, m_layerJump);
  DDX_Check(dx, IDC_VERIFY, m_verify);
  DDX_Check(dx, IDC_FULL_MIRROR, m_fullMirror);
  DDX_Text(dx, IDC_LABEL, m_label);
  DDV_MaxChars(dx, m_label, kLabelChars);
  DDX_Text(dx, IDC_ELAPSED, m_elapsedText);
  // A radio group with no button checked reads as -1.
  if (m_options.RevisionIndex < 0 || m_options.RevisionIndex > 3) m_options.RevisionIndex = 0;
  // A cleared quick/full group reads as -1. It is treated as quick.
  if (m_fullFormat < 0) m_fullFormat = 0;
}

BOOL COstrelFormatDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetIcon(m_icon, TRUE);
  SetIcon(m_icon, FALSE);
  m_writerList.ResetContent();
  m_progressBar.SetRange(0, 100);
  // The progress helper asks the drive whether a long-running command is still pending. This tells
  // it whether to keep estimating progress.
  m_progress = std::make_unique<CDialogProgress>(
      m_progressBar.m_hWnd, [this] { return m_drive.LastLongOpcode() != CScsiDrv::kNoLongOpcode; });
  m_drive.InitAspi();
  // The static callback gets this dialog back through CallbackUser.
  m_drive.Callback = &COstrelFormatDlg::OnDriveProgress;
  m_drive.CallbackUser = reinterpret_cast<ULONG_PTR>(this);

  // The full-mirror check takes the place of the Mount Rainier check.
  if (CWnd* mrw = GetDlgItem(IDC_MRW); mrw != nullptr)
    if (CWnd* mirror = GetDlgItem(IDC_FULL_MIRROR); mirror != nullptr) {
      RECT r;
      mrw->GetWindowRect(&r);
      ScreenToClient(&r);
      mirror->MoveWindow(&r);
    }

  // With no writer the dialog shows only Close and never sets the poll timer. This is the early
  // return.
  if (FillDriveList() == 0) {
    UpdateControls();
    UpdateData(FALSE);
    return TRUE;
  }
  const DWORD ready = m_drive.TestUnitReady();
  m_lastReady = ready == 0;
  // If any of the three reads fails, m_profile stays 0, so UpdateControls offers only Close.
  if (ready != 0 || m_drive.ReadDiscInfo(m_disc) != 0 || m_drive.GetProfileList(m_profiles) != 0) {
    UpdateControls();
  } else {
    m_profile = m_profiles.CurrentProfile();
    // This may lower the profile to a read-only one. The lowered profile no longer equals the
    // list's current profile, so UpdateControls disables everything.
    CheckRoomOnInit();
    if (m_profile == mmc::kProfileCdRw && m_disc.DiscStatus() != kDiscStatusEmpty) m_fullFormat = 1;
    // An empty BD-R in SRM gets revision index 3; every other writable BD gets 2.
    if (mmc::IsBdWritableProfile(m_profile)) m_options.RevisionIndex = m_profile == mmc::kProfileBdRSrm && m_disc.DiscStatus() == kDiscStatusEmpty ? 3 : 2;
    UpdateControls();
    SetDefaultLabel();
  }
  UpdateData(FALSE);
  SetTimer(kPollTimer, kTimerIntervalMs, nullptr);
  return TRUE;
}

int COstrelFormatDlg::FillDriveList() {
  // Goes through m_writers by index. The first writer whose letter matches the requested one wins.
  // With no match or no request, the first writer is chosen: for example, "z" selects index 0.
  const char wanted = RequestedDriveLetter(m_arguments);
  m_writers.clear();
  m_writerList.ResetContent();
  m_selected = -1;
  // Returns 0 when enumeration fails or finds no writer. The list is then empty and m_selected is
  // -1, so SelectedLetter returns 0.
  if (m_drive.EnumerateWriters(m_writers) == 0 || m_writers.empty()) return 0;
  int choice = -1;
  for (size_t i = 0; i < m_writers.size(); ++i) {
    CString line;
    line.Format("%c: %s", m_writers[i].Letter, m_writers[i].Name.c_str());
    m_writerList.AddString(line);
    if (choice < 0 && wanted != 0 && SameDrive(m_writers[i].Letter, wanted)) choice = static_cast<int>(i);
  }
  if (choice < 0) choice = 0;
  m_writerList.SetCurSel(choice);
  m_selected = choice;
  m_drive.SelectDevice(static_cast<uint8_t>(SelectedLetter()));
  return static_cast<int>(m_writers.size());
}

char COstrelFormatDlg::SelectedLetter() const {
  // Returns 0 for no valid selection. Callers treat 0 as "no writer".
  if (m_selected < 0 || static_cast<size_t>(m_selected) >= m_writers.size()) return 0;
  return m_writers[static_cast<size_t>(m_selected)].Letter;
}

void COstrelFormatDlg::CheckRoomOnInit() {
  // Only incomplete discs of write-once profiles are checked. Here only the last track of the last
  // session is read.
  if (!IsWriteOnceProfile(m_profile) || m_disc.DiscStatus() != kDiscStatusIncomplete) return;
  TrackInfo last;
  uint32_t room = 0;
  if (m_drive.ReadTrackInfo(m_disc.LastTrackInLastSession(), last) != 0) {
    // A failed track read marks the disc as CD-ROM whatever its family. UpdateControls then
    // reaches its default case and offers only Close.
    m_profile = mmc::kProfileCdRom;
    return;
  }
  room = TrackRoom(last);
  // For example, 0x8000 free blocks is below 0x10000, so a CD-R becomes CD-ROM and a DVD±R becomes
  // DVD-ROM. Other profiles keep their value.
  if (room >= kMinimumLastTrackBlocks) return;
  if (m_profile == mmc::kProfileCdR) m_profile = mmc::kProfileCdRom;
  else if (m_profile == mmc::kProfileDvdR || m_profile == mmc::kProfileDvdRDlSequential || m_profile == mmc::kProfileDvdRDlLayerJump || m_profile == mmc::kProfileDvdPlusR) m_profile = mmc::kProfileDvdRom;
}

void COstrelFormatDlg::CheckRoomOnRefresh() {
  if (!IsWriteOnceProfile(m_profile) || m_disc.DiscStatus() != kDiscStatusIncomplete) return;
  // Unlike the start-up test, this sums the room of every track in the last session against the
  // smaller kMinimumFreeBlocks. Tracks with 3000 and 1000 free blocks give 4000, which is below
  // 4096, so the disc is lowered.
  const uint16_t first = m_disc.FirstTrackInLastSession(), last = m_disc.LastTrackInLastSession();
  uint64_t room = 0;
  // A session with no first track, or with first after last, counts as unreadable and is lowered
  // too.
  bool readable = first != 0 && first <= last;
  for (uint32_t n = first; readable && n <= last; ++n) {
    TrackInfo track;
    if (m_drive.ReadTrackInfo(n, track) != 0) readable = false;
    else room += TrackRoom(track);
  }
  if (readable && room >= kMinimumFreeBlocks) return;
  // Here every profile other than CD-R becomes DVD-ROM, which is only a value that is not current.
  m_profile = m_profile == mmc::kProfileCdR ? mmc::kProfileCdRom : mmc::kProfileDvdRom;
}

void COstrelFormatDlg::RefreshDisc() {
  // The user's current edits are read in first. The defaults below then overwrite only what they
  // reset.
  UpdateData(TRUE);
  const int selection = m_writerList.GetCurSel();
  if (selection < 0 || static_cast<size_t>(selection) >= m_writers.size()) return;
  m_selected = selection;
  m_drive.SelectDevice(static_cast<uint8_t>(SelectedLetter()));
  // Profile, profile list and disc information are cleared first. With no medium, or with reads
  // that fail, the profile stays 0 and the mask falls back to Close.
  m_profile = 0;
  m_profiles.Clear();
  m_disc = DiscInfo();

  const DWORD ready = m_drive.TestUnitReady();
  m_lastReady = ready == 0;
  if (!NoMedium(ready)) {
    // The return codes are ignored. The profile is whatever the profile list yields after these
    // reads.
    m_drive.ReadDiscInfo(m_disc);
    m_drive.GetProfileList(m_profiles);
    m_profile = m_profiles.CurrentProfile();
    CheckRoomOnRefresh();
  }

  // Defaults for the disc. Every option a disc may set is set back here, the
  // write-once one too: a rewritable disc that follows a write-once disc in
  // the same dialog must not be given a virtual allocation table.
  if (m_profile == mmc::kProfileCdRw && m_disc.DiscStatus() != kDiscStatusEmpty) m_fullFormat = 1;
  // DVD-RAM always starts on quick format.
  if (m_profile == mmc::kProfileDvdRam) m_fullFormat = 0;
  if (mmc::IsBdWritableProfile(m_profile))
    m_options.RevisionIndex = m_profile == mmc::kProfileBdRSrm && m_disc.DiscStatus() == kDiscStatusEmpty ? 3 : 2;
  m_layerJump = 1;
  m_fullMirror = 0;
  m_options.PseudoOverwrite = false;
  m_options.WriteOnce = false;
  m_mountRainier = 1;
  m_options.Bridge = true;
  m_verify = 1;
  // Only profiles that measure the disc set m_smallDisc again in UpdateControls. For the others it
  // stays false.
  m_smallDisc = false;
  if (m_profile != 0) m_label.Empty();

  UpdateControls();
  SetDefaultLabel();
  UpdateData(FALSE);
}

// Clears the check and radio members and PseudoOverwrite. It leaves RevisionIndex, WriteOnce and
// the label alone.
void COstrelFormatDlg::AllOptionsOff() {
  m_layerJump = 0;
  m_fullMirror = 0;
  m_options.PseudoOverwrite = false;
  m_verify = 0;
  m_options.Bridge = false;
  m_mountRainier = 0;
  m_fullFormat = 0;
}

bool COstrelFormatDlg::SmallDiscByCapacities() {
  std::vector<FormatCapacityDescriptor> packets;
  CapacityListHead head;
  // A failed or empty capacity read counts the disc as small.
  if (!m_drive.GetFormatDescriptorsEx(packets, 0x10, head) || packets.empty()) return true;
  // The larger of the header count and the first descriptor count decides. For example, 20000
  // blocks is below 0x20000 (131072), so the disc is small.
  const uint32_t larger = std::max(head.BlockCount(), packets.front().BlockCount());
  return larger < kSmallCdRwBlocks;
}

bool COstrelFormatDlg::SmallDiscByPhysicalFormat(bool bd) {
  uint8_t data[8] = {};
  // A failed read counts the disc as not small, which is the opposite default to
  // SmallDiscByCapacities.
  if (m_drive.ReadPhysicalFormat(data, sizeof data, bd) != 0) return false;
  // Disc size (byte 1 of the descriptor, high nibble): 1 is an 80 mm disc.
  return (data[5] >> 4) == 1;
}

// BD-R (SRM, or RRM while empty): the enable mask by the room on the disc and
// the drive's pseudo-overwrite and format features.
uint32_t COstrelFormatDlg::BdRecordableMask() {
  uint32_t enable = mask::kBasic | mask::kMirrorShown;
  const bool powCurrent = m_drive.IsFeatureCurrent(mmc::kFeatureBdRPseudoOverwrite);
  // For a used disc, free blocks are summed over every track from 1 to the last one, across all
  // sessions. Any unreadable track closes everything.
  if (m_disc.DiscStatus() != kDiscStatusEmpty) {
    uint64_t free = 0;
    const uint16_t last = m_disc.LastTrackInLastSession();
    for (uint32_t n = 1; n <= last; ++n) {
      TrackInfo track;
      if (m_drive.ReadTrackInfo(n, track) != 0) {
        AllOptionsOff();
        return mask::kClose;
      }
      free += track.FreeBlocks();
    }
    bool tooSmall;
    if (powCurrent) {
      enable &= ~(mask::kUdf150 | mask::kUdf200 | mask::kUdf250);
      enable |= mask::kUdf260 | mask::kMirrorShown;
      m_options.WriteOnce = false;
      m_options.RevisionIndex = 3;
      // The room test picks its threshold by whether pseudo-overwrite is current. The dialog tests
      // show that 0x8000 free blocks passes without it and 0x7FFF fails.
      tooSmall = free < kBdRPowMinimumFree;
    } else {
      enable &= ~(mask::kUdf260 | mask::kMirrorShown);
      if (m_options.RevisionIndex == 3) m_options.RevisionIndex = 2;
      tooSmall = free < kBdRMinimumFree;
    }
    if (tooSmall) {
      AllOptionsOff();
      return mask::kClose;
    }
  } else {
    FeatureResponse20 formattable;
    // An empty disc needs the drive to offer BD formats at all. Otherwise only Close is offered.
    const bool bdFormats = m_drive.OffersBdFormats(formattable);
    if (!bdFormats) {
      AllOptionsOff();
      return mask::kClose;
    }
    if (!powCurrent) {
      enable = mask::kBasic & ~mask::kUdf260;
      if (m_options.RevisionIndex == 3) m_options.RevisionIndex = 2;
    } else {
      enable = mask::kBasic | mask::kMirrorShown;
      m_options.WriteOnce = false;
    }
  }
  // The revision chooses the volume kind: below 3 gives a write-once volume, and 3 gives
  // pseudo-overwrite. Both non-pseudo-overwrite branches have already lowered index 3 to 2, so
  // PseudoOverwrite can end up set only while that feature is current.
  if (m_options.RevisionIndex < 3) {
    m_options.WriteOnce = true;
    m_options.PseudoOverwrite = false;
  } else {
    m_options.WriteOnce = false;
    m_options.PseudoOverwrite = true;
  }
  return enable;
}

void COstrelFormatDlg::UpdateControls() {
  const char letter = SelectedLetter();
  // Both feature queries depend on a selected writer. Without one, the MRW and layer-jump bits are
  // removed below.
  const bool mrwFeature = letter != 0 && m_drive.HasFeature(0x28);
  const bool layerJumpFeature = letter != 0 && m_drive.HasFeature(0x33);
  const bool empty = m_disc.DiscStatus() == kDiscStatusEmpty;
  uint32_t enable = mask::kClose;

  switch (m_profile) {
    case mmc::kProfileCdR:  // CD-R
    case mmc::kProfileDvdR:  // DVD-R
    case mmc::kProfileDvdPlusR:  // DVD+R
    case mmc::kProfileDdcdR:
    case mmc::kProfileDvdPlusRDl:  // DVD+R DL
      m_options.WriteOnce = true;
      m_mountRainier = 0;
      m_layerJump = 0;
      m_fullFormat = 0;
      // A write-once disc is offered kBasic only while empty. kBasic works out to 0x9FAD, and used
      // discs get Close alone.
      enable = empty ? mask::kBasic : mask::kClose;
      break;
    case mmc::kProfileCdRw:  // CD-RW
      m_options.WriteOnce = false;
      m_layerJump = 0;
      m_smallDisc = SmallDiscByCapacities();
      // This works out to 0x9FAD | 0x2 | 0x10 | 0x40 | 0x2000 = 0xBFFF. A drive without the MRW
      // feature then loses 0x40, giving 0xBFBF.
      enable = mask::kBasic | mask::kFull | mask::kSpare10 | mask::kMountRainier | mask::kMirrorShown;
      break;
    case mmc::kProfileDvdRam:  // DVD-RAM
      m_options.WriteOnce = false;
      m_mountRainier = 0;
      m_fullFormat = 0;
      m_layerJump = 0;
      m_fullMirror = 0;
      m_smallDisc = SmallDiscByPhysicalFormat(false);
      enable = mask::kBasic | mask::kFull | mask::kMirrorShown;
      // A DVD-RAM with its persistent write protect set is offered nothing.
      if (m_drive.IsDvdRamPwpSet()) {
        AllOptionsOff();
        enable = mask::kClose;
      }
      break;
    case mmc::kProfileDvdRwRestrictedOverwrite:
    case mmc::kProfileDvdRwSequential:  // DVD-RW
      m_options.WriteOnce = false;
      m_mountRainier = 0;
      m_layerJump = 0;
      m_smallDisc = SmallDiscByPhysicalFormat(false);
      enable = mask::kBasic | mask::kFull | mask::kSpare10;
      break;
    case mmc::kProfileDvdRDlSequential:  // DVD-R DL sequential
      m_layerJump = 1;
      m_options.WriteOnce = true;
      m_mountRainier = 0;
      enable = empty ? mask::kBasic | mask::kSpare10 | mask::kLayerJump : mask::kClose;
      break;
    case mmc::kProfileDvdRDlLayerJump: {  // DVD-R DL layer jump
      m_options.WriteOnce = true;
      m_mountRainier = 0;
      if (empty) {
        enable = mask::kBasic | mask::kSpare10 | mask::kLayerJump;
      } else if (m_disc.DiscStatus() == kDiscStatusComplete) {
        enable = mask::kClose;
      } else {
        TrackInfo last;
        // If the track read fails or both top bits of byte 5 are clear, the disc is formatted
        // without layer jump.
        if (m_drive.ReadTrackInfo(m_disc.LastTrackInLastSession(), last) != 0 || (last.Data[5] & 0xC0) == 0) {
          m_layerJump = 0;
          enable = mask::kBasic | mask::kSpare10;
        } else if (layerJumpFeature && LayerJumpAppendFits()) {
          m_layerJump = 1;
          enable = mask::kBasic | mask::kSpare10;
        } else {
          // No layer-jump drive, or no room for a volume behind the one
          // there (the track a format reserves would be too small).
          enable = mask::kClose;
        }
      }
      break;
    }
    case mmc::kProfileDvdPlusRw:
    case mmc::kProfileDvdPlusRwDl:  // DVD+RW
      m_options.WriteOnce = false;
      m_fullFormat = 0;
      m_layerJump = 0;
      m_smallDisc = SmallDiscByPhysicalFormat(false);
      // Background format status 0 forces full format and removes quick, giving 0x9FAE in the
      // dialog tests. Status 3 offers both. Any other status offers quick only.
      switch (m_disc.BackgroundFormatStatus()) {
        case 0:
          m_fullFormat = 1;
          enable = (mask::kBasic & ~mask::kQuick) | mask::kFull;
          break;
        case 3:
          enable = mask::kBasic | mask::kFull;
          break;
        default:
          m_fullFormat = 0;
          enable = mask::kBasic;
          break;
      }
      break;
    case mmc::kProfileBdRSrm:
    case mmc::kProfileBdRRrm:  // BD-R
      // RRM discs are accepted only while empty. An empty RRM disc goes on through
      // BdRecordableMask like SRM.
      if (m_profile == mmc::kProfileBdRRrm && !empty) {
        AllOptionsOff();
        enable = mask::kClose;
        break;
      }
      m_layerJump = 0;
      m_mountRainier = 0;
      m_fullFormat = 0;
      m_options.WriteOnce = true;
      m_smallDisc = SmallDiscByPhysicalFormat(true);
      enable = BdRecordableMask();
      break;
    case mmc::kProfileBdRe: {  // BD-RE
      m_options.WriteOnce = false;
      m_layerJump = 0;
      m_mountRainier = 0;
      m_fullFormat = 0;
      m_smallDisc = SmallDiscByPhysicalFormat(true);
      FeatureResponse20 formattable;
      const bool bdFormats = m_drive.OffersBdFormats(formattable);
      if (!bdFormats) {
        AllOptionsOff();
        enable = mask::kClose;
      } else if ((formattable.FirstFeatureByte() & kFormattableQuickCertification) != 0) {
        enable = mask::kBasic | mask::kFull | mask::kMirrorShown;
      } else {
        m_fullFormat = 0;
        enable = mask::kBasic | mask::kMirrorShown;
      }
      break;
    }
    default:
      AllOptionsOff();
      enable = mask::kClose;
      break;
  }

  // With no profile, or a drive lacking the feature, the option is forced off as well as hidden.
  // This keeps a stale check out of CurrentOptions.
  if (m_profile == 0 || !mrwFeature) {
    m_mountRainier = 0;
    enable &= ~mask::kMountRainier;
  }
  if (m_profile == 0 || !layerJumpFeature) {
    m_layerJump = 0;
    enable &= ~mask::kLayerJump;
  }
  // The profile byte of the list header is the current one; a profile the
  // room test changed is no longer it.
  const bool current = m_profile != 0 && m_profile == m_profiles.CurrentProfile() && m_profiles.WritableCurrent();
  // The drive's own run is not counted as another program holding the drive.
  const bool taken = letter != 0 && !m_formatRunning.load() && !IsDriveFree(letter);
  // OnTimer compares this with the drive's actual free state to notice a change that comes without
  // a notice.
  m_shownTaken = taken;
  if (!current || letter == 0 || taken) {
    AllOptionsOff();
    enable = mask::kClose;
  }
  // The information line says why everything is off while another program
  // holds the drive.
  if (CWnd* w = GetDlgItem(IDC_INFORMATION)) w->SetWindowText(taken ? LoadText(IDS_DRIVE_IN_USE).c_str() : "");
  ApplyMask(enable);
}

void COstrelFormatDlg::ApplyMask(uint32_t enable) {
  // The atomics let tests and other threads read the last state shown without touching the
  // controls.
  m_mask.store(enable);
  m_profileShown.store(m_profile);
  m_smallDiscShown.store(m_smallDisc);
  struct Bit {
    int Id;
    uint32_t Mask;
  } const bits[] = {
      {IDC_QUICK, mask::kQuick},        {IDC_FULL, mask::kFull},         {IDC_UDF150, mask::kUdf150},
      {IDC_UDF200, mask::kUdf200},      {IDC_UDF250, mask::kUdf250},     {IDC_UDF260, mask::kUdf260},
      {IDC_MRW, mask::kMountRainier},   {IDC_LAYER_JUMP, mask::kLayerJump}, {IDC_VERIFY, mask::kVerify},
      {IDC_LABEL, mask::kLabel},        {IDC_LABEL_PROMPT, mask::kLabel}, {IDC_BEGIN, mask::kBegin},
      {IDCANCEL, mask::kClose},         {IDC_FULL_MIRROR, mask::kMirrorEnabled},
  };
  for (const Bit& b : bits)
    if (CWnd* w = GetDlgItem(b.Id)) w->EnableWindow((enable & b.Mask) != 0);

  const bool mrwShown = (enable & mask::kMountRainier) != 0;
  // A hidden MRW check never stays checked.
  if (!mrwShown) m_mountRainier = 0;
  if (CWnd* w = GetDlgItem(IDC_MRW)) w->ShowWindow(mrwShown ? SW_SHOW : SW_HIDE);
  if (CWnd* w = GetDlgItem(IDC_LAYER_JUMP)) w->ShowWindow((enable & mask::kLayerJump) ? SW_SHOW : SW_HIDE);
  // The full-mirror check shares the MRW position. It shows only while MRW is hidden and off, the
  // mask allows it, and the revision index is 2 or 3. On DVD-RAM, choosing UDF 2.50 shows it and
  // choosing UDF 2.00 hides it.
  const bool mirrorShown = !mrwShown && m_mountRainier == 0 && (enable & mask::kMirrorShown) != 0 &&
                           m_options.RevisionIndex > 1;
  if (CWnd* w = GetDlgItem(IDC_FULL_MIRROR)) w->ShowWindow(mirrorShown ? SW_SHOW : SW_HIDE);
  // Every control update clears the progress bar and the estimate behind it.
  m_progressBar.SetPos(0);
  if (m_progress) m_progress->Bar().Reset(0);
}

void COstrelFormatDlg::SetDefaultLabel() {
  CWnd* label = GetDlgItem(IDC_LABEL);
  // The label follows the enable state ApplyMask just set, so a disc offered only Close ends with
  // an empty label. The prefix follows WriteOnce and PseudoOverwrite as UpdateControls left them.
  if (label != nullptr && label->IsWindowEnabled()) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    m_label = DefaultLabel(m_options.WriteOnce, m_options.PseudoOverwrite, now).c_str();
  } else {
    m_label.Empty();
  }
}

// Changing the revision can change what is allowed: on BD-R it switches between write-once and
// pseudo-overwrite, and it changes whether full mirror shows. So the whole mask is rebuilt between
// the two data exchanges.
void COstrelFormatDlg::OnUdfRevision() {
  UpdateData(TRUE);
  UpdateControls();
  UpdateData(FALSE);
}

void COstrelFormatDlg::OnTimer(UINT_PTR id) {
  if (id == kElapsedTimer) {
    // The run clock counts only while a run is active. For example, 3725 seconds shows as
    // 01:02:05.
    if (!m_formatRunning.load()) return;
    if (m_progress) m_progress->Tick();
    const uint32_t s = ++m_elapsedSeconds;
    m_elapsedText.Format("%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    SetDlgItemText(IDC_ELAPSED, m_elapsedText);
    return;
  }
  if (id != kPollTimer) {
    CDialog::OnTimer(id);
    return;
  }
  // The worker owns the drive while a run is active.
  const char letter = SelectedLetter();
  if (m_formatRunning.load() || letter == 0) return;
  // The first poll gives up for good on an ASPI status error. A nonzero not-ready code retries on
  // the next tick. Anything else refreshes once.
  if (!m_firstPollDone) {
    const DWORD code = m_drive.TestUnitReady();
    if (IsAspiStatusError(code)) {
      m_firstPollDone = true;
      return;
    }
    if (AdditionalSenseCode(code) == kAscNotReady && code != 0) return;
    RefreshDisc();
    m_firstPollDone = true;
    return;
  }
  // m_ticks advances only after the first poll. A signal therefore goes out once every eight
  // seconds, which is two in sixteen.
  if (++m_ticks % 8 == 0) {
    const char signal[2] = {letter, 0};
    CTarnwick().GiveSignal(signal);
  }
  const bool ready = m_drive.TestUnitReady() == 0;
  // A change in readiness refreshes. So does a taken state that no longer matches the drive,
  // because m_shownTaken equal to IsDriveFree means the shown state is wrong.
  if (ready != m_lastReady) {
    RefreshDisc();
  } else if (m_shownTaken == IsDriveFree(letter)) {
    // The other program's released notice can come while it still holds
    // the drive (it lets go of the volume after telling), and no notice
    // follows: what is shown follows the drive itself.
    RefreshDisc();
  }
  // This overwrites the value RefreshDisc stored with the result of this poll's own readiness
  // test.
  m_lastReady = ready;
}

void COstrelFormatDlg::OnPaint() { CDialog::OnPaint(); }

// The dialog's icon is returned as the drag cursor.
HCURSOR COstrelFormatDlg::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(m_icon); }

void COstrelFormatDlg::OnOK() {
  // Enter starts a format when Begin could be pressed, and never ends the dialog.
  CWnd* begin = GetDlgItem(IDC_BEGIN);
  // Begin's enabled state comes from ApplyMask, so Enter starts a run only when the mask has the
  // kBegin bit.
  if (!m_formatRunning.load() && begin != nullptr && begin->IsWindowEnabled()) OnBegin();
}

void COstrelFormatDlg::OnCancel() {
  // The worker holds the drive and this dialog until it reports back.
  if (!m_formatRunning.load()) CDialog::OnCancel();
}
