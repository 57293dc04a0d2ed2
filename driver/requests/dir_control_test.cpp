// Directory control through IRPs: listings of every volume of the mount
// table and of foreign volumes checked against udfdump, the information
// classes, wildcards, restart and index-specified scans, single entries,
// short buffers, and change notification on a read-only volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "directory_writer.h"
#include "ostrel/mmc/drive_store.h"
#include "nt/harness.h"
#include "nt/notify.h"
#include "populated_volume.h"
#include "query_paths.h"
#include "udf_image_walk.h"
#include "udf_requests.h"
#include "udf_test_support.h"
#include "volume_cases.h"

namespace udfdrv::testing {
namespace {

struct Listed {
  std::u16string Name, ShortName;
  ULONG Index = 0;
  LONGLONG Size = 0;
  ULONG Attributes = 0;
  LARGE_INTEGER Creation{}, LastWrite{}, LastAccess{};
};

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Walks a buffer of class-3 entries.
std::vector<Listed> ParseBoth(const std::vector<UCHAR>& buffer, ULONG_PTR bytes) {
  std::vector<Listed> out;
  if (bytes == 0) return out;
  for (ULONG at = 0;;) {
    auto* e = reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(buffer.data() + at);
    Listed l;
    // A cut entry (the overflow status) gives the name's full length but
    // holds only what fits in the bytes returned.
    const ULONG nameAt = at + offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
    const ULONG nameBytes = std::min<ULONG>(e->FileNameLength, bytes > nameAt ? ULONG(bytes - nameAt) : 0);
    l.Name.assign(reinterpret_cast<const char16_t*>(buffer.data() + nameAt), nameBytes / 2);
    l.ShortName.assign(reinterpret_cast<const char16_t*>(e->ShortName), e->ShortNameLength / 2);
    l.Index = e->FileIndex;
    l.Size = e->EndOfFile.QuadPart;
    l.Attributes = e->FileAttributes;
    l.Creation = e->CreationTime;
    l.LastWrite = e->LastWriteTime;
    l.LastAccess = e->LastAccessTime;
    EXPECT_EQ(0u, at % 8);
    EXPECT_EQ((e->EndOfFile.QuadPart + 2047) & ~2047LL, e->AllocationSize.QuadPart);
    out.push_back(l);
    if (!e->NextEntryOffset) break;
    at += e->NextEntryOffset;
    EXPECT_LT(at, bytes);
  }
  return out;
}

// An entry of udfdump's complete directory dump.
struct Dumped {
  std::string Name;
  bool Directory = false;
  ULONGLONG Length = 0;
  std::string Access, Modification, Creation;
};

// "(2026 12 14 at 14:08:26.38.63.89)" for an NT time: seconds, then
// centiseconds, hundreds of microseconds and microseconds.
std::string DumpTime(LARGE_INTEGER t) {
  TIME_FIELDS f;
  RtlTimeToTimeFields(&t, &f);
  ULONG micro = static_cast<ULONG>((t.QuadPart / 10) % 1000000);
  char s[64];
  std::snprintf(s, sizeof s, "(%04d %02d %02d at %02d:%02d:%02d.%02u.%02u.%02u)", f.Year, f.Month, f.Day, f.Hour,
                f.Minute, f.Second, micro / 10000, micro / 100 % 100, micro % 100);
  return s;
}

// Nothing when udfdump finds no root directory (it reads no volume of
// sequential media from an image file).
std::optional<std::vector<Dumped>> UdfDump(const std::string& image) {
  std::string out = Shell("timeout 120 udfdump -t -u 3 -b 2048 '" + image + "'");
  if (out.find("Root dir dump") == std::string::npos) return std::nullopt;
  std::vector<Dumped> entries;
  std::istringstream in(out.substr(out.find("Root dir dump")));
  std::string line;
  std::smatch m;
  static const std::regex name("Filename `(.*)`"), chars("File characteristics (\\d+)"),
      length("Information length +(\\d+)"), times("(Access|Modification|Creation) time +(\\(.*\\))");
  bool inFid = false;
  while (std::getline(in, line) && line.find("Streamdir dump") == std::string::npos) {
    if (line.find("File id entry") != std::string::npos) {
      entries.emplace_back();
      inFid = true;
    } else if (entries.empty()) {
      continue;
    } else if (std::regex_search(line, m, chars)) {
      entries.back().Directory = std::stoi(m[1]) & 2;
    } else if (std::regex_search(line, m, name)) {
      entries.back().Name = m[1];
      inFid = false;
    } else if (!inFid && std::regex_search(line, m, length)) {
      entries.back().Length = std::stoull(m[1]);
    } else if (!inFid && std::regex_search(line, m, times)) {
      std::string& slot = m[1] == "Access" ? entries.back().Access
                          : m[1] == "Modification" ? entries.back().Modification : entries.back().Creation;
      if (slot.empty()) slot = m[2];
    }
  }
  std::erase_if(entries, [](const Dumped& d) { return d.Name.empty(); });  // parent entries
  return entries;
}

// Partition blocks free on the built volumes, for laid-out directories.
constexpr uint32_t kLaidBlock = 12000;

class DirControlTest : public PopulatedVolume {
 public:
  void TearDown() override {
    for (PFILE_OBJECT f : open_) IoHarnessCloseHandle(f);
    open_.clear();
    PopulatedVolume::TearDown();
  }
  PFILE_OBJECT OpenDir(const std::u16string& path, NTSTATUS expected = STATUS_SUCCESS, ULONG fileObjectFlags = FO_SYNCHRONOUS_IO) {
    PFILE_OBJECT fo = nullptr;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(expected, IoHarnessOpen(cdrom_, path.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN,
                                      FILE_DIRECTORY_FILE | (fileObjectFlags ? FILE_SYNCHRONOUS_IO_NONALERT : 0),
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, fileObjectFlags, &fo, &iosb))
        << Narrow(path);
    if (fo) open_.push_back(fo);
    return fo;
  }
  NTSTATUS Query(PFILE_OBJECT dir, std::vector<Listed>* out, const std::u16string& pattern = u"", ULONG length = 4096,
                 bool restart = false, bool single = false) {
    std::vector<UCHAR> buffer(length);
    UNICODE_STRING name{static_cast<USHORT>(pattern.size() * 2), static_cast<USHORT>(pattern.size() * 2),
                        const_cast<PWCHAR>(pattern.data())};
    IO_STATUS_BLOCK iosb{};
    PVOID user = MmAllocateUserBuffer(PsGetCurrentProcess(), length);
    NTSTATUS status = IoHarnessQueryDirectory(dir, user, length, FileBothDirectoryInformation,
                                              pattern.empty() ? nullptr : &name, restart, single, &iosb);
    std::memcpy(buffer.data(), MmAccessUserBuffer(user, length), length);
    MmFreeUserBuffer(user);
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) *out = ParseBoth(buffer, iosb.Information);
    else out->clear();
    return status;
  }
  // Every entry of a directory, following the handle until no more files.
  std::vector<Listed> ListAll(PFILE_OBJECT dir, const std::u16string& pattern = u"") {
    std::vector<Listed> all, part;
    for (NTSTATUS s = Query(dir, &part, pattern); NT_SUCCESS(s); s = Query(dir, &part, pattern))
      all.insert(all.end(), part.begin(), part.end());
    return all;
  }
  // Lists the tree below `path` into `out` (path -> entry), dots left out.
  void ListTree(const std::u16string& path, std::map<std::string, Listed>* out) {
    PFILE_OBJECT dir = OpenDir(path);
    ASSERT_NE(nullptr, dir);
    for (const Listed& l : ListAll(dir)) {
      if (l.Name == u"." || l.Name == u"..") continue;
      std::u16string child = (path == u"\\" ? path : path + u"\\") + l.Name;
      (*out)[Narrow(child)] = l;
      if (l.Attributes & FILE_ATTRIBUTE_DIRECTORY) ListTree(child, out);
    }
  }
  // The listing of every directory against udfdump's dump of the image.
  void ExpectListingsAsUdfdumpShows() {
    std::map<std::string, Listed> listed;
    ASSERT_NO_FATAL_FAILURE(ListTree(u"\\", &listed));
    // udfdump leaves hidden entries out (the UDF 1.50 sparable volume's
    // Non-Allocatable Space file); they are listed with their attribute.
    std::erase_if(listed, [](const auto& e) { return e.second.Attributes & FILE_ATTRIBUTE_HIDDEN; });
    std::optional<std::vector<Dumped>> dump = UdfDump(image_);
    if (!dump) return;  // listed without a failure; udfdump cannot say more
    const std::vector<Dumped>& dumped = *dump;
    ASSERT_EQ(dumped.size(), listed.size());
    std::multiset<std::string> ours, theirs;
    for (const auto& [path, l] : listed) {
      bool directory = l.Attributes & FILE_ATTRIBUTE_DIRECTORY;
      std::string name = Narrow(l.Name);
      ours.insert(name + (directory ? "/" : " " + std::to_string(l.Size)) + " " + DumpTime(l.LastWrite) + " " +
                  DumpTime(l.LastAccess) + " " + DumpTime(l.Creation));
    }
    for (const Dumped& d : dumped)
      theirs.insert(d.Name + (d.Directory ? "/" : " " + std::to_string(d.Length)) + " " + d.Modification + " " +
                    d.Access + " " + (d.Creation.empty() ? d.Modification : d.Creation));
    EXPECT_EQ(theirs, ours);
  }

  std::vector<PFILE_OBJECT> open_;
};

TEST_F(DirControlTest, AForeignVolumeListsAsUdfdumpShowsIt) {
  ASSERT_NO_FATAL_FAILURE(MakeForeignVolume());
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  ExpectListingsAsUdfdumpShows();
}

class DirControlCases : public DirControlTest, public ::testing::WithParamInterface<MountCase> {};

TEST_P(DirControlCases, EveryBuiltVolumeListsAsUdfdumpShowsIt) {
  ASSERT_NO_FATAL_FAILURE(BuildAndInsert(*this, GetParam()));
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  ExpectListingsAsUdfdumpShows();
}

INSTANTIATE_TEST_SUITE_P(Volumes, DirControlCases, ::testing::ValuesIn(MountCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

std::vector<std::u16string> Names(const std::vector<Listed>& l) {
  std::vector<std::u16string> n;
  for (const Listed& e : l) n.push_back(e.Name);
  return n;
}

TEST_F(DirControlTest, ListingsInStreamOrderWithPatternsRestartsAndSingleEntries) {
  UdfData.ChangesAccepted = FALSE;  // the driver takes no changes: every volume is read-only
  ASSERT_NO_FATAL_FAILURE(MakeForeignVolume());
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PFILE_OBJECT root = OpenDir(u"\\");
  std::vector<Listed> all = ListAll(root);
  ASSERT_EQ((std::vector<std::u16string>{u"dir1", u"empty.txt", u"small.txt", u"page.bin"}), Names(all));
  EXPECT_TRUE(all[0].Attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(0, all[0].Size);
  EXPECT_EQ(5000, all[3].Size);
  EXPECT_TRUE(all[3].Attributes & FILE_ATTRIBUTE_READONLY) << "a read-only volume";
  std::vector<Listed> l;
  EXPECT_EQ(STATUS_NO_MORE_FILES, Query(root, &l));
  // Restart, one entry at a time.
  EXPECT_EQ(STATUS_SUCCESS, Query(root, &l, u"", 4096, true, true));
  EXPECT_EQ((std::vector<std::u16string>{u"dir1"}), Names(l));
  EXPECT_EQ(STATUS_SUCCESS, Query(root, &l, u"", 4096, false, true));
  EXPECT_EQ((std::vector<std::u16string>{u"empty.txt"}), Names(l));

  // Wildcards, case-insensitively on a case-insensitive handle; a short name.
  PFILE_OBJECT pattern = OpenDir(u"\\");
  EXPECT_EQ((std::vector<std::u16string>{u"empty.txt", u"small.txt"}), Names(ListAll(pattern, u"*.TXT")));
  PFILE_OBJECT none = OpenDir(u"\\");
  EXPECT_EQ(STATUS_NO_SUCH_FILE, Query(none, &l, u"*.doc"));
  EXPECT_EQ(STATUS_NO_SUCH_FILE, Query(none, &l, u"*.doc")) << "an error leaves the position";
  // An exact name: that one entry, then no more.
  PFILE_OBJECT exact = OpenDir(u"\\");
  EXPECT_EQ(STATUS_SUCCESS, Query(exact, &l, u"SMALL.TXT"));
  EXPECT_EQ((std::vector<std::u16string>{u"small.txt"}), Names(l));
  EXPECT_EQ(40, l[0].Size);
  EXPECT_EQ(u"", l[0].ShortName) << "a legal 8.3 name has no short name";
  EXPECT_EQ(STATUS_NO_MORE_FILES, Query(exact, &l, u"SMALL.TXT"));
}

TEST_F(DirControlTest, AShortBufferReturnsWhatFitsAndTheRestNextTime) {
  ASSERT_NO_FATAL_FAILURE(MakeForeignVolume());
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PFILE_OBJECT root = OpenDir(u"\\");
  std::vector<Listed> l;
  // "dir1" ends at 102 and "empty.txt" at 216 + 112; half of "small.txt" does not fit.
  EXPECT_EQ(STATUS_SUCCESS, Query(root, &l, u"", 216 + 94 + 10));
  EXPECT_EQ((std::vector<std::u16string>{u"dir1", u"empty.txt"}), Names(l));
  EXPECT_EQ(STATUS_SUCCESS, Query(root, &l));
  EXPECT_EQ((std::vector<std::u16string>{u"small.txt", u"page.bin"}), Names(l));
  // A first entry that does not fit is cut, with the overflow status.
  PFILE_OBJECT again = OpenDir(u"\\");
  EXPECT_EQ(STATUS_SUCCESS, Query(again, &l, u"", 4096, false, true));
  EXPECT_EQ(STATUS_SUCCESS, Query(again, &l, u"", 4096, false, true));
  EXPECT_EQ(STATUS_BUFFER_OVERFLOW, Query(again, &l, u"", 94 + 4));
  ASSERT_EQ(1u, l.size());
  EXPECT_EQ(u"sm", l[0].Name.substr(0, 2));
  EXPECT_EQ(STATUS_SUCCESS, Query(again, &l));
  EXPECT_EQ((std::vector<std::u16string>{u"page.bin"}), Names(l));
}

TEST_F(DirControlTest, IndexSpecifiedScansAndOtherClasses) {
  ASSERT_NO_FATAL_FAILURE(MakeForeignVolume());
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PFILE_OBJECT root = OpenDir(u"\\");
  std::vector<Listed> all = ListAll(root);
  ASSERT_EQ(4u, all.size());

  auto send = [&](ULONG infoClass, ULONG length, UCHAR flags, ULONG index, const std::u16string& resume,
                  std::vector<UCHAR>* out) {
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
    sl.MinorFunction = IRP_MN_QUERY_DIRECTORY;
    sl.Flags = flags;
    UNICODE_STRING name{static_cast<USHORT>(resume.size() * 2), static_cast<USHORT>(resume.size() * 2),
                        const_cast<PWCHAR>(resume.data())};
    sl.Parameters.QueryDirectory.Length = length;
    sl.Parameters.QueryDirectory.FileInformationClass = infoClass;
    sl.Parameters.QueryDirectory.FileIndex = index;
    sl.Parameters.QueryDirectory.FileName = resume.empty() ? nullptr : &name;
    PVOID user = MmAllocateUserBuffer(PsGetCurrentProcess(), length);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = IoHarnessCall(IoHarnessTargetDevice(root), root, sl, user, 0, &iosb);
    out->assign(length, 0);
    std::memcpy(out->data(), MmAccessUserBuffer(user, length), length);
    MmFreeUserBuffer(user);
    out->resize(iosb.Information);
    return status;
  };
  std::vector<UCHAR> out;
  // Resuming after "empty.txt" by its index and name, and from "." by name.
  ASSERT_EQ(STATUS_SUCCESS, send(FileBothDirectoryInformation, 4096, SL_INDEX_SPECIFIED, all[1].Index, u"empty.txt", &out));
  EXPECT_EQ((std::vector<std::u16string>{u"small.txt", u"page.bin"}), Names(ParseBoth(out, out.size())));
  ASSERT_EQ(STATUS_SUCCESS, send(FileBothDirectoryInformation, 4096, SL_INDEX_SPECIFIED, 0, u".", &out));
  EXPECT_EQ(Names(all), Names(ParseBoth(out, out.size())));

  // The names class and the other two directory classes.
  ASSERT_EQ(STATUS_SUCCESS, send(FileNamesInformation, 4096, SL_RESTART_SCAN, 0, u"", &out));
  auto* n = reinterpret_cast<FILE_NAMES_INFORMATION*>(out.data());
  EXPECT_EQ(24u, n->NextEntryOffset);  // "dir1" in 12 + 8 bytes, rounded to 8
  EXPECT_EQ(all[0].Index, n->FileIndex);
  ASSERT_EQ(STATUS_SUCCESS, send(FileDirectoryInformation, 4096, SL_RESTART_SCAN | SL_RETURN_SINGLE_ENTRY, 0, u"", &out));
  EXPECT_EQ(offsetof(FILE_DIRECTORY_INFORMATION, FileName) + 8, out.size());
  ASSERT_EQ(STATUS_SUCCESS, send(FileFullDirectoryInformation, 4096, SL_RESTART_SCAN | SL_RETURN_SINGLE_ENTRY, 0, u"", &out));
  EXPECT_EQ(offsetof(FILE_FULL_DIR_INFORMATION, FileName) + 8, out.size());
  EXPECT_EQ(STATUS_INVALID_INFO_CLASS, send(FileBasicInformation, 4096, 0, 0, u"", &out));
}

// The names and file ids a listing in one of the two classes that carry ids
// gives, "." and ".." among them.
std::map<std::u16string, LONGLONG> ListIds(PFILE_OBJECT dir, ULONG infoClass, std::vector<std::u16string>* names,
                                           std::vector<std::u16string>* shortNames) {
  constexpr ULONG kLength = 8192;
  PVOID user = MmAllocateUserBuffer(PsGetCurrentProcess(), kLength);
  IO_STATUS_BLOCK iosb{};
  std::map<std::u16string, LONGLONG> ids;
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessQueryDirectory(dir, user, kLength, infoClass, nullptr, TRUE, FALSE, &iosb));
  const auto* bytes = static_cast<const UCHAR*>(MmAccessUserBuffer(user, kLength));
  const bool both = infoClass == FileIdBothDirectoryInformation;
  const size_t nameAt = both ? offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName) : offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName);
  const size_t idAt = both ? offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileId) : offsetof(FILE_ID_FULL_DIR_INFORMATION, FileId);
  for (size_t at = 0; iosb.Information;) {
    FILE_ID_BOTH_DIR_INFORMATION e;  // the common part, and the short name of class 37
    std::memcpy(&e, bytes + at, offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileId));
    std::u16string name(e.FileNameLength / 2, u'\0');
    std::memcpy(name.data(), bytes + at + nameAt, e.FileNameLength);
    EXPECT_LE(at + nameAt + e.FileNameLength, iosb.Information);
    std::memcpy(&ids[name], bytes + at + idAt, sizeof(LONGLONG));
    names->push_back(name);
    if (both) shortNames->push_back(std::u16string(reinterpret_cast<const char16_t*>(e.ShortName), e.ShortNameLength / 2));
    if (!e.NextEntryOffset) break;
    at += e.NextEntryOffset;
  }
  MmFreeUserBuffer(user);
  return ids;
}

// The two listing classes that carry file ids give each entry the id a
// query of the file answers (FileInternalInformation): the place its FID
// names for a file not in memory, a directory's with its flag and the
// root's without; its record's for one in memory (a new file's provisional
// id); "." the folder's and ".." its parent's. Names and short names are
// those of the class without ids.
TEST_F(DirControlTest, TheFileIdClassesGiveTheIdsAQueryOfEachFileAnswers) {
  ASSERT_NO_FATAL_FAILURE(MakeForeignVolume());
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  auto open = [&](const std::u16string& path, ULONG disposition = FILE_OPEN) {
    PFILE_OBJECT fo = nullptr;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(STATUS_SUCCESS, IoHarnessOpen(cdrom_, path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, disposition,
                                            FILE_SYNCHRONOUS_IO_NONALERT, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            FO_SYNCHRONOUS_IO, &fo, &iosb))
        << Narrow(path);
    if (fo) open_.push_back(fo);
    return fo;
  };
  auto idOf = [&](PFILE_OBJECT fo) {
    FILE_INTERNAL_INFORMATION info{};
    EXPECT_EQ(STATUS_SUCCESS, QueryByRequest(fo, FileInternalInformation, &info, sizeof info));
    return info.IndexNumber.QuadPart;
  };
  ASSERT_NE(nullptr, open(u"\\dir1\\new file.text", FILE_CREATE)) << "a new file, its record kept";
  const std::map<std::u16string, std::u16string> parents = {{u"\\", u""}, {u"\\dir1", u"\\"}};
  // Listed before any other file is opened, then again with every file open.
  std::map<std::u16string, LONGLONG> listed[2];
  for (int round = 0; round < 2; ++round) {
    for (const auto& [folder, parent] : parents) {
      std::vector<std::u16string> both, bothShort;
      std::vector<Listed> classic = ListAll(OpenDir(folder));
      for (const Listed& l : classic) {
        both.push_back(l.Name);
        bothShort.push_back(l.ShortName);
      }
      for (ULONG cls : {ULONG(FileIdBothDirectoryInformation), ULONG(FileIdFullDirectoryInformation)}) {
        std::vector<std::u16string> names, shortNames;
        std::map<std::u16string, LONGLONG> ids = ListIds(OpenDir(folder), cls, &names, &shortNames);
        EXPECT_EQ(both, names) << cls;
        if (cls == FileIdBothDirectoryInformation) {
          EXPECT_EQ(bothShort, shortNames);
        }
        for (const auto& [name, id] : ids) {
          const std::u16string path = name == u"." ? folder
                                      : name == u".." ? parent
                                      : (folder == u"\\" ? folder : folder + u"\\") + name;
          listed[round][path] = id;
          EXPECT_EQ(idOf(open(path)), id) << Narrow(path) << " in class " << cls << ", round " << round;
        }
      }
    }
  }
  EXPECT_EQ(listed[0], listed[1]);
  EXPECT_LT(listed[0][u"\\dir1"], 0) << "a directory's id carries its flag";
  EXPECT_GT(listed[0][u"\\"], 0) << "the root's does not";
  EXPECT_EQ(0x80000000u, ULONG(listed[0][u"\\dir1\\new file.text"]) & 0x80000000u) << "provisional";
}

TEST_F(DirControlTest, AChangeNotificationCanBeSetAndCancelledOnAReadOnlyVolume) {
  UdfData.ChangesAccepted = FALSE;  // the driver takes no changes: every volume is read-only
  ASSERT_NO_FATAL_FAILURE(MakeForeignVolume());
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  ASSERT_TRUE(UdfChangesRefused(Vcb()));
  PFILE_OBJECT dir1 = OpenDir(u"\\", STATUS_SUCCESS, 0);
  PVOID user = MmAllocateUserBuffer(PsGetCurrentProcess(), 512);
  IO_HARNESS_REQUEST request;
  EXPECT_EQ(STATUS_PENDING,
            IoHarnessNotifyChangeDirectory(dir1, user, 512, FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, &request));
  EXPECT_EQ(0, KeReadStateEvent(&request.Done));
  IoCancelIrp(request.Irp);
  EXPECT_EQ(STATUS_CANCELLED, IoHarnessWait(&request));
  MmFreeUserBuffer(user);
  // A file handle has no directory to watch.
  PFILE_OBJECT file = nullptr;
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessOpen(cdrom_, u"\\small.txt", FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN,
                                          FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_SHARE_READ,
                                          FO_SYNCHRONOUS_IO, &file, &iosb));
  open_.push_back(file);
  std::vector<Listed> l;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Query(file, &l));
}


// A built volume whose root holds `count` empty files named by `name`.
std::vector<uint32_t> LayRoot(DirControlTest& test, int count, const std::function<std::string(int)>& name) {
  std::vector<DirectoryEntry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({name(i)});
  test.Build(udf::test::RewritableRequest(1, 20000, false));
  return RewriteDirectory(test.image_, "", entries, kLaidBlock);
}

// An identifier whose ICB extent claims 512 MB: a File Entry is one block,
// so the listing and an open read that block alone (the blocks behind it
// cannot be read here), not the half gigabyte claimed.
TEST_F(DirControlTest, AnIcbLengthClaimingHalfAGigabyteReadsOneBlock) {
  std::vector<DirectoryEntry> entries{{"plain.txt"}, {"claims.bin"}};
  entries[1].IcbLength = 512u << 20;
  Build(udf::test::RewritableRequest(1, 20000, false));
  ASSERT_EQ(3u, RewriteDirectory(image_, "", entries, kLaidBlock).size());
  CImageEditor editor(image_);
  ImageVolume volume;
  ASSERT_TRUE(FindVolume(editor, &volume));
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  // Behind the entry (at kLaidBlock + 1) lies the root's stream, then blocks
  // that fail to read.
  InjectSense(0x28, 0x03, 0x11, 0x00, -1, volume.Partition + kLaidBlock + 3, volume.Partition + kLaidBlock + 300000);
  std::vector<Listed> listed = ListAll(OpenDir(u"\\"));
  ASSERT_EQ(2u, listed.size()) << "an entry the listing could not read would be left out";
  EXPECT_EQ(u"claims.bin", listed[1].Name);
  PFILE_OBJECT file = nullptr;
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessOpen(cdrom_, u"\\claims.bin", FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN,
                                          FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_SHARE_READ,
                                          FO_SYNCHRONOUS_IO, &file, &iosb));
  open_.push_back(file);
}

// The drive's READ(10) commands that reached `block` since the log began.
int ReadsOf(char letter, uint32_t block) {
  std::ifstream log(ostrel::mmc::FlushedCommandLog(letter));
  int reads = 0;
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find("op=28 cdb=28");
    if (at == std::string::npos || line.size() < at + 28) continue;
    const uint32_t first = uint32_t(std::stoul(line.substr(at + 14, 8), nullptr, 16));
    const uint32_t count = uint32_t(std::stoul(line.substr(at + 24, 4), nullptr, 16));
    reads += block >= first && block - first < count;
  }
  return reads;
}

// Deleted identifiers are passed over wherever they lie; a listing that
// stopped on one (the last of the stream) goes on from it next time, as a
// fresh mount sees a directory whose last files were deleted (their names'
// compression id 254, as the driver leaves a deleted identifier).
TEST_F(DirControlTest, DeletedEntriesAreLeftOutAlsoWhereAListingGoesOnFromThem) {
  const uint8_t deleted = udf::FID_DELETED;
  Build(udf::test::RewritableRequest(1, 20000, false));
  ASSERT_EQ(6u, RewriteDirectory(image_, "",
                                 {{"first.txt"}, {"gone.txt", deleted, 254}, {"last.txt"}, {"gone1", deleted, 254},
                                  {"gone2", deleted, 254}},
                                 kLaidBlock)
                    .size());
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  for (bool single : {false, true}) {
    PFILE_OBJECT root = OpenDir(u"\\");
    std::vector<std::u16string> names;
    std::vector<Listed> part;
    NTSTATUS status = STATUS_SUCCESS;
    for (int calls = 0; calls < 8 && (status = Query(root, &part, u"", 4096, false, single)) == STATUS_SUCCESS; ++calls)
      for (const Listed& l : part) names.push_back(l.Name);
    EXPECT_EQ(STATUS_NO_MORE_FILES, status) << "single entries: " << single;
    EXPECT_EQ((std::vector<std::u16string>{u"first.txt", u"last.txt"}), names) << "single entries: " << single;
  }
}

// An entry whose File Entry cannot be read is left out of a listing and
// remembered: later listings and opens do not ask the drive for it again,
// until a verify (the disc may have been taken out meanwhile).
TEST_F(DirControlTest, AnEntryThatCannotBeReadIsNotReadAgain) {
  Build(udf::test::RewritableRequest(1, 20000, false));
  // File Entries at kLaidBlock.. in order, the directory's stream after them.
  ASSERT_EQ(5u, RewriteDirectory(image_, "", {{"plain.txt"}, {"second.txt"}, {"third.txt"}, {"unreadable.bin"}},
                                 kLaidBlock).size());
  CImageEditor editor(image_);
  ImageVolume volume;
  ASSERT_TRUE(FindVolume(editor, &volume));
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  const uint32_t bad = volume.Partition + kLaidBlock + 3;
  InjectSense(0x28, 0x03, 0x11, 0x00, -1, bad, bad);
  auto names = [&] {
    std::set<std::u16string> n;
    for (const Listed& l : ListAll(OpenDir(u"\\"))) n.insert(l.Name);
    return n;
  };
  std::set<std::u16string> listed = names();
  EXPECT_TRUE(listed.count(u"plain.txt")) << listed.size();
  EXPECT_FALSE(listed.count(u"unreadable.bin"));
  const int reads = ReadsOf(letter_, bad);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(listed, names());
  PFILE_OBJECT file = nullptr;
  IO_STATUS_BLOCK iosb{};
  EXPECT_FALSE(NT_SUCCESS(IoHarnessOpen(cdrom_, u"\\unreadable.bin", FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN,
                                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_SHARE_READ,
                                        FO_SYNCHRONOUS_IO, &file, &iosb)));
  EXPECT_EQ(reads, ReadsOf(letter_, bad));

  // After a verify the entry is read again, and read now the block reads.
  {
    ostrel::mmc::CDriveSession drive(letter_);
    drive.Drive().Faults.clear();
    drive.MarkDriveDirty();
  }
  Insert(DiscSpec{});
  EXPECT_EQ(STATUS_SUCCESS, IoVerifyVolume(cdrom_, FALSE));
  EXPECT_TRUE(names().count(u"unreadable.bin"));
}

TEST_F(DirControlTest, ASecondListingTakesTimesAndSizesFromTheTable) {
  // Enough entries for many queries of a 4 KB buffer.
  std::vector<uint32_t> offsets = LayRoot(*this, 300, [](int i) { return "Entry " + std::to_string(i) + ".text"; });
  ASSERT_EQ(301u, offsets.size());
  CImageEditor editor(image_);
  ImageVolume volume;
  ASSERT_TRUE(FindVolume(editor, &volume));
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  std::vector<Listed> first = ListAll(OpenDir(u"\\"));
  ASSERT_EQ(300u, first.size());
  EXPECT_EQ(u"Entry 0.text", first[0].Name);
  EXPECT_EQ(u"Entry 299.text", first[299].Name);

  // The files' entries can no longer be read: a listing that read them
  // again would leave them out.
  InjectSense(0x28, 0x03, 0x11, 0x00, -1, volume.Partition + kLaidBlock, volume.Partition + kLaidBlock + 299);
  std::vector<Listed> second = ListAll(OpenDir(u"\\"));
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].Name, second[i].Name);
    EXPECT_EQ(first[i].Index, second[i].Index);
    EXPECT_EQ(first[i].LastWrite.QuadPart, second[i].LastWrite.QuadPart);
    EXPECT_EQ(first[i].Attributes, second[i].Attributes);
  }
}

// The first listing with times reads the files' entries ahead, many in one
// read; an entry that fails its check, or a whole entry found at another
// entry's place, is still left out, and a remount reads the entries from the
// disc again.
TEST_F(DirControlTest, AFirstListingReadsEntriesAheadAndARemountReadsThemAgain) {
  ASSERT_EQ(301u, LayRoot(*this, 300, [](int i) { return "File " + std::to_string(i); }).size());
  CImageEditor editor(image_);
  ImageVolume volume;
  ASSERT_TRUE(FindVolume(editor, &volume));
  const uint32_t first = volume.Partition + kLaidBlock;  // "File i" has its entry in block first + i
  Insert(DiscSpec{});
  UCHAR junk = 0x5A;
  PatchImage(first + 150, 100, &junk, 1);  // its CRC no longer holds
  std::vector<UCHAR> other(2048);
  ReadImage(first + 20, other.data(), other.size());
  PatchImage(first + 21, 0, other.data(), other.size());  // "File 20"'s entry, sealed for its own block
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  CdRomTakeTrace(cdrom_);
  std::vector<Listed> listed = ListAll(OpenDir(u"\\"));
  ULONG reads = 0;
  for (const auto& cdb : CdRomTakeTrace(cdrom_)) reads += cdb[0] == 0x28;
  ASSERT_EQ(298u, listed.size());
  for (const char16_t* gone : {u"File 150", u"File 21"})
    EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [&](const Listed& l) { return l.Name == gone; })) << "left out";
  EXPECT_LT(reads, 30u) << "300 entries in 2 KB blocks, side by side";
  // Opening the name of the damaged entry finds nothing, and the record
  // made for it goes again (the volume's mutex let go first: the lock order).
  PFILE_OBJECT damaged = nullptr;
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, IoHarnessOpen(cdrom_, u"\\File 150", FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN,
                                                        FILE_SYNCHRONOUS_IO_NONALERT, FILE_SHARE_READ, FO_SYNCHRONOUS_IO,
                                                        &damaged, &iosb));
  EXPECT_EQ(nullptr, damaged);

  // A later modification time in one entry, sealed: the mounted volume keeps
  // what it read, a new mount shows the change.
  std::vector<uint8_t> fe = editor.Read(first + 10);
  const size_t modified = LayoutOf(fe).Fixed == sizeof(udf::ExtendedFileEntry)
                              ? offsetof(udf::ExtendedFileEntry, ModificationTime)
                              : offsetof(udf::FileEntry, ModificationTime);
  uint16_t year = At<uint16_t>(fe, modified + 2) + 1;
  PatchImage(first + 10, uint32_t(modified + 2), &year, sizeof year);
  Reseal(first + 10);
  auto file10 = [&] {
    std::vector<Listed> all = ListAll(OpenDir(u"\\"));
    auto it = std::find_if(all.begin(), all.end(), [](const Listed& l) { return l.Name == u"File 10"; });
    return it == all.end() ? LARGE_INTEGER{} : it->LastWrite;
  };
  const LONGLONG before = listed[10].Name == u"File 10" ? listed[10].LastWrite.QuadPart : 0;
  ASSERT_NE(0, before);
  EXPECT_EQ(before, file10().QuadPart);
  for (PFILE_OBJECT f : open_) IoHarnessCloseHandle(f);
  open_.clear();
  Dismount();
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  const LONGLONG after = file10().QuadPart;
  EXPECT_GT(after - before, 360 * 24 * 3600 * 10000000LL) << "a year later";
}

TEST_F(DirControlTest, AListedShortNameOpensItsFile) {
  ASSERT_EQ(3u, LayRoot(*this, 2, [](int i) { return i ? "Another long name.text" : "Long file name.text"; }).size());
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  for (const Listed& l : ListAll(OpenDir(u"\\"))) {
    ASSERT_FALSE(l.ShortName.empty()) << Narrow(l.Name);
    PFILE_OBJECT file = nullptr;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(STATUS_SUCCESS, IoHarnessOpen(cdrom_, (u"\\" + l.ShortName).c_str(), FILE_READ_DATA | SYNCHRONIZE,
                                            FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                                            FILE_SHARE_READ, FO_SYNCHRONOUS_IO, &file, &iosb))
        << Narrow(l.ShortName) << " for " << Narrow(l.Name);
    if (file) open_.push_back(file);
  }
}

}  // namespace
}  // namespace udfdrv::testing
