/*
 * Writes a finished volume image into a file: each run of consecutive descriptor blocks is written
 * at offset block * kBlockSize and recorded in m_Runs. ftruncate then sizes the file to the whole
 * volume or to just past the last written block, leaving unwritten blocks as holes.
 */
#include "image_file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include "udf_errors.h"

namespace udf {

uint32_t CImageFileSink::WriteVolumeImage(const VolumeImage& image) {
  m_Runs.clear();
  m_VolumeBlocks = image.LastExtent != nullptr ? image.LastExtent->End() : 0;
  int fd = ::open(m_Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return UDF_ERROR(MODULE_LIBUDFFS);
  uint64_t lastWritten = 0;
  uint32_t rc = ForEachImageRun(image, [&](uint32_t block, const uint8_t* bytes, size_t count) -> uint32_t {
    size_t done = 0;
    while (done < count) {
      // pwrite can write less than asked, so the loop continues at the new offset; a zero or
      // negative result fails the run.
      ssize_t n = ::pwrite(fd, bytes + done, count - done, off_t(uint64_t(block) * kBlockSize + done));
      if (n <= 0) return UDF_ERROR(MODULE_LIBUDFFS);
      done += size_t(n);
    }
    m_Runs.push_back({block, uint32_t(count / kBlockSize)});
    uint64_t end = uint64_t(block) + count / kBlockSize;
    if (end > lastWritten) lastWritten = end;
    return 0;
  });
  if (rc == 0) {
    // ftruncate both extends the file with a hole up to the full volume and cuts it after the last
    // run.
    uint64_t blocks = m_Length == FileLength::WholeVolume ? m_VolumeBlocks : lastWritten;
    if (::ftruncate(fd, off_t(blocks * kBlockSize)) != 0) rc = UDF_ERROR(MODULE_LIBUDFFS);
  }
  ::close(fd);
  return rc;
}

}  // namespace udf
