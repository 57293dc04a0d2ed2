// ICB reading on populated volumes: after the mount, every file that
// udfclient wrote is found through its directory, its active entry read and
// its extents loaded; the data read through them is the data written.
#include <sys/stat.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <random>

#include "populated_volume.h"
#include "udf_test_support.h"
#include "udf/udf_records.h"

namespace {

using namespace udfdrv::testing;

// Mounts a foreign volume, walks every directory from the root through its File Identifier
// Descriptors, opens a file record for each entry the way the create path will, and compares each
// file's data with what was written. ReadThroughExtents reads a record's data through its extent
// map, or from the entry block when the data is embedded, and WalkDirectory uses it to get a
// directory's stream. Opened records collect in opened_ and are released together by CloseRecords
// after the walk.
class IcbVolume : public PopulatedVolume {
 public:
  // The data of a file record through its extents.
  std::vector<UCHAR> ReadThroughExtents(PFCB fcb) {
    PVCB vcb = fcb->Vcb;
    ULONGLONG size = fcb->Header.FileSize.QuadPart;
    std::vector<UCHAR> data(size);
    if (size == 0) return data;
    std::vector<UCHAR> block(2048);
    // Embedded data sits in the entry's block, which the map holds as file block 0, at offset
    // IcbWord.
    if (fcb->FcbState & FCB_STATE_EMBEDDED_DATA) {
      ULONG entry = UdfMcbLookup(&fcb->ExtentMcb, 0, nullptr);
      EXPECT_EQ(STATUS_SUCCESS, UdfReadPhysicalBlocks(vcb, entry, 1, block.data()));
      std::memcpy(data.data(), block.data() + fcb->IcbWord, size);
      return data;
    }
    // Blocks are taken as 2048 bytes and read one at a time; the last copies only what remains of
    // the size.
    for (ULONGLONG offset = 0; offset < size; offset += 2048) {
      ULONG run = 0;
      ULONG lbn = UdfMcbLookup(&fcb->ExtentMcb, static_cast<ULONG>(offset / 2048), &run);
      EXPECT_NE(MAXULONG, lbn) << offset;
      if (lbn == MAXULONG) break;
      EXPECT_EQ(STATUS_SUCCESS, UdfReadPhysicalBlocks(vcb, lbn, 1, block.data()));
      std::memcpy(data.data() + offset, block.data(), std::min<ULONGLONG>(2048, size - offset));
    }
    return data;
  }

  // Walks a directory's identifiers; calls `each` with the name and ICB.
  void WalkDirectory(PFCB dir, const std::function<void(const std::string&, const udf::LongAd&, bool)>& each) {
    std::vector<UCHAR> stream = ReadThroughExtents(dir);
    for (size_t at = 0; at + sizeof(udf::FileIdentifierDescriptor) <= stream.size();) {
      const auto* fid = reinterpret_cast<const udf::FileIdentifierDescriptor*>(stream.data() + at);
      ASSERT_EQ(udf::TAG_FID, fid->Tag.TagIdentifier) << at;
      // Each identifier's length is rounded up to a multiple of four, the padding between
      // identifiers.
      size_t length = (sizeof(udf::FileIdentifierDescriptor) + fid->LengthOfImplementationUse +
                       fid->LengthOfFileIdentifier + 3) & ~size_t(3);
      if (!(fid->FileCharacteristics & (udf::FID_PARENT | udf::FID_DELETED))) {
        const UCHAR* name = stream.data() + at + sizeof(udf::FileIdentifierDescriptor) + fid->LengthOfImplementationUse;
        std::string text;
        // A first byte of 8 marks one byte per character, the count including that byte; otherwise
        // each character is two bytes and only the second is kept.
        if (name[0] == 8) text.assign(reinterpret_cast<const char*>(name + 1), fid->LengthOfFileIdentifier - 1);
        else for (size_t i = 1; i + 1 < fid->LengthOfFileIdentifier; i += 2) text += static_cast<char>(name[i + 1]);
        each(text, fid->Icb, (fid->FileCharacteristics & udf::FID_DIRECTORY) != 0);
      }
      at += length;
    }
  }

  // Opens a file record for an ICB the way the create path will.
  PFCB OpenRecord(PVCB vcb, const udf::LongAd& icb, NODE_TYPE_CODE kind) {
    PIRP_CONTEXT c = Context(vcb);
    KeEnterCriticalRegion();
    PFCB fcb = UdfCreateSystemFcb(c, vcb, icb.ExtentLocation.LogicalBlockNumber, icb.ExtentLocation.PartitionReferenceNumber, kind);
    IcbContext ctx{};
    NTSTATUS status = UdfReadIcbBlock(c, &ctx, fcb);
    // Allowance 10 bounds how deeply Indirect Entries may nest while the active entry is sought;
    // the context is released whatever the outcome.
    if (NT_SUCCESS(status)) status = UdfFindActiveFe(c, &ctx, 10);
    if (NT_SUCCESS(status)) status = UdfInitFcbFromFe(c, fcb, &ctx);
    UdfReleaseIcbContext(c, &ctx);
    KeLeaveCriticalRegion();
    FreeContext(c);
    EXPECT_EQ(STATUS_SUCCESS, status);
    opened_.push_back(fcb);
    return fcb;
  }
  void CloseRecords(PVCB vcb) {
    PIRP_CONTEXT c = Context(vcb);
    KeEnterCriticalRegion();
    for (PFCB fcb : opened_) {
      // Each record gives back one plain and one user reference on itself and on the volume before
      // teardown.
      fcb->FcbReference--;
      fcb->FcbUserReference--;
      vcb->VcbReference--;
      vcb->VcbUserReference--;
      BOOLEAN removed = FALSE;
      UdfTeardownStructures(c, fcb, FALSE, &removed);
    }
    KeLeaveCriticalRegion();
    FreeContext(c);
    opened_.clear();
  }

  void CheckEveryFile() {
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    PVCB vcb = Vcb();
    ASSERT_NE(nullptr, vcb);
    std::map<std::string, std::vector<UCHAR>> found;
    std::function<void(PFCB, const std::string&)> walk = [&](PFCB dir, const std::string& prefix) {
      WalkDirectory(dir, [&](const std::string& name, const udf::LongAd& icb, bool directory) {
        PFCB fcb = OpenRecord(vcb, icb, directory ? UDF_NTC_FCB_INDEX : UDF_NTC_FCB_DATA);
        if (directory) walk(fcb, prefix + name + "/");
        else found[prefix + name] = ReadThroughExtents(fcb);
      });
    };
    walk(vcb->RootIndexFcb, "");
    // Equal counts plus every written path found with equal data means nothing was missed or
    // added.
    ASSERT_EQ(files_.size(), found.size());
    for (const auto& f : files_) {
      ASSERT_TRUE(found.count(f.Path)) << f.Path;
      EXPECT_TRUE(found[f.Path] == f.Data) << f.Path;
    }
    CloseRecords(vcb);
  }

  std::vector<PFCB> opened_;
};

TEST_F(IcbVolume, NewfsImageWrittenByUdfclient) {
  ASSERT_NO_FATAL_FAILURE(MakeForeignVolume());
  // The test ends early when the foreign volume couldn't be made.
  if (IsSkipped()) return;
  CheckEveryFile();
}

}  // namespace
