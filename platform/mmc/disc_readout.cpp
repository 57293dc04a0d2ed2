#include "ostrel/mmc/disc_readout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "image_io.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/stateroot.h"

namespace ostrel::mmc {

namespace {

bool ReadoutFails(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

bool ReadoutBlockIsZero(const uint8_t* p) {
  return p[0] == 0 && std::memcmp(p, p + 1, kBlockSize - 1) == 0;
}

}  // namespace

bool WriteDiscAsRead(char letter, const std::string& path, std::string* error) {
  CDriveSession s(letter);
  if (!s.Valid()) return ReadoutFails(error, s.Problem());
  // The disc's state and image as the files hold them now, not as this
  // process last cached them: a copy is rare, and a disc folder put back
  // from a copy (as a test does between runs) moves no generation.
  const std::string dir = s.DiscDir();
  std::string text;
  DiscState state;
  if (dir.empty() || !ostrel::ReadWholeFile(dir + "/disc.state", text) || !DiscState::Parse(text, state))
    return ReadoutFails(error, std::string("no disc in drive ") + s.Letter() + ":");
  const DiscState* disc = &state;
  const int in = open((dir + "/image").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return ReadoutFails(error, "cannot open the disc's image: " + std::string(std::strerror(errno)));
  const uint32_t blocks = disc->ReadableBlocks();
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int why = errno;
    close(in);
    return ReadoutFails(error, "cannot create " + path + ": " + std::strerror(why));
  }
  bool ok = ftruncate(out, static_cast<off_t>(uint64_t(blocks) * kBlockSize)) == 0;
  // The clusters a pseudo-overwrite moved read from their newest replacement;
  // every other block reads where it lies. Only the image's data is visited
  // (its holes read as zeros, which the new file holds already).
  std::set<uint32_t> moved;
  for (const auto& r : disc->PowRemaps) moved.insert(r.first);
  auto readsInPlace = [&](uint32_t lba) {
    return !moved.count(lba / kBdClusterBlocks * kBdClusterBlocks) && disc->IsRecorded(lba);
  };
  std::vector<uint8_t> chunk(size_t(256) * kBlockSize);
  const off_t end = static_cast<off_t>(uint64_t(blocks) * kBlockSize);
  for (off_t at = 0; ok && at < end;) {
    off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // no data beyond `at`
    if (data < 0) data = at;                // a file system that cannot tell: all of it
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = end;
    const uint32_t first = static_cast<uint32_t>(data / kBlockSize);
    const uint32_t last = static_cast<uint32_t>(std::min<off_t>((hole + kBlockSize - 1) / kBlockSize, blocks));
    for (uint32_t lba = first; ok && lba < last; lba += 256) {
      const uint32_t n = std::min<uint32_t>(256, last - lba);
      ok = FullPread(in, chunk.data(), size_t(n) * kBlockSize, static_cast<off_t>(uint64_t(lba) * kBlockSize));
      for (uint32_t i = 0; ok && i < n; ++i) {
        const uint8_t* block = chunk.data() + size_t(i) * kBlockSize;
        if (readsInPlace(lba + i) && !ReadoutBlockIsZero(block))
          ok = FullPwrite(out, block, kBlockSize, static_cast<off_t>(uint64_t(lba + i) * kBlockSize));
      }
    }
    at = std::max<off_t>(hole, static_cast<off_t>(uint64_t(last) * kBlockSize));
  }
  uint8_t block[kBlockSize];
  for (auto cluster = moved.begin(); ok && cluster != moved.end(); ++cluster)
    for (uint32_t lba = *cluster; ok && lba < *cluster + kBdClusterBlocks && lba < blocks; ++lba) {
      if (!disc->IsRecorded(lba)) continue;
      ok = FullPread(in, block, kBlockSize, static_cast<off_t>(uint64_t(disc->ImageBlockOf(lba)) * kBlockSize)) &&
           FullPwrite(out, block, kBlockSize, static_cast<off_t>(uint64_t(lba) * kBlockSize));
    }
  close(in);
  ok = close(out) == 0 && ok;
  return ok || ReadoutFails(error, "cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace ostrel::mmc
