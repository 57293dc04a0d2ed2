// Name handling: dissection, CS0, translation of names the system cannot
// show, 8.3 names, matching, collation and full names. Expected CRC digits
// were worked out apart from the driver (CRC-16, polynomial 0x1021, initial 0,
// over the UTF-16 units high byte first), with a bitwise CRC-CCITT of a few
// lines of Python over name.encode("utf-16-be"): "a:b" gives FD0D, "..." 9F77.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "counted_name.h"
#include "driver_fixture.h"
#include "udf_files.h"

namespace {

using udfdrv::testing::Name;
using udfdrv::testing::Str;

// Returns the short name that UdfGenerate8dot3Name writes into a stack buffer of
// UDF_SHORT_NAME_CHARS units. The output starts with length 0 and MaximumLength set to the
// buffer's size in bytes, so Str reads back only what the routine wrote.
std::u16string Generate(const std::u16string& name) {
  WCHAR buffer[UDF_SHORT_NAME_CHARS];
  UNICODE_STRING out{0, sizeof buffer, buffer};
  Name n(name);
  UdfGenerate8dot3Name(&n.s, &out);
  return Str(&out);
}

std::u16string Translate(const std::u16string& name) {
  // The vector holds UDF_TRANSLATED_NAME_BYTES / 2 units, so MaximumLength in bytes matches its
  // real size.
  std::vector<WCHAR> buffer(UDF_TRANSLATED_NAME_BYTES / 2);
  UNICODE_STRING out{0, UDF_TRANSLATED_NAME_BYTES, buffer.data()};
  Name n(name);
  UdfTranslateLongName(&n.s, &out);
  return Str(&out);
}

class NamesTest : public ::testing::Test {
 protected:
  // The CRC table is built once for the suite with polynomial 0x1021, the one the expected "#XXXX"
  // digits were worked out with.
  static void SetUpTestSuite() { UdfBuildCrcTable(0x1021); }
  // Some tests switch to code page 932, so each test ends back on 437, the single-byte page the
  // case tables below assume.
  void TearDown() override { RtlSetOemCodePageForTest(437); }
};

TEST_F(NamesTest, EightDotThreeLegality) {
  struct Case {
    std::u16string name;
    bool legal;
  } cases[] = {
      {u"NAME.TXT", true},   {u"name.txt", true},      {u"A", true},           {u"ABCDEFGH.ABC", true},
      {u"A.B.C", false},     {u"ABCDEFGHI.TXT", false}, {u"A B.TXT", false},    {u"NAME.", false},
      {u"ABCDEFGHI", false}, {u"A.ABCD", false},       {u"A+B.TXT", false},    {u"..", false},
      {u".", false},         {u"", false},             {u"ABC.TXTX1234", false}, {u"\u00e9T\u00c9.TXT", true},
      {u"\u4e00.TXT", false},  // no form in code page 437
  };
  for (const auto& c : cases) {
    Name n(c.name);
    // The message narrows each UTF-16 unit to a char, so it only labels the failing case.
    EXPECT_EQ(c.legal, !!UdfIs8dot3Name(&n.s)) << std::string(c.name.begin(), c.name.end());
  }
}

// The expected names show the form: upcased, spaces and "+" dropped or turned into "_", the base
// cut so that "#" and three characters still fit in eight, and the extension cut to three. For
// example, "ABCDEFGHI.TXT" keeps "ABCD", adds "#V6D", then ".TXT". In "A.B.C" the last dot starts
// the extension.
TEST_F(NamesTest, GeneratedShortNames) {
  struct Case {
    std::u16string name, shortName;
  } cases[] = {
      {u"Long file name.text", u"LONG#9KT.TEX"},
      {u"name.txt", u"NAME.TXT"},  // legal parts are only upcased
      {u"abcdefgh.ab", u"ABCDEFGH.AB"},
      {u"A.B.C", u"AB#DGY.C"},
      {u"ABCDEFGHI.TXT", u"ABCD#V6D.TXT"},
      {u"A B.TXT", u"AB#074.TXT"},
      {u"+1.TXT", u"_1#A54.TXT"},  // "+" has no place in a FAT name
  };
  for (const auto& c : cases) EXPECT_EQ(c.shortName, Generate(c.name)) << std::string(c.name.begin(), c.name.end());
  // Whatever case the caller passes, the short name is the same.
  EXPECT_EQ(Generate(u"LONG FILE NAME.TEXT"), Generate(u"long File name.TEXT"));
}

TEST_F(NamesTest, GeneratedShortNamesAreLegalAndRecognisedInADoubleByteCodePage) {
  // Code page 932 is double-byte. These names mix CJK characters with ASCII, a space and short
  // extensions, and only the form of the output is checked, not its exact text.
  RtlSetOemCodePageForTest(932);
  // Two-byte characters count two bytes of the eight.
  for (std::u16string name : {u"\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.txt", u"a\u65e5\u672c\u8a9e\u306e.t",
                              u"abc\u65e5\u672c\u8a9e\u306e\u30d5", u"\u65e5 \u672c"}) {
    std::u16string s = Generate(name);
    Name n(s);
    // Streaming the size keeps non-ASCII text out of the failure message.
    EXPECT_TRUE(UdfIs8dot3Name(&n.s)) << s.size();
    EXPECT_TRUE(UdfIsGenerated8dot3Name(&n.s));
  }
}

// The cases pin the form: "#" followed by exactly three characters, up to a dot or the end, counts
// as generated. Two or four characters do not count, and neither does a base longer than eight
// ("ABCDEFGH#XYZ").
TEST_F(NamesTest, GeneratedNameForm) {
  struct Case {
    std::u16string name;
    bool generated;
  } cases[] = {{u"LONG#9KT.TEX", true}, {u"AB#074", true},  {u"#ABC", true},  {u"A#BC", false},
               {u"AB#0745.TXT", false}, {u"ABC", false},    {u"A#BC.E#FGH", true}, {u"ABCDEFGH#XYZ.T", false}};
  for (const auto& c : cases) {
    Name n(c.name);
    EXPECT_EQ(c.generated, !!UdfIsGenerated8dot3Name(&n.s)) << std::string(c.name.begin(), c.name.end());
  }
}

// x250 holds 248 characters. "a?" + 298 x is 300 units, which translates to "a_" + 248 x +
// "#DA0F", that is 2 + 248 + 5 = 255 units. The ".txt" case gives 2 + 244 + 5 + 4 = 255 units.
TEST_F(NamesTest, LongNameTranslation) {
  std::u16string x250(248, u'x'), x244(244, u'x');
  struct Case {
    std::u16string name, shown;
  } cases[] = {
      {u"a?" + std::u16string(298, u'x'), u"a_" + x250 + u"#DA0F"},
      {u"a?" + std::u16string(294, u'x') + u".txt", u"a_" + x244 + u"#DB1A.txt"},
      {u"...", u"#9F77"},
      {u"a:b", u"a_b#FD0D"},
      {u"readme.t?t", u"readme#14AB.t_t"},
  };
  // Illegal characters become "_", and "#" plus four CRC digits of the untranslated name goes
  // before the extension. "..." keeps nothing but the suffix.
  for (const auto& c : cases) EXPECT_EQ(c.shown, Translate(c.name)) << c.name.size();
  EXPECT_EQ(255u, Translate(u"a?" + std::u16string(298, u'x')).size());
  // Only the first four units are compared, so the CRC digits of this name need not be known.
  EXPECT_EQ(u"a_b#", Translate(u"a::::b").substr(0, 4));  // one "_" for a run
}

// The first byte is the compression identifier, 8 or 16. With 16 the characters take two bytes
// each, so the length minus the identifier must be even. When length is 0, the field size is used
// and the field's last byte records the used length.
TEST_F(NamesTest, Cs0Validation) {
  struct Case {
    std::vector<UCHAR> bytes;
    ULONG length, field;
    bool valid;
  } cases[] = {
      {{8, 'a', 'b'}, 3, 0, true},
      {{16, 0, 'a'}, 3, 0, true},
      {{16, 0, 'a', 0}, 4, 0, false},  // identifier 16 with an even length
      {{0, 'a'}, 2, 0, false},
      {{8}, 1, 0, false},
      {{8, 'a', 'b', 0, 3}, 0, 5, true},  // the length in the field's last byte
      {{8, 'a', 'b', 0, 6}, 0, 5, false},  // and beyond the field
      {{8, 'a', 'b', 0, 0}, 0, 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, !!UdfIsValidCs0(c.bytes.data(), c.length, c.field)) << c.bytes.size();
}

TEST_F(NamesTest, Cs0DecodeAndLegalCharacters) {
  const UCHAR eight[] = {8, 'A', 0xE9, 'z'};
  const UCHAR sixteen[] = {16, 0x4E, 0x00, 0x00, 'b'};
  WCHAR buffer[8];
  UNICODE_STRING out{0, sizeof buffer, buffer};
  // The arguments are bytes, length, field size and output. A nonzero length with field 0 decodes
  // exactly that many bytes.
  UdfCs0ToUnicode(eight, sizeof eight, 0, &out);
  EXPECT_EQ(u"A\u00e9z", Str(&out));
  UdfCs0ToUnicode(sixteen, sizeof sixteen, 0, &out);
  EXPECT_EQ(u"\u4e00b", Str(&out));
  // A MaximumLength of 4 bytes has room for two units, so only "A" and the accented e come out.
  UNICODE_STRING small{0, 4, buffer};  // cut to the room
  UdfCs0ToUnicode(eight, sizeof eight, 0, &small);
  EXPECT_EQ(u"A\u00e9", Str(&small));

  // Both identifiers are accepted for plain text, while "*", ":" and control byte 0x01 are refused
  // in either width.
  EXPECT_TRUE(UdfIsLegalCs0Name(eight, sizeof eight));
  EXPECT_TRUE(UdfIsLegalCs0Name(sixteen, sizeof sixteen));
  const UCHAR star[] = {8, 'a', '*'};
  const UCHAR colon[] = {16, 0, ':', 0, 'a'};
  const UCHAR control[] = {8, 0x01};
  EXPECT_FALSE(UdfIsLegalCs0Name(star, sizeof star));
  EXPECT_FALSE(UdfIsLegalCs0Name(colon, sizeof colon));
  EXPECT_FALSE(UdfIsLegalCs0Name(control, sizeof control));
}

TEST_F(NamesTest, DstringLengthSaysWhatWasWritten) {
  Name label(u"LABEL");
  UCHAR field[8];
  // An 8-byte field loses one byte to the identifier and one to the recorded length. That leaves 6
  // bytes, three 16-bit units, so "LABEL" is cut to "LAB".
  UdfWriteDstring16(&label.s, sizeof field, field);
  EXPECT_EQ(16, field[0]);
  EXPECT_EQ(7, field[7]);  // three whole characters and the identifier
  EXPECT_TRUE(UdfIsValidCs0(field, 0, sizeof field));
  WCHAR buffer[8];
  UNICODE_STRING out{0, sizeof buffer, buffer};
  // Length 0 with field size 8 makes the decoder read the used length from field[7].
  UdfCs0ToUnicode(field, 0, sizeof field, &out);
  EXPECT_EQ(u"LAB", Str(&out));
}

TEST_F(NamesTest, CollationAndMatching) {
  Name a(u"A"), ab(u"AB"), b(u"B"), lower(u"a");
  // The comparison returns -1, 0 or 1 by code units: a prefix sorts first, "B" beats "AB" at the
  // first unit, and case counts ('A' is 0x41, 'a' is 0x61).
  EXPECT_EQ(-1, UdfCompareNames(&a.s, &ab.s));
  EXPECT_EQ(1, UdfCompareNames(&b.s, &ab.s));
  EXPECT_EQ(0, UdfCompareNames(&ab.s, &ab.s));
  EXPECT_NE(0, UdfCompareNames(&a.s, &lower.s));
  Name high(u"\u00e9"), low(u"z");  // code units compare unsigned
  // 0xE9 is above 'z' (0x7A), so the accented name sorts after it.
  EXPECT_EQ(1, UdfCompareNames(&high.s, &low.s));

  Name file(u"README.TXT"), star(u"*.TXT"), quest(u"READ??.TXT"), other(u"*.DOC");
  // With TRUE the expression's "*" and "?" act as wildcards. With FALSE the expression is compared
  // as it stands and case must agree, as the cases below show.
  EXPECT_TRUE(UdfIsNameMatch(&file.s, &star.s, TRUE));
  EXPECT_TRUE(UdfIsNameMatch(&file.s, &quest.s, TRUE));
  EXPECT_FALSE(UdfIsNameMatch(&file.s, &other.s, TRUE));
  EXPECT_FALSE(UdfIsNameMatch(&file.s, &star.s, FALSE));
  Name same(u"README.TXT"), mixed(u"ReadMe.txt");
  EXPECT_TRUE(UdfIsNameMatch(&file.s, &same.s, FALSE));
  EXPECT_FALSE(UdfIsNameMatch(&file.s, &mixed.s, FALSE));
}

TEST_F(NamesTest, DissectionAndHostileComponents) {
  // The string is "a", two backslashes, "bc", then a trailing backslash.
  Name path(u"a\\\\bc\\");
  UNICODE_STRING rest = path.s, c;
  std::vector<std::u16string> parts;
  // The cap of five calls stops the loop should rest never shrink.
  for (int i = 0; i < 5 && rest.Length; ++i) {
    UdfDissectName(&rest, &c);
    parts.push_back(Str(&c));
  }
  // The doubled separator yields an empty component, while the trailing one yields none.
  EXPECT_EQ((std::vector<std::u16string>{u"a", u"", u"bc"}), parts);

  // UdfCheckComponentName raises instead of returning a status. The handler catches every
  // exception and keeps its code, so STATUS_SUCCESS means nothing was raised.
  auto status = [](const std::u16string& name) {
    Name n(name);
    RequestContext context{};
    NTSTATUS result = STATUS_SUCCESS;
    NtTryExcept([&] { UdfCheckComponentName(&context, &n.s); },
                [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
                [&](NTSTATUS code) { result = code; });
    return result;
  };
  EXPECT_EQ(STATUS_SUCCESS, status(u"file name.txt"));
  // 255 units is accepted, while the 256-unit name below is refused.
  EXPECT_EQ(STATUS_SUCCESS, status(std::u16string(255, u'n')));
  for (std::u16string bad : {std::u16string(u""), std::u16string(u"."), std::u16string(u".."),
                             std::u16string(256, u'n'), std::u16string(u"a*"), std::u16string(u"a?b"),
                             std::u16string(u"a<b"), std::u16string(u"a:b"), std::u16string(u"a|b"),
                             std::u16string(u"a\x01")})
    EXPECT_EQ(STATUS_OBJECT_NAME_INVALID, status(bad)) << bad.size();
}

// Random CS0 identifiers through validation, decoding, translation and 8.3
// generation: what comes out is always bounded and legal.
TEST_F(NamesTest, FuzzedIdentifiersDecodeToLegalBoundedNames) {
  // A fixed seed makes every run the same, and failures report the round.
  std::mt19937 random(19);
  const UCHAR specials[] = {'.', ' ', '*', '?', ':', '"', '/', '\\', '|', '<', '>', 0, 0x7F, 0x80, 0xFF, '#'};
  std::vector<WCHAR> decoded(256), shown(UDF_TRANSLATED_NAME_BYTES / 2);
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 1 to 255. One identifier in four is a random byte, which validation mostly
    // rejects, and the rest are 8 or 16.
    std::vector<UCHAR> id(1 + random() % 255);
    id[0] = (random() % 4 == 0) ? static_cast<UCHAR>(random()) : ((random() & 1) ? 8 : 16);
    for (size_t i = 1; i < id.size(); ++i)
      id[i] = (random() % 3 == 0) ? specials[random() % sizeof specials] : static_cast<UCHAR>('a' + random() % 26);
    auto length = static_cast<ULONG>(id.size());
    if (!UdfIsValidCs0(id.data(), length, 0)) continue;
    UNICODE_STRING raw{0, 512, decoded.data()};
    UdfCs0ToUnicode(id.data(), length, 0, &raw);
    // Each decoded unit is 2 bytes. With 8, every byte after the identifier becomes a unit; with
    // 16, two bytes make one. For example, length 5 gives 8 bytes with 8 and 4 bytes with 16,
    // within the 512-byte buffer.
    ASSERT_EQ((id[0] == 16 ? 1 : 2) * (length - 1), raw.Length);
    bool legal = UdfIsLegalCs0Name(id.data(), length);
    UNICODE_STRING out{0, UDF_TRANSLATED_NAME_BYTES, shown.data()};
    // Legal names are kept as decoded, and only illegal ones go through translation.
    if (legal) {
      out = raw;
    } else {
      UdfTranslateLongName(&raw, &out);
    }
    ASSERT_GT(out.Length, 0);
    ASSERT_LE(out.Length, UDF_MAX_COMPONENT_CHARS * 2);
    for (ULONG i = 0; i < out.Length / 2; ++i) ASSERT_TRUE(UdfIsLegalNameChar(out.Buffer[i])) << round;
    // A name that is not already 8.3 gets a generated short name, which must itself pass the 8.3
    // test.
    if (!UdfIs8dot3Name(&out)) {
      std::u16string s = Generate(Str(&out));
      Name n(s);
      ASSERT_TRUE(UdfIs8dot3Name(&n.s)) << round << " " << std::string(s.begin(), s.end());
    }
  }
}

class FullNameTest : public UdfDriverTest {};

TEST_F(FullNameTest, FullNamesFromTheParentAndBuiltFromLinks) {
  PIRP_CONTEXT c = NewContext(IRP_MJ_CREATE, TRUE);
  PFCB root = MakeFcb(UDF_NTC_FCB_ROOT, 10, nullptr);
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 11, root);
  PFCB file = MakeFcb(UDF_NTC_FCB_DATA, 12, dir);
  Name rootName(u""), dirName(u"Dir"), fileName(u"File.txt");
  KeEnterCriticalRegion();
  UdfSetFcbFullName(c, root, &rootName.s);
  // The root, given an empty name, gets a lone backslash.
  EXPECT_EQ(u"\\", Str(&root->FullName));
  // A parent without a full name leaves the child without one.
  UdfSetFcbFullName(c, file, &fileName.s);
  EXPECT_EQ(nullptr, file->FullName.Buffer);
  UdfSetFcbFullName(c, dir, &dirName.s);
  UdfSetFcbFullName(c, file, &fileName.s);
  EXPECT_EQ(u"\\Dir\\File.txt", Str(&file->FullName));
  // The full-name buffer is sized in multiples of 4 bytes.
  EXPECT_EQ(0u, file->FullName.MaximumLength % 4);
  WCHAR buffer[16];
  UNICODE_STRING last{0, sizeof buffer, buffer};
  // Only the last component is copied, 8 units into a 16-unit buffer.
  UdfGetFinalComponent(c, file, &last);
  EXPECT_EQ(u"File.txt", Str(&last));

  // Built on demand from the links' names (the fixture names links CHILD).
  ExFreePool(dir->FullName.Buffer);
  // Both names are freed and zeroed, so UdfBuildFullName has to rebuild them from the links.
  dir->FullName = UNICODE_STRING{};
  ExFreePool(file->FullName.Buffer);
  file->FullName = UNICODE_STRING{};
  UdfBuildFullName(c, file);
  EXPECT_EQ(u"\\CHILD\\CHILD", Str(&file->FullName));
  // FinalNameLength is in bytes: "CHILD" is 5 units, so 10.
  EXPECT_EQ(10, file->FinalNameLength);
  root->FullName = UNICODE_STRING{};
  BOOLEAN removed = FALSE;
  // The teardown starts from the file, and removed reports that the structures went away.
  UdfTeardownStructures(c, file, FALSE, &removed);
  EXPECT_TRUE(removed);
  KeLeaveCriticalRegion();
  // The request context goes back to the lookaside list of request contexts.
  ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
}

}  // namespace
