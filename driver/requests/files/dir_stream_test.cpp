// Directory streams that lie: a FID whose length runs past the end of the
// stream, and a directory entry that names a directory above it. The opens
// that read them answer with a status, never a crash or an endless walk.
#include <cstddef>

#include "open_fixture.h"
#include "udf/udf_records.h"
#include "udf_fields.h"

namespace {

using namespace udfdrv::testing;

class HostileDirectory : public OpenTest {
 protected:
  // The root directory's stream as it lies on the image: its block and the
  // offset of its first FID there (data embedded in the entry, or a block
  // of its own).
  void LocateRoot() {
    PFCB root = Vcb()->RootIndexFcb;
    ULONG block = UdfMcbLookup(&root->ExtentMcb, 0, nullptr);
    ASSERT_NE(MAXULONG, block);
    block_ = block;
    offset_ = (root->FcbState & FCB_STATE_EMBEDDED_DATA) ? root->IcbWord : 0;
    size_ = static_cast<ULONG>(root->Header.FileSize.QuadPart);
    ASSERT_LE(offset_ + size_, 2048u);
    ReadImage(block_, image_block_, sizeof image_block_);
  }
  // The offset (in the block) of the FID named `name`, and of the last FID.
  ULONG FindFid(const char* name, ULONG* last) {
    ULONG found = 0;
    for (ULONG at = offset_; at + sizeof(udf::FileIdentifierDescriptor) <= offset_ + size_;) {
      const auto* fid = reinterpret_cast<const udf::FileIdentifierDescriptor*>(image_block_ + at);
      ULONG length = (sizeof(udf::FileIdentifierDescriptor) + fid->LengthOfImplementationUse +
                      fid->LengthOfFileIdentifier + 3) & ~3u;
      const UCHAR* id = image_block_ + at + sizeof(udf::FileIdentifierDescriptor) + fid->LengthOfImplementationUse;
      if (fid->LengthOfFileIdentifier == std::strlen(name) + 1 && id[0] == 8 &&
          std::memcmp(id + 1, name, std::strlen(name)) == 0)
        found = at;
      *last = at;
      at += length;
    }
    return found;
  }
  void Write(ULONG at, bool reseal) {
    if (reseal) {
      UdfSetDescriptorCrc(image_block_ + at);
      UdfSetTagChecksum(image_block_ + at);
    }
    PatchImage(block_, 0, image_block_, sizeof image_block_);
  }

  ULONG block_ = 0, offset_ = 0, size_ = 0;
  UCHAR image_block_[2048];
};

TEST_F(HostileDirectory, AFidRunningPastTheStreamIsACorruptDirectory) {
  MountForeign();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(LocateRoot());
  ULONG last = 0;
  FindFid("page.bin", &last);
  ASSERT_GT(last, offset_);
  // The last FID's name now runs far beyond the end of the stream.
  image_block_[last + offsetof(udf::FileIdentifierDescriptor, LengthOfFileIdentifier)] = 250;
  Write(last, false);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, Open(u"\\no-such-name").Status);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, Open(u"\\small.txt").Status);
}

TEST_F(HostileDirectory, ADirectoryNamingTheRootBelowItselfIsNoLoop) {
  MountForeign();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(LocateRoot());
  ULONG last = 0;
  ULONG dir1 = FindFid("dir1", &last);
  ASSERT_NE(0u, dir1);
  // dir1's entry points back at the root's ICB.
  auto* fid = reinterpret_cast<udf::FileIdentifierDescriptor*>(image_block_ + dir1);
  PFCB root = Vcb()->RootIndexFcb;
  fid->Icb.ExtentLocation.LogicalBlockNumber = root->FileId.LowPart;
  fid->Icb.ExtentLocation.PartitionReferenceNumber = static_cast<uint16_t>(root->FileId.HighPart);
  Write(dir1, true);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, Open(u"\\dir1").Status);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, Open(u"\\dir1\\dir1\\dir1\\small.txt").Status);
  // The rest of the directory still opens.
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\small.txt").Status);
}

}  // namespace
