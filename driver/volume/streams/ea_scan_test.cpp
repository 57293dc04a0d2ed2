// The extended-attribute scan and the file times taken from an entry: the
// creation time from the entry's field or its time attributes, and areas
// that are damaged refused by a raise.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

#include "udf/record_readers.h"
#include "udf/udf_records.h"
#include "udf_streams.h"

namespace {

// Builds File Entry and Extended File Entry blocks in memory, then checks the times
// UdfGetFileTimes takes from them and the matches UdfBeginEaScan and UdfFindNextEa report.
// EntryImage lays out one 2048-byte block: the tag identifier, the access and modification stamps,
// an optional creation field, and an attribute area placed right after the fixed part, whose
// length the entry records. Times runs the reader and turns a raised NtStatusException into a
// returned status, so each table case can expect either times or a refusal. Fixed tables cover
// which creation source wins and each kind of damaged area, and a seeded random run mixes both.
constexpr LONGLONG kSecond = 10000000LL;
constexpr LONGLONG kModified = 132223104000000000LL;  // 2020-01-01
// kSecond counts 100-nanosecond ticks, ten million to a second; kAccessed sits five seconds after
// kModified so that swapped access and write times fail the checks.
constexpr LONGLONG kAccessed = kModified + 5 * kSecond;

// One attribute of the area: its type, its length and, for the time
// attributes, the existence bits and the first time.
struct Attribute {
  ULONG Type;
  ULONG Length;
  ULONG Existence;
  LONGLONG Time;
  // Subtype defaults to 1; the "another subtype" case sets 2 and expects the attribute to be
  // passed over.
  UCHAR Subtype = 1;
};

class EntryImage {
 public:
  // Only an extended entry with a nonzero creationField gets a creation stamp, so a plain entry's
  // creation time can come only from an attribute or fall back to the modification time.
  EntryImage(bool extended, LONGLONG creationField = 0) : extended_(extended), block_(2048) {
    UDF_SET_FIELD(block_.data(), DescriptorTag, TagIdentifier, USHORT(extended ? udf::TAG_EFE : udf::TAG_FE));
    Stamp(extended ? offsetof(udf::ExtendedFileEntry, AccessTime) : offsetof(udf::FileEntry, AccessTime), kAccessed);
    Stamp(extended ? offsetof(udf::ExtendedFileEntry, ModificationTime) : offsetof(udf::FileEntry, ModificationTime),
          kModified);
    if (extended && creationField) Stamp(offsetof(udf::ExtendedFileEntry, CreationTime), creationField);
  }
  // The header and the attributes; `areaLength` when the entry says another
  // length than they take.
  void Attributes(const std::vector<Attribute>& attributes, LONGLONG areaLength = -1) {
    // Only the header descriptor's tag identifier is written, low byte first; the rest of it stays
    // zero from the block's construction.
    ULONG at = Fixed() + sizeof(udf::ExtendedAttributeHeaderDescriptor);
    block_[Fixed()] = udf::TAG_EAHD & 0xFF;
    block_[Fixed() + 1] = udf::TAG_EAHD >> 8;
    for (const Attribute& a : attributes) {
      udf::ExtendedAttributeHeader h{};
      h.AttributeType = a.Type;
      h.AttributeSubtype = a.Subtype;
      h.AttributeLength = a.Length;
      std::memcpy(&block_[at], &h, sizeof h);
      // The existence bits and first time are written only when the attribute can hold them; a
      // shorter one, as in the 20-byte case, gets only its header and is expected to be ignored.
      if (a.Length >= sizeof(udf::FileTimesExtendedAttribute)) {
        std::memcpy(&block_[at + offsetof(udf::FileTimesExtendedAttribute, FileTimeExistence)], &a.Existence, 4);
        Stamp(at + offsetof(udf::FileTimesExtendedAttribute, FileTimes), a.Time);
      }
      // Lengths are added exactly as given, so a zero or unaligned length puts the next header
      // where the damaged cases need it.
      at += a.Length;
    }
    // An areaLength of -1 records the bytes actually laid out; any other value lets the entry
    // claim a shorter or longer area than was written.
    ULONG length = areaLength >= 0 ? ULONG(areaLength) : at - Fixed();
    std::memcpy(&block_[extended_ ? offsetof(udf::ExtendedFileEntry, LengthOfExtendedAttributes)
                                  : offsetof(udf::FileEntry, LengthOfExtendedAttributes)],
                &length, 4);
  }
  IcbContext Icb() {
    IcbContext icb{};
    // Only the entry view, its kind and its length are filled; every other IcbContext field stays
    // zero.
    icb.EntryKind = extended_ ? udf::TAG_EFE : udf::TAG_FE;
    icb.Entry.Data = block_.data();
    icb.Entry.Length = ULONG(block_.size());
    return icb;
  }

 private:
  ULONG Fixed() const { return extended_ ? sizeof(udf::ExtendedFileEntry) : sizeof(udf::FileEntry); }
  void Stamp(size_t at, LONGLONG time) { UdfMakeTimestamp(nullptr, LARGE_INTEGER{.QuadPart = time}, &block_[at]); }
  bool extended_;
  std::vector<UCHAR> block_;
};

// The times, or the status the scan raised.
NTSTATUS Times(EntryImage& image, LARGE_INTEGER times[3]) {
  // A fresh zeroed context per call keeps one case's ExceptionStatus out of the next.
  RequestContext context{};
  IcbContext icb = image.Icb();
  try {
    UdfGetFileTimes(&context, &icb, times);
  } catch (const NtStatusException& e) {
    EXPECT_EQ(e.Code(), context.ExceptionStatus) << "raised through the request context";
    return e.Code();
  }
  return STATUS_SUCCESS;
}

// The two creation candidates lie one and two hours before kModified, so each is told apart from
// the fallback and from the other.
constexpr LONGLONG kCreatedA = kModified - 3600 * kSecond;
constexpr LONGLONG kCreatedB = kModified - 7200 * kSecond;
constexpr ULONG kTimesLength = sizeof(udf::FileTimesExtendedAttribute);

TEST(EntryFileTimes, TheCreationTimeComesFromTheFirstTimeAttributeThatRecordsOne) {
  struct Case {
    const char* Name;
    bool Extended;
    LONGLONG CreationField;
    std::vector<Attribute> Attributes;
    // The expected creation time: kModified where nothing records one, e.g. existence bits 2 (the
    // creation bit clear), subtype 2, or a 20-byte attribute too short for its time.
    LONGLONG Creation;
  } cases[] = {
      {"plain entry, no attributes", false, 0, {}, kModified},
      {"plain entry, File Times", false, 0, {{udf::EA_FILE_TIMES, kTimesLength, 1, kCreatedA}}, kCreatedA},
      {"plain entry, Information Times", false, 0, {{udf::EA_INFORMATION_TIMES, kTimesLength, 1, kCreatedA}},
       kCreatedA},
      {"File Times without a creation time", false, 0, {{udf::EA_FILE_TIMES, kTimesLength, 2, kCreatedA}}, kModified},
      {"another subtype", false, 0, {{udf::EA_FILE_TIMES, kTimesLength, 1, kCreatedA, 2}}, kModified},
      {"after an attribute of another type", false, 0,
       {{2048 + 7, 12, 0, 0}, {udf::EA_FILE_TIMES, kTimesLength, 1, kCreatedA}}, kCreatedA},
      {"a second File Times that records one", false, 0,
       {{udf::EA_FILE_TIMES, kTimesLength, 0, kCreatedB}, {udf::EA_FILE_TIMES, kTimesLength, 1, kCreatedA}}, kCreatedA},
      {"the earlier of the two kinds", false, 0,
       {{udf::EA_INFORMATION_TIMES, kTimesLength, 1, kCreatedB}, {udf::EA_FILE_TIMES, kTimesLength, 1, kCreatedA}},
       kCreatedB},
      {"a time attribute too short for its time", false, 0, {{udf::EA_FILE_TIMES, 20, 1, 0}}, kModified},
      {"extended entry, its field", true, kCreatedB, {}, kCreatedB},
      {"extended entry, field 0, File Times", true, 0, {{udf::EA_FILE_TIMES, kTimesLength, 1, kCreatedA}}, kCreatedA},
      {"extended entry, attribute over the field", true, kCreatedB,
       {{udf::EA_FILE_TIMES, kTimesLength, 1, kCreatedA}}, kCreatedA},
  };
  for (const Case& c : cases) {
    EntryImage image(c.Extended, c.CreationField);
    // With no attributes Attributes isn't called, so the recorded area length stays zero and the
    // entry has no attribute area at all.
    if (!c.Attributes.empty()) image.Attributes(c.Attributes);
    LARGE_INTEGER times[3]{};
    ASSERT_EQ(STATUS_SUCCESS, Times(image, times)) << c.Name;
    // times[0] is the creation time, times[1] the access time and times[2] the modification time;
    // only the first varies between cases.
    EXPECT_EQ(c.Creation, times[0].QuadPart) << c.Name;
    EXPECT_EQ(kAccessed, times[1].QuadPart) << c.Name;
    EXPECT_EQ(kModified, times[2].QuadPart) << c.Name;
  }
}

TEST(EntryFileTimes, ADamagedAttributeAreaRaisesFileCorrupt) {
  struct Case {
    const char* Name;
    std::vector<Attribute> Attributes;
    // The length the plain entry claims for its area, each sized to one fault: 20 is below the
    // 24-byte header, 24 + 12 holds the header and one attribute header, 24 + 28 stops short of a
    // full time attribute, 24 + 12 + 8 leaves 8 bytes after a 12-byte attribute, and 2048 - 176 +
    // 4 ends four bytes past the block after the 176-byte fixed part.
    LONGLONG AreaLength;
  } cases[] = {
      {"shorter than its header", {}, 20},
      {"an attribute of length 0", {{9, 0, 0, 0}}, 24 + 12},
      {"an attribute shorter than its own header", {{9, 8, 0, 0}}, 24 + 12},
      {"an attribute longer than the area", {{udf::EA_FILE_TIMES, kTimesLength, 1, kCreatedA}}, 24 + 28},
      {"the next attribute misaligned", {{9, 14, 0, 0}, {udf::EA_FILE_TIMES, kTimesLength, 1, kCreatedA}}, -1},
      {"fewer bytes left than an attribute header", {{9, 12, 0, 0}}, 24 + 12 + 8},
      {"an area past the entry's block", {}, 2048 - 176 + 4},
  };
  for (const Case& c : cases) {
    // Every case uses a plain entry; in the misaligned case the 14-byte attribute puts the next
    // header two bytes off a multiple of four.
    EntryImage image(false);
    image.Attributes(c.Attributes, c.AreaLength);
    LARGE_INTEGER times[3]{};
    EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, Times(image, times)) << c.Name;
  }
}

TEST(EaScan, FindsEachWantedAttributeInTurnAndNothingInAnEmptyArea) {
  EntryImage image(true);
  image.Attributes({{udf::EA_FILE_TIMES, kTimesLength, 1, kCreatedA},
                    {udf::EA_INFORMATION_TIMES, kTimesLength, 1, kCreatedB},
                    {udf::EA_FILE_TIMES, kTimesLength, 1, kCreatedB}});
  IcbContext icb = image.Icb();
  RequestContext context{};
  EaCursor cursor;
  // The scan asks for EA_FILE_TIMES with subtype 1, so the Information Times attribute between the
  // two matches is stepped over.
  UdfBeginEaScan(&context, &cursor, &icb, udf::EA_FILE_TIMES, 1);
  // Matches are kept as offsets from the entry's start, and at most four are collected so a scan
  // that never ends still lets the test finish.
  std::vector<ptrdiff_t> found;
  while (found.size() < 4 && UdfFindNextEa(&context, &cursor)) found.push_back(cursor.Position - icb.Entry.Data);
  // 240 is the 216-byte extended fixed part plus the 24-byte header descriptor; 304 lies past the
  // first two attributes, 64 bytes together.
  EXPECT_EQ((std::vector<ptrdiff_t>{216 + 24, 216 + 24 + 64}), found);

  EntryImage empty(false);
  IcbContext none = empty.Icb();
  // The same context and cursor are reused, so beginning a scan must drop the earlier one; an
  // entry with no area yields no match.
  UdfBeginEaScan(&context, &cursor, &none, udf::EA_FILE_TIMES, 1);
  EXPECT_FALSE(UdfFindNextEa(&context, &cursor));
}

// Random attribute areas, a header's worth of them well formed: the times
// come out or the area is refused, and nothing is read outside the block.
TEST(EntryFileTimes, RandomAttributeAreasAreReadOrRefused) {
  // A fixed seed makes each round reproducible by the number the assertions print.
  std::mt19937 random(58);
  size_t refused = 0;
  for (int round = 0; round < 4000; ++round) {
    const bool extended = round % 2;
    EntryImage image(extended);
    std::vector<Attribute> attributes;
    // Up to three attributes per round: two-thirds of the full time length, the rest a random
    // length under 80, with mixed types, existence bits 0 to 3 and subtype 1 or 2.
    for (int n = int(random() % 4); n > 0; --n) {
      const ULONG types[] = {udf::EA_FILE_TIMES, udf::EA_INFORMATION_TIMES, 1, 2048};
      ULONG length = random() % 3 ? kTimesLength : ULONG(random() % 80);
      attributes.push_back({types[random() % 4], length, ULONG(random() % 4), kCreatedA, UCHAR(1 + random() % 2)});
    }
    ULONG taken = 24;
    for (const Attribute& a : attributes) taken += a.Length;
    // Rounds needing over 600 bytes are dropped, keeping the written area inside the 2048-byte
    // block after either fixed part.
    if (taken > 600) continue;
    // One round in four claims a random area length below 2100, which may be shorter than the
    // attributes or run past the block.
    const LONGLONG area = random() % 4 ? -1 : LONGLONG(random() % 2100);
    image.Attributes(attributes, area);
    LARGE_INTEGER times[3]{};
    const NTSTATUS status = Times(image, times);
    if (status == STATUS_FILE_CORRUPT_ERROR) {
      ++refused;
      continue;
    }
    // Anything but success or the corrupt status fails; on success the creation time can only be
    // the fallback or the one time every attribute carries.
    ASSERT_EQ(STATUS_SUCCESS, status) << round;
    EXPECT_TRUE(times[0].QuadPart == kModified || times[0].QuadPart == kCreatedA) << round;
  }
  // At least one refusal shows the random areas reach the damaged path.
  EXPECT_GT(refused, 0u);
}

}  // namespace
