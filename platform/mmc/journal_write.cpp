// The drive's side of the write journal: the records it appends while its
// journal is on (write_journal.h).
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "command_context.h"
#include "image_io.h"
#include "mmc/mmc_opcodes.h"
#include "ostrel/mmc/write_journal.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

std::string JournalFile(const std::string& discDir) { return discDir + "/journal"; }

// Loops until every byte is written, retrying a write cut short by a signal (EINTR); any other
// error, or a write that takes no bytes, returns false.
bool WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, length -= static_cast<size_t>(n);
  }
  return true;
}

// Starts from a zeroed head, so fields a caller does not set stay 0. Append overwrites StateBytes
// and DataBytes itself; only JournalStart relies on the sizes given here.
JournalRecordHead Head(JournalKind kind, uint32_t flags, const std::string& state, uint64_t dataBytes) {
  JournalRecordHead h{};
  h.Kind = static_cast<uint32_t>(kind);
  h.Flags = flags;
  h.StateBytes = static_cast<uint32_t>(state.size());
  h.DataBytes = dataBytes;
  return h;
}

// Appends one record: the head, the disc state after it, `length` bytes of data.
void Append(CDriveSession& s, JournalRecordHead head, const uint8_t* cdb, const void* data, uint64_t length) {
  // Nothing is recorded while journaling is off or the drive has no disc or disc directory; every
  // record kind below comes through this check.
  if (!s.Drive().Journal || s.DiscDir().empty() || !s.Disc()) return;
  // Serialised after the command has acted, so each record carries the disc state that follows it.
  const std::string state = s.Disc()->Serialize();
  head.StateBytes = static_cast<uint32_t>(state.size());
  head.DataBytes = length;
  if (cdb) std::memcpy(head.Cdb, cdb, sizeof head.Cdb);
  // There is no O_CREAT: records go only into a journal JournalStart made. If that file is gone,
  // for instance unlinked after a failed base, open fails and the record is dropped without a
  // word.
  const int fd = open(JournalFile(s.DiscDir()).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  iovec parts[3] = {{&head, sizeof head}, {const_cast<char*>(state.data()), state.size()},
                    {const_cast<void*>(data), static_cast<size_t>(length)}};
  const size_t total = sizeof head + state.size() + length;
  if (writev(fd, parts, data ? 3 : 2) != static_cast<ssize_t>(total)) {
    // A short append (a full file system) leaves a torn last record, which a
    // reader stops before.
  }
  close(fd);
}

// Any opcode other than these four is journaled as Blank.
JournalKind KindOf(uint8_t opcode) {
  switch (opcode) {
    case kSynchronizeCache: return JournalKind::Sync;
    case kReserveTrack: return JournalKind::ReserveTrack;
    case kCloseTrackSession: return JournalKind::CloseTrackSession;
    case kFormatUnit: return JournalKind::FormatUnit;
    default: return JournalKind::Blank;
  }
}

}  // namespace

void JournalStart(CDriveSession& s) {
  const std::string dir = s.DiscDir();
  DiscState* disc = s.Disc();
  if (!s.Drive().Journal || dir.empty() || !disc) return;
  // The write cache is committed first, so the base copied below is the image as it stands after
  // that commit.
  WriteCacheCommit(s);
  const int image = s.ImageFd();
  // The image's recorded extents, in whole blocks.
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  // SEEK_DATA and SEEK_HOLE walk the image's data runs, widened to whole blocks. With 2048-byte
  // blocks, data at 4096 and a hole at 5000 give first 2 and end 3, so the extent is (2, 1), and
  // the next search starts at 6144. The loop ends when SEEK_DATA finds no more data, or at once
  // when there is no image.
  for (off_t at = 0; image >= 0;) {
    off_t data = lseek(image, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(image, data, SEEK_HOLE);
    if (hole < 0) break;
    const uint64_t first = static_cast<uint64_t>(data) / kBlockSize;
    const uint64_t end = (static_cast<uint64_t>(hole) + kBlockSize - 1) / kBlockSize;
    extents.emplace_back(first, end - first);
    at = static_cast<off_t>(end * kBlockSize);
  }
  uint64_t bytes = 0;
  // Each extent costs a 16-byte header (four uint32 words) plus its blocks.
  for (auto& e : extents) bytes += 16 + e.second * kBlockSize;
  const std::string state = disc->Serialize();
  JournalRecordHead head = Head(JournalKind::Base, 0, state, bytes);
  // In the base record, Blocks holds the number of extents, not a block count.
  head.Blocks = static_cast<uint32_t>(extents.size());
  // O_TRUNC makes a new base replace any journal kept before.
  const int fd = open(JournalFile(dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = WriteAll(fd, kJournalMagic, sizeof kJournalMagic) && WriteAll(fd, &head, sizeof head) &&
            WriteAll(fd, state.data(), state.size());
  std::vector<uint8_t> chunk;
  for (auto& e : extents) {
    // Header words: first block (low, then high 32 bits), block count (low 32 bits only), zero.
    const uint32_t extent[4] = {static_cast<uint32_t>(e.first), static_cast<uint32_t>(e.first >> 32),
                                static_cast<uint32_t>(e.second), 0};
    ok = ok && WriteAll(fd, extent, sizeof extent);
    for (uint64_t done = 0; ok && done < e.second;) {
      // Copies at most 512 blocks at a time, so the buffer stays bounded for any extent size.
      const uint64_t n = std::min<uint64_t>(e.second - done, 512);
      chunk.resize(n * kBlockSize);
      ok = FullPread(image, chunk.data(), chunk.size(), static_cast<off_t>((e.first + done) * kBlockSize)) &&
           WriteAll(fd, chunk.data(), chunk.size());
      done += n;
    }
  }
  close(fd);
  if (!ok) unlink(JournalFile(dir).c_str());  // no journal rather than one with a wrong base
}

void JournalWrite(CommandContext& c, uint64_t imageBlock, uint32_t blocks, const uint8_t* data, bool cached) {
  if (!c.Drive.Journal) return;
  // The FUA flag comes from bit 0x08 of CDB byte 1, the same bit the tests set for a FUA
  // WRITE(10).
  JournalRecordHead head = Head(JournalKind::Write, (cached ? kJournalCached : 0) | ((c.Cdb[1] & 0x08) ? kJournalFua : 0),
                                std::string(), 0);
  head.ImageBlock = imageBlock;
  head.Blocks = blocks;
  uint8_t cdb[16] = {};
  // A CDB shorter than 16 bytes is padded with zeros; a longer one is cut to 16.
  std::memcpy(cdb, c.Cdb, c.CdbLength < 16 ? c.CdbLength : 16);
  Append(c.Session, head, cdb, data, static_cast<uint64_t>(blocks) * kBlockSize);
}

void JournalCommand(CommandContext& c) {
  if (!c.Drive.Journal) return;
  const JournalKind kind = KindOf(c.Cdb[0]);
  uint8_t cdb[16] = {};
  std::memcpy(cdb, c.Cdb, c.CdbLength < 16 ? c.CdbLength : 16);
  // Only FORMAT UNIT with a parameter list carries data: the c.Transferred bytes it received.
  const bool params = kind == JournalKind::FormatUnit && c.Data;
  Append(c.Session, Head(kind, c.Erased ? kJournalErased : 0, std::string(), 0), cdb, params ? c.Data : nullptr,
         params ? c.Transferred : 0);
}

void JournalCommit(CDriveSession& s) {
  if (s.Drive().Journal) Append(s, Head(JournalKind::Commit, 0, std::string(), 0), nullptr, nullptr, 0);
}

void JournalCut(CDriveSession& s, const PowerCutPlan& plan, bool powerCycle) {
  if (!s.Drive().Journal) return;
  // The cut's data is three uint64 values (mode, blocks kept, seed); the power-cycle case is kept
  // in the flags.
  const uint64_t data[3] = {static_cast<uint64_t>(plan.Mode), plan.KeepBlocks, plan.Seed};
  Append(s, Head(JournalKind::Cut, powerCycle ? kJournalPowerCycle : 0, std::string(), 0), nullptr, data, sizeof data);
}

std::string JournalPath(char letter) {
  CDriveSession s(letter);
  if (!s.Valid() || s.DiscDir().empty()) return "";
  return JournalFile(s.DiscDir());
}

bool SetJournaling(char letter, bool on, std::string* error) {
  CDriveSession s(letter);
  if (!s.Valid()) {
    if (error) *error = s.Problem();
    return false;
  }
  // The flag is set before JournalStart, which checks it. Switching off leaves the journal file as
  // it is. A failed base is not reported here; only the session commit decides the result.
  s.Drive().Journal = on;
  s.MarkDriveDirty();
  if (on) JournalStart(s);
  if (s.Commit()) return true;
  if (error) *error = CDriveSession::kNotStored;
  return false;
}

}  // namespace ostrel::mmc
