// CScsiDrv: the drive object. One object addresses one drive at a time (the
// drive letter serves as host-adapter number, target and lun 0); every MMC
// command goes through SendCommand, which hands an ASPI request block to
// KsoAspi and turns the outcome into one 32-bit code (0, SenseError,
// AspiStatusError, or SourceLineError for a failure that brought no sense).
// Long commands sent with the immediate bit are watched by a poll thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "aspi/aspi_srb.h"
#include "drive/disc_info.h"
#include "drive/error_codes.h"
#include "drive/profiles.h"
#include "drive_entry.h"
#include "mmc_records.h"

// Whether a disc must be finalized before another drive can read it; Unknown
// when its state did not read.
enum class ClosingNeed { No, Yes, Unknown };

class CScsiDrv {
 public:
  // Called on the poll thread with the 18 sense bytes of the last poll
  // (progress in the sense-key-specific bytes 15-17), 0, and the user value.
  using ProgressCallback = void (*)(const uint8_t* sense, DWORD value, ULONG_PTR user);
  using PollRoutine = DWORD (CScsiDrv::*)(uint8_t* sense);

  static constexpr uint8_t kNoLongOpcode = 0xFF;
  static constexpr DWORD kPollIntervalMs = 3000;
  static constexpr DWORD kLongCommandPauseMs = 500;
  static constexpr int kMaxBusySends = 5;

  CScsiDrv();
  ~CScsiDrv();
  CScsiDrv(const CScsiDrv&) = delete;
  CScsiDrv& operator=(const CScsiDrv&) = delete;

  // Set by the owner; none by default. The user value is pointer-wide so an
  // owner can pass itself.
  ProgressCallback Callback = nullptr;
  ULONG_PTR CallbackUser = 0;

  // Holds the object for one thread across a selection and the commands that
  // follow it: other threads' commands wait until the claim ends. An object
  // shared between threads (the libraries' global drive object) is used under
  // a claim so that no command reaches a drive another thread selected.
  class CClaim {
   public:
    CClaim(CScsiDrv& drive, char letter);
    ~CClaim();
    CClaim(const CClaim&) = delete;
    CClaim& operator=(const CClaim&) = delete;

   private:
    CScsiDrv& drive_;
  };

  // --- Start and drives -------------------------------------------------
  bool InitAspi();
  void SelectDevice(uint8_t letter, uint8_t target = 0, uint8_t lun = 0);
  uint8_t SelectedLetter();
  bool IsWriter(char letter);
  uint8_t EnumerateWriters(std::vector<DriveEntry>& out);
  DWORD EnumerateWritersToArray(DriveEntry* out, DWORD capacity);
  std::string GetDriveName(bool longForm = false);
  uint8_t LastLongOpcode() const { return lastLongOpcode_.load(); }
  // How many times a command or a poll of this object found that the drive
  // had been reset (unit attention, additional sense code 0x29): whatever
  // its write cache held at that moment is lost.
  uint32_t ResetsSeen() const { return resetsSeen_.load(); }

  // --- The send and its thin senders -------------------------------------
  DWORD SendCommand(const uint8_t* cdb, uint8_t cdbLength, void* buffer, DWORD length, uint8_t direction);
  // The same, with the request block's 18 sense bytes copied out before the
  // lock is left.
  DWORD SendCommandWithSense(const uint8_t* cdb, uint8_t cdbLength, void* buffer, DWORD length, uint8_t direction,
                             uint8_t* sense18);
  DWORD Send6NoData(const uint8_t* cdb);
  DWORD Send10NoData(const uint8_t* cdb);
  DWORD Send12NoData(const uint8_t* cdb);
  DWORD Send10In(const uint8_t* cdb, void* buffer);  // length from CDB bytes 7-8
  DWORD Send10In64(uint8_t* cdb, void* buffer);      // sets the allocation length to 64
  DWORD Send10In8(uint8_t* cdb, void* buffer);       // sets the allocation length to 8
  DWORD Send10In34(const uint8_t* cdb, void* buffer);
  DWORD Send10Data(const uint8_t* cdb, void* buffer, DWORD length, uint8_t direction);
  DWORD Send12In24(const uint8_t* cdb, void* buffer);

  // --- Poll thread -------------------------------------------------------
  DWORD PollRequestSense(uint8_t* sense);
  DWORD PollTestUnitReady(uint8_t* sense);
  // Kind 0: TEST UNIT READY polls, 3: REQUEST SENSE polls, other: unchanged.
  HANDLE StartPollThread(int pollKind);
  DWORD WaitPollThread();
  void StopPollThread();
  void Shutdown();

  // --- MMC commands --------------------------------------------------------
  DWORD TestUnitReady();
  bool IsUnitReady();
  DWORD Inquiry(uint8_t* buffer196);
  DWORD Eject();
  DWORD LoadTray();
  DWORD PreventMediumRemoval(bool prevent);
  DWORD FormatUnit(const FormatParameterList& list);
  DWORD FormatUnitRaw(const uint8_t* cdb6, const FormatParameterList& list);
  DWORD FormatUnit16(const FormatParameterList16& list);
  DWORD FormatUnitRaw16(const uint8_t* cdb6, const FormatParameterList16& list);
  // Copies the header and up to `capacity` descriptors; *count = descriptors
  // copied, *firstBlocks = block count of the first (or of the current/maximum
  // descriptor when none).
  DWORD ReadFormatCapacities(CapacityListHead& head, FormatCapacityDescriptor* descriptors, DWORD capacity,
                             DWORD* count, DWORD* firstBlocks);
  bool FindFormatCapacity(FormatCapacityDescriptor& out, uint8_t formatType);
  bool FindFormatCapacityEx(FormatCapacityDescriptor& out, uint8_t formatType, CapacityListHead& head);
  bool GetFormatDescriptors(std::vector<FormatCapacityDescriptor>& out, uint8_t formatType);
  bool GetFormatDescriptorsEx(std::vector<FormatCapacityDescriptor>& out, uint8_t formatType, CapacityListHead& head);
  // Last logical block address + 1; 1 when the command failed.
  DWORD ReadCapacity();
  DWORD Read10(DWORD lba, void* buffer, DWORD bytes);
  DWORD Write10(DWORD lba, const void* buffer, DWORD bytes);
  DWORD SynchronizeCache(bool immediate);
  DWORD ReadToc(uint8_t format, bool msf, uint8_t number, void* buffer, WORD length);
  WORD GetCurrentProfile();
  DWORD GetProfileList(ProfileSet& set);
  bool HasFeature(WORD feature);
  // Whether the drive reports `feature` and marks it current.
  bool IsFeatureCurrent(WORD feature);
  bool IsMrwCurrent();
  DWORD GetProtectFeature(FeatureResponse16& response);
  bool CanUsePwp();
  DWORD GetFeatureFormattable(FeatureResponse20& response);
  // Whether the Formattable feature offers BD formats; `formattable` keeps
  // the drive's answer.
  bool OffersBdFormats(FeatureResponse20& formattable);
  DWORD GetFeaturePow(FeatureResponse16& response);
  DWORD ReadDiscInfo(DiscInfo& info);
  DWORD ReadDiscInfoWithSense(DiscInfo& info, uint8_t* sense18);
  DWORD ReadTrackInfo(DWORD number, TrackInfo& info, uint8_t addressType = 1);
  DWORD ReserveTrack(DWORD value, bool byAddress);
  DWORD SendOpc();
  DWORD ModeSelect(ModePageBuffer& buffer);
  DWORD ModeSense(uint8_t page, ModePageBuffer& buffer);
  DWORD CloseTrack(WORD track, bool immediate);
  DWORD CloseSession(bool immediate);
  DWORD CloseSessionOfTrack(WORD track, bool immediate);
  DWORD FinalizeDisc(bool immediate);
  DWORD HaltBackgroundFormat();
  DWORD Blank(bool whole);
  DWORD ReadDiscStructure(void* buffer, WORD length, uint8_t format, uint8_t mediaType, DWORD address = 0,
                          uint8_t layer = 0);
  DWORD SendDiscStructure(const void* list, WORD length, uint8_t format, uint8_t mediaType);
  DWORD SetCdSpeed(const uint8_t* cdb12) { return Send12NoData(cdb12); }

  // Fixed forms of the disc-structure commands.
  DWORD ReadPhysicalFormat(void* buffer, WORD length, bool bd);
  DWORD ReadLayerBoundary(void* buffer, WORD length);
  DWORD ReadLayerJumpAddress(void* buffer, WORD length);
  DWORD ReadDvdRamStatus(uint8_t* buffer8);
  DWORD ReadProtectionStatusBd(void* buffer, WORD length);
  DWORD ReadProtectionStatusDvd(void* buffer, WORD length);
  DWORD ReadStructureList(void* buffer, WORD length, bool bd);
  DWORD SendTimestamp(const TimestampStructure& timestamp);
  DWORD SendTimestampBd(const TimestampStructure& timestamp);
  DWORD SendLayerJumpAddress(const LayerJumpAddressList& list);
  DWORD SendRemappedAnchor(const void* list, WORD length);

  // --- Derived tests ---------------------------------------------------------
  bool IsSwppSet();
  bool IsDvdRamPwpSet();
  bool NeedsClosing();
  // NeedsClosing, which cannot tell a disc whose state did not read from one
  // that needs nothing; this one can.
  ClosingNeed ReadClosingNeed();
  // TEST UNIT READY, sent again while it reports a unit attention (a disc
  // change or a reset leaves one for the first command that may see it):
  // the last code.
  DWORD TestUnitReadySettled();

 private:
  friend class CClaim;
  static DWORD WINAPI ProgressPollThread(LPVOID self);
  DWORD PollLoop();
  DWORD SendLocked(const uint8_t* cdb, uint8_t cdbLength, void* buffer, DWORD length, uint8_t direction);
  // The tail every long command shares: `immediate` starts the poll thread
  // after `pauseMs` and returns its exit code.
  DWORD FinishLongCommand(DWORD sendCode, bool immediate, DWORD pauseMs);
  DWORD SendLongCommand(const uint8_t* cdb, uint8_t cdbLength, const void* list, DWORD listLength, bool immediate,
                        bool recordOpcode, DWORD pauseMs);
  DWORD SendPiece(uint8_t opcode, DWORD lba, void* data, DWORD bytes, uint8_t direction);
  bool ReadFormatList(uint8_t* buffer256, CapacityListHead* head);
  bool IsWriterLocked(char letter);
  void NoteSense(const uint8_t* sense);

  uint8_t address_[3] = {1, 0, 0};
  AspiExecSrb srb_{};
  CRITICAL_SECTION claim_;  // held by a CClaim, and around every send of other threads
  CRITICAL_SECTION lock_;   // held for the whole of every send
  std::atomic<uint8_t> lastLongOpcode_{kNoLongOpcode};
  std::atomic<uint32_t> resetsSeen_{0};
  PollRoutine pollRoutine_ = &CScsiDrv::PollRequestSense;
  std::atomic<LONG> stop_{0};
  HANDLE pollThread_ = nullptr;
};

// Persistent-write-protection state of the disc: 0 no state (no toggle
// offered), 1 protection off, 2 protection on.
int ReadPwpStateBd(CScsiDrv& drive);
int ReadPwpStateDvdRw(CScsiDrv& drive);
int ReadPwpStateDvdPlusRw(CScsiDrv& drive);
int ReadPwpStateDvdRam(CScsiDrv& drive);
// The reader that serves the disc's profile (0 for a profile none serves).
int ReadPwpStateForProfile(CScsiDrv& drive, uint8_t profile);
