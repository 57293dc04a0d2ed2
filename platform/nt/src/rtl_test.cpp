// Run-time library: strings and upcasing, the OEM code page, generic tables
// over splay trees, bitmaps and time fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "nt/rtl.h"

namespace {

// Tests the run-time library against fixed expectations and, for generic tables, against std::set
// as a reference model. String tests cover upcasing across the 16-bit plane, comparison, prefixing
// and bounded appends. OEM tests switch the process-wide code page and reset it after each test.
// Bitmap tests lay out known clear runs and probe each search routine, and time tests convert one
// date both ways and try a list of invalid fields. U wraps RtlInitUnicodeString so a literal
// becomes a counted view of it, with nothing to free.
UNICODE_STRING U(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

TEST(RtlStringTest, UpcasingCoversTheWholePlane) {
  struct Row {
    WCHAR In, Out;
  };
  // Rows include characters that must map to themselves, such as a digit, a letter whose expected
  // result is unchanged and a character with no case pair, so identity entries are checked as well
  // as the changed ones.
  for (Row r : {Row{u'a', u'A'}, Row{u'z', u'Z'}, Row{u'1', u'1'}, Row{u'\u00E9', u'\u00C9'},
                Row{u'\u00FF', u'\u0178'}, Row{u'\u00DF', u'\u00DF'}, Row{u'\u0101', u'\u0100'},
                Row{u'\u03B1', u'\u0391'}, Row{u'\u0430', u'\u0410'}, Row{u'\u0561', u'\u0531'},
                Row{u'\uFF41', u'\uFF21'}, Row{u'\u3042', u'\u3042'}})
    EXPECT_EQ(r.Out, RtlUpcaseUnicodeChar(r.In)) << std::hex << int(r.In);
  UNICODE_STRING a = U(u"Ostrel\u00E9.txt"), b = U(u"OSTREL\u00C9.TXT");
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
  // The lengths match, so the FALSE comes only from code units that differ in case.
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
  UNICODE_STRING up{};
  // With allocate TRUE the library owns up.Buffer, which must go back through
  // RtlFreeUnicodeString.
  ASSERT_EQ(STATUS_SUCCESS, RtlUpcaseUnicodeString(&up, &a, TRUE));
  EXPECT_TRUE(RtlEqualUnicodeString(&up, &b, FALSE));
  RtlFreeUnicodeString(&up);
  UNICODE_STRING prefix = U(u"ostrel");
  EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &a, TRUE));
  // The first six characters match ignoring case, so the result is the byte-length difference: 12
  // - 22 = -10.
  EXPECT_LT(RtlCompareUnicodeString(&prefix, &a, TRUE), 0);
}

TEST(RtlStringTest, AppendingRespectsTheBuffer) {
  WCHAR buffer[8];
  // MaximumLength is 16 bytes, room for seven characters plus a terminator.
  UNICODE_STRING d{0, sizeof buffer, buffer};
  EXPECT_EQ(STATUS_SUCCESS, RtlAppendUnicodeToString(&d, u"abc"));
  // After "abc" (6 bytes) and "defg" (8 bytes) the length is 14, and 14 + 2 <= 16, so a terminator
  // is still written.
  EXPECT_EQ(STATUS_SUCCESS, RtlAppendUnicodeToString(&d, u"defg"));
  // Adding "hi" would need 18 bytes, so the append is refused whole and the string stays
  // "abcdefg".
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, RtlAppendUnicodeToString(&d, u"hi"));
  UNICODE_STRING want = U(u"abcdefg");
  EXPECT_TRUE(RtlEqualUnicodeString(&d, &want, FALSE));
}

class OemTest : public ::testing::Test {
 protected:
  // The code page is process-wide state, so each test restores 437 and later tests never inherit
  // 932.
  void TearDown() override { RtlSetOemCodePageForTest(437); }
};

TEST_F(OemTest, CodePage437RoundTripsAndMarksTheUnmappable) {
  EXPECT_FALSE(NLS_MB_OEM_CODE_PAGE_TAG);
  UNICODE_STRING name = U(u"caf\u00E9.txt");
  OEM_STRING oem{};
  // Upcasing happens before mapping, so é reaches the code page as É and comes out as the single
  // byte the test expects.
  ASSERT_EQ(STATUS_SUCCESS, RtlUpcaseUnicodeStringToCountedOemString(&oem, &name, TRUE));
  EXPECT_EQ(std::string("CAF\x90.TXT"), std::string(oem.Buffer, oem.Length));
  UNICODE_STRING back{};
  // Converting back gives the upcased name, not the original, because the lowercase letters were
  // dropped on the way out.
  ASSERT_EQ(STATUS_SUCCESS, RtlOemStringToCountedUnicodeString(&back, &oem, TRUE));
  UNICODE_STRING want = U(u"CAF\u00C9.TXT");
  EXPECT_TRUE(RtlEqualUnicodeString(&back, &want, FALSE));
  RtlFreeUnicodeString(&back);
  RtlFreeOemString(&oem);
  UNICODE_STRING greek = U(u"\u03BB.txt");  // no lambda in code page 437
  // The lambda has no entry in the reverse map, and the buffer allocated for it is freed, so
  // Buffer is null afterwards.
  EXPECT_EQ(STATUS_UNMAPPABLE_CHARACTER, RtlUnicodeStringToCountedOemString(&oem, &greek, TRUE));
  EXPECT_EQ(nullptr, oem.Buffer);
}

TEST_F(OemTest, CodePage932UsesLeadBytes) {
  RtlSetOemCodePageForTest(932);
  EXPECT_TRUE(NLS_MB_OEM_CODE_PAGE_TAG);
  EXPECT_TRUE(RtlIsLeadDbcsCharacter(0x82));
  EXPECT_FALSE(RtlIsLeadDbcsCharacter('A'));
  UNICODE_STRING name = U(u"\u3042a\uFF71");  // hiragana a, 'a', half-width katakana a
  OEM_STRING oem{};
  // Three characters become four bytes: the hiragana needs a lead and a trail byte, and the other
  // two need one each.
  ASSERT_EQ(STATUS_SUCCESS, RtlUnicodeStringToCountedOemString(&oem, &name, TRUE));
  EXPECT_EQ(std::string("\x82\xA0" "a\xB1"), std::string(oem.Buffer, oem.Length));
  WCHAR out[8];
  ULONG bytes = 0;
  // Output size is counted in bytes: four OEM bytes decode to three WCHARs, so 6 bytes are
  // reported.
  ASSERT_EQ(STATUS_SUCCESS, RtlOemToUnicodeN(out, sizeof out, &bytes, oem.Buffer, oem.Length));
  EXPECT_EQ(6u, bytes);
  EXPECT_EQ(u'\u3042', out[0]);
  EXPECT_EQ(u'a', out[1]);
  EXPECT_EQ(u'\uFF71', out[2]);
  RtlFreeOemString(&oem);
}

// ---- Generic tables ----------------------------------------------------------------

RTL_GENERIC_COMPARE_RESULTS CompareInts(PRTL_GENERIC_TABLE, PVOID a, PVOID b) {
  // Both arguments are read as ints, so the table must only ever hold int elements.
  int x = *static_cast<int*>(a), y = *static_cast<int*>(b);
  return x < y ? GenericLessThan : x > y ? GenericGreaterThan : GenericEqual;
}
// Allocations carry their own tag so the leak check at the end counts only this table's nodes.
PVOID Allocate(PRTL_GENERIC_TABLE, ULONG bytes) { return ExAllocatePoolWithTag(PagedPool, bytes, TAG("Tgen")); }
void Free(PRTL_GENERIC_TABLE, PVOID p) { ExFreePool(p); }

TEST(GenericTableTest, BehavesAsAnOrderedSetUnderRandomUse) {
  RTL_GENERIC_TABLE table;
  RtlInitializeGenericTable(&table, CompareInts, Allocate, Free, nullptr);
  std::set<int> model;
  // A fixed seed keeps the 3000 steps the same on every run, and values 0..199 make duplicates and
  // misses common.
  std::mt19937 rng(7);
  for (int step = 0; step < 3000; ++step) {
    int v = static_cast<int>(rng() % 200);
    switch (rng() % 3) {
      case 0: {
        BOOLEAN isNew = FALSE;
        auto* e = static_cast<int*>(RtlInsertElementGenericTable(&table, &v, sizeof v, &isNew));
        ASSERT_EQ(v, *e);
        // isNew must be TRUE only when the model did not already hold the value.
        EXPECT_EQ(model.insert(v).second, isNew != FALSE);
        // The returned element must sit RTL_GENERIC_TABLE_HEADER_SIZE bytes past the root node,
        // meaning the inserted or found node is now the root.
        EXPECT_EQ(e, table.TableRoot ? reinterpret_cast<int*>(reinterpret_cast<char*>(table.TableRoot) +
                                                               RTL_GENERIC_TABLE_HEADER_SIZE)
                                     : nullptr)
            << "the element found is splayed to the root";
        break;
      }
      case 1:
        // Delete must report success exactly when the value was in the model.
        EXPECT_EQ(model.erase(v) == 1, RtlDeleteElementGenericTable(&table, &v) != FALSE);
        break;
      default: {
        auto* e = static_cast<int*>(RtlLookupElementGenericTable(&table, &v));
        EXPECT_EQ(model.count(v) == 1, e != nullptr);
      }
    }
  }
  std::vector<int> inOrder;
  // The cursor starts null and each call advances it; walking without splaying leaves the tree
  // shape alone and yields ascending order.
  PVOID key = nullptr;
  while (auto* e = static_cast<int*>(RtlEnumerateGenericTableWithoutSplaying(&table, &key))) inOrder.push_back(*e);
  EXPECT_EQ(std::vector<int>(model.begin(), model.end()), inOrder);
  EXPECT_EQ(model.size(), RtlNumberGenericTableElements(&table));
  while (!model.empty()) {
    int v = *model.begin();
    model.erase(model.begin());
    // Deleting smallest first empties the table, and each deletion must hit an existing element.
    ASSERT_TRUE(RtlDeleteElementGenericTable(&table, &v));
  }
  EXPECT_TRUE(RtlIsGenericTableEmpty(&table));
  // Zero live allocations under the tag shows every node went back through Free.
  EXPECT_EQ(0u, ExPoolTagAllocations(TAG("Tgen")));
}

// ---- Bitmaps ---------------------------------------------------------------------------

TEST(BitmapTest, FindsRunsWithWrapAndBackwards) {
  // 70 bits need three ULONGs (96 bits); the searches never read past bit 69.
  ULONG bits[3] = {};
  RTL_BITMAP map;
  RtlInitializeBitMap(&map, bits, 70);
  RtlSetAllBits(&map);
  RtlClearBits(&map, 5, 4);    // 5..8
  RtlClearBits(&map, 40, 20);  // 40..59
  RtlClearBits(&map, 66, 4);   // 66..69
  // 4 + 20 + 4 = 28 clear bits.
  EXPECT_EQ(28u, RtlNumberOfClearBits(&map));
  // Starting at 10 skips the 5..8 run, so the first five clear bits in a row are at 40.
  EXPECT_EQ(40u, RtlFindClearBits(&map, 5, 10));
  // From 67 only bits 67..69 remain, three bits, so the second pass starts again at 0 and finds
  // 5..8.
  EXPECT_EQ(5u, RtlFindClearBits(&map, 4, 67)) << "wraps round to the start";
  EXPECT_EQ(66u, RtlFindClearBits(&map, 4, 62));
  // No run reaches 21 bits, so both passes fail.
  EXPECT_EQ(MAXULONG, RtlFindClearBits(&map, 21, 0));
  ULONG start = 0;
  EXPECT_EQ(20u, RtlFindLongestRunClear(&map, &start));
  EXPECT_EQ(40u, start);
  // Going back from 63, the set bits 63..60 are skipped, then the clear run 59..40 is counted.
  EXPECT_EQ(20u, RtlFindLastBackwardRunClear(&map, 63, &start));
  EXPECT_EQ(40u, start);
  EXPECT_EQ(20u, RtlFindNextForwardRunClear(&map, 9, &start));
  EXPECT_EQ(40u, start);
  // Takes 40..42 and sets them, leaving 43..59 clear.
  EXPECT_EQ(40u, RtlFindClearBitsAndSet(&map, 3, 40));
  EXPECT_TRUE(RtlAreBitsSet(&map, 40, 3));
  EXPECT_TRUE(RtlAreBitsClear(&map, 43, 17));
  // 66 + 5 = 71 is past the 70-bit size, so the range check refuses it before any bit is read.
  EXPECT_FALSE(RtlAreBitsClear(&map, 66, 5)) << "past the end";
}

TEST(BitmapTest, FirstRunClearFromBitZero) {
  // Zero-initialised, so all 40 bits start clear.
  ULONG bits[2] = {};
  RTL_BITMAP map;
  RtlInitializeBitMap(&map, bits, 40);
  ULONG start = 99;
  // start is preset to 99 to show the call overwrites it.
  EXPECT_EQ(40u, RtlFindFirstRunClear(&map, &start));
  EXPECT_EQ(0u, start);
  RtlSetAllBits(&map);
  RtlClearBits(&map, 30, 3);
  RtlClearBits(&map, 35, 5);  // longer, but later
  // The earlier run wins even though 35..39 is longer.
  EXPECT_EQ(3u, RtlFindFirstRunClear(&map, &start));
  EXPECT_EQ(30u, start);
  RtlSetAllBits(&map);
  EXPECT_EQ(0u, RtlFindFirstRunClear(&map, &start)) << "no clear bit";
  RtlClearBits(&map, 39, 1);
  EXPECT_EQ(1u, RtlFindFirstRunClear(&map, &start)) << "a run at the very end";
  EXPECT_EQ(39u, start);
}

// ---- Time ------------------------------------------------------------------------------

TEST(TimeFieldsTest, ConvertBothWaysAndRefuseBadFields) {
  TIME_FIELDS f{2000, 2, 29, 13, 14, 15, 160, 0};
  LARGE_INTEGER t;
  ASSERT_TRUE(RtlTimeFieldsToTime(&f, &t));
  // Worked: DaysBeforeYear(2000) = 145731, plus 31 + 28 days gives 145790 days; 145790 ×
  // 864000000000 + 47655160 ms × 10000 = 125963036551600000.
  EXPECT_EQ(125963036551600000LL, t.QuadPart);
  TIME_FIELDS back;
  RtlTimeToTimeFields(&t, &back);
  EXPECT_EQ(2000, back.Year);
  EXPECT_EQ(2, back.Month);
  EXPECT_EQ(29, back.Day);
  EXPECT_EQ(160, back.Milliseconds);
  // (145790 + 1) % 7 = 2, counting Sunday as 0.
  EXPECT_EQ(2, back.Weekday) << "a Tuesday";
  // Each row fails a different check: 1900 and 1999 are not leap years, month 13, year 0, hour 24,
  // and two years above 30827.
  for (TIME_FIELDS bad : {TIME_FIELDS{1900, 2, 29, 0, 0, 0, 0, 0}, TIME_FIELDS{1999, 2, 29, 0, 0, 0, 0, 0},
                          TIME_FIELDS{2000, 13, 1, 0, 0, 0, 0, 0}, TIME_FIELDS{0, 0, 0, 0, 0, 0, 0, 0},
                          TIME_FIELDS{2000, 1, 1, 24, 0, 0, 0, 0}, TIME_FIELDS{30828, 1, 1, 0, 0, 0, 0, 0},
                          TIME_FIELDS{32767, 12, 31, 0, 0, 0, 0, 0}})
    EXPECT_FALSE(RtlTimeFieldsToTime(&bad, &t));
  TIME_FIELDS last{30827, 12, 31, 23, 59, 59, 999, 0};
  EXPECT_TRUE(RtlTimeFieldsToTime(&last, &t));
  ASSERT_TRUE(RtlTimeFieldsToTime(&f, &t));
  // The bias is in 100-ns units: -60 × 600000000 = -36000000000, one hour, and local time is
  // system time minus the bias.
  ExSetTimeZoneBiasForTest(-60LL * 600000000);  // one hour east
  LARGE_INTEGER local;
  ExSystemTimeToLocalTime(&t, &local);
  EXPECT_EQ(t.QuadPart + 36000000000LL, local.QuadPart);
  // Reset because the bias is process-wide.
  ExSetTimeZoneBiasForTest(0);
}

}  // namespace
