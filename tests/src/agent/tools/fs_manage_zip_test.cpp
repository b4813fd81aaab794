// Digests and ZIP engines of the file-management tools on real files: the directory digest against
// digests computed independently (our own byte stream, and Python's hashlib), archives checked by
// `unzip -t` and Python's zipfile, and hostile archives built byte by byte refused by the entry scan.
#include "agent/tools/fs_manage_zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/crypto.h"
#include "common/process.h"
#include "common/zip.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"

// The hostile-archive tables name only the fields each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fsys = std::filesystem;
namespace fm = agent::tools::fs_manage;

// Creates parent folders and replaces old content. The stream is a temporary that closes at the
// end of the statement, so the bytes are in the file before the caller goes on.
void fmz_write(const fsys::path& path, std::string_view bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The tree below `root`, sorted by relative path component by component (the scan's order).
std::vector<fm::ScannedEntry> fmz_scan(const fsys::path& root) {
  std::vector<fm::ScannedEntry> entries;
  // The iterator does not return root itself, so the root never appears among the entries.
  for (const auto& item : fsys::recursive_directory_iterator(root)) {
    // Folders get size 0, because file_size is meant for regular files and reports an error for a
    // folder.
    const bool dir = item.is_directory();
    entries.push_back({item.path(), fsys::relative(item.path(), root), dir ? 0 : fsys::file_size(item.path()), dir});
  }
  // Paths compare component by component, so a/b comes before a-b, although '-' is smaller than
  // '/' as a byte. Sorting them as strings would change the digests and the order of archive
  // entries.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  return entries;
}

// Runs an outside program and returns its standard output. A program that is not installed fails
// the test and gives an empty string; one that exits with an error also fails it, with both output
// streams in the message.
std::string fmz_run(const std::vector<std::string>& argv) {
  auto program = oxv::process::find_in_path(argv[0]);
  if (!program) {
    ADD_FAILURE() << argv[0] << " is needed by this test: install it with `apt-get install " << argv[0] << "`";
    return {};
  }
  std::vector<std::string> args = argv;
  args[0] = program->string();
  auto run = oxv::process::run(args);
  EXPECT_TRUE(run && run->success()) << (run ? run->out + run->err : run.error());
  return run ? run->out : std::string();
}

TEST(FsManageDigest, DirectoryDigestMatchesIndependentStreams) {
  oxv::testing::TempHome home;
  const fsys::path tree = home.root() / "tree";
  agent_records::CancelToken cancel;
  fsys::create_directories(tree);

  const std::string tag = std::string("oxvantis-directory-sha256-v1") + '\0';
  // With no entries the digest covers just the format tag and its NUL.
  EXPECT_EQ(*fm::directory_digest({}, cancel), oxv::crypto::sha256_hex(tag));

  // A file a holding "x" and an empty folder b.
  fmz_write(tree / "a", "x");
  fsys::create_directories(tree / "b");
  // Built with an explicit length, because "\0" alone would make an empty string.
  const std::string z("\0", 1);
  // The expected bytes, written out by hand: kind, NUL, name, NUL for an entry, and for a file
  // also its length as 8 little-endian bytes, a NUL and the content. The single byte "x" gives the
  // length 01 00 00 00 00 00 00 00.
  const std::string stream = tag + "file" + z + "a" + z + std::string("\x01\0\0\0\0\0\0\0", 8) + z + "x" + "dir" + z +
                             "b" + z;
  EXPECT_EQ(*fm::directory_digest(fmz_scan(tree), cancel), oxv::crypto::sha256_hex(stream));

  // Component order: a/ then a/b then a-b; checked with Python's own SHA-256 over the same rules.
  const fsys::path other = home.root() / "other";
  fmz_write(other / "a" / "b", "bb");
  fmz_write(other / "a-b", "");
  fmz_write(other / "a.txt", "t");
  auto entries = fmz_scan(other);
  // The folder a counts as well, next to a/b, a-b and a.txt.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].relative_path, "a/b");
  EXPECT_EQ(entries[2].relative_path, "a-b");
  // The script walks the tree itself and sorts by lists of encoded components, so it shares
  // neither the scan nor the hashing with the code under test. The format "<Q" is the same 8-byte
  // little-endian length as above.
  const std::string script = R"(
import hashlib, os, struct, sys
root = sys.argv[1]
items = []
for dirpath, dirs, files in os.walk(root):
    for n in dirs + files:
        full = os.path.join(dirpath, n)
        items.append((os.path.relpath(full, root).split(os.sep), full))
items.sort(key=lambda i: [c.encode() for c in i[0]])
h = hashlib.sha256(b"oxvantis-directory-sha256-v1\0")
for parts, full in items:
    name = "/".join(parts).encode()
    if os.path.isdir(full):
        h.update(b"dir\0" + name + b"\0")
    else:
        data = open(full, "rb").read()
        h.update(b"file\0" + name + b"\0" + struct.pack("<Q", len(data)) + b"\0" + data)
print(h.hexdigest())
)";
  const std::string expected = fmz_run({"python3", "-c", script, other.string()});
  // Python's print ends the line, so the newline is added to our side of the comparison.
  EXPECT_EQ(*fm::directory_digest(entries, cancel) + "\n", expected);

  // A file that grew after the scan fails on its scanned size.
  fmz_write(other / "a.txt", "tt");
  // The entries still say 1 byte while a.txt now holds 2. The scanned size serves as the reading
  // limit, hence max_bytes=1 in the message.
  EXPECT_EQ(fm::directory_digest(entries, cancel).error().message, "哈希输入超过 max_bytes=1");
  // Comes last because the token stays cancelled. The same entries now report the cancellation,
  // not the size.
  cancel.cancel();
  EXPECT_EQ(fm::directory_digest(entries, cancel).error().message, "操作已取消");
}

TEST(FsManageDigest, EntryNamesAndFileDigest) {
  struct Case {
    fsys::path relative;
    std::string name_or_error;
  } cases[] = {{"a/b/c.txt", "a/b/c.txt"},
               {"a//b/./c", "a/b/c"},
               {"./a", "无法把路径写入 ZIP：./a"},
               {"../a", "无法把路径写入 ZIP：../a"},
               {"/abs", "无法把路径写入 ZIP：/abs"},
               {"", "ZIP 条目名不能为空"},
               {"bad\xff", "ZIP 当前不支持非 UTF-8 文件名"}};
  // A doubled slash and an inner dot disappear from the name, while a leading dot, a leading
  // dot-dot and an absolute path are refused. The byte ff cannot occur in UTF-8, which covers the
  // last case.
  for (const auto& c : cases) {
    auto name = fm::archive_entry_name(c.relative);
    EXPECT_EQ(name ? *name : name.error().message, c.name_or_error) << c.relative;
  }
  oxv::testing::TempHome home;
  fmz_write(home.root() / "f", "hello");
  agent_records::CancelToken cancel;
  EXPECT_EQ(*fm::file_digest(home.root() / "f", 5, 5, cancel), oxv::crypto::sha256_hex("hello"));
  // The first number is the size expected from the scan, the second the limit. With 4 expected and
  // 5 found under a limit of 100, the file counts as changed, not as too large.
  EXPECT_EQ(fm::file_digest(home.root() / "f", 4, 100, cancel).error().message, "文件在哈希期间发生变化");
}

TEST(FsManageArchive, WritesDeterministicArchivesOthersRead) {
  oxv::testing::TempHome home;
  const fsys::path src = home.root() / "docs" / "reports";
  fmz_write(src / "a" / "b", "inner");
  fmz_write(src / "a-b", std::string(200000, 'z'));
  fmz_write(src / "名字.txt", "utf8");
  fsys::create_directories(src / "empty");
  ::chmod((src / "a-b").c_str(), 0700);
  agent_records::CancelToken cancel;
  // Archives are written relative to this opened folder, and it is passed along with the full path
  // of each target.
  const auto top = *oxv::fs::BeneathDir::open(home.root());

  fm::ArchiveSource source{src, true, true, fm::ArchiveCompression::deflate, 0, fmz_scan(src)};
  const fsys::path one = home.root() / "one.zip";
  const fsys::path two = home.root() / "two.zip";
  ASSERT_TRUE(fm::write_archive_file(top, one, source, cancel));
  ASSERT_TRUE(fm::write_archive_file(top, two, source, cancel));
  std::ifstream a(one, std::ios::binary), b(two, std::ios::binary);
  EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b)));
  // Writing to a name that already exists fails and does not replace the file. A result of 0 from
  // rfind with start 0 means that the message begins with this text.
  EXPECT_EQ(fm::write_archive_file(top, one, source, cancel).error().message.rfind("创建 ZIP 临时文件失败：", 0), 0u);

  // Has unzip unpack the entries in memory and check their checksums, as a judge independent of
  // our own reader.
  fmz_run({"unzip", "-tq", one.string()});
  const std::string listing = fmz_run({"python3", "-c", R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    print(i.filename, oct(i.external_attr >> 16), i.date_time, i.compress_type, len(z.read(i)))
)", one.string()});
  // Nothing here depends on the machine: the date is fixed, and a-b is listed with mode 0644
  // although it is 0700 on disk. Folders are stored (method 0) and files deflated (8). The last
  // column is the unpacked size, such as 5 for "inner".
  EXPECT_EQ(listing,
            "reports/ 0o40755 (1980, 1, 1, 0, 0, 0) 0 0\n"
            "reports/a/ 0o40755 (1980, 1, 1, 0, 0, 0) 0 0\n"
            "reports/a/b 0o100644 (1980, 1, 1, 0, 0, 0) 8 5\n"
            "reports/a-b 0o100644 (1980, 1, 1, 0, 0, 0) 8 200000\n"
            "reports/empty/ 0o40755 (1980, 1, 1, 0, 0, 0) 0 0\n"
            "reports/名字.txt 0o100644 (1980, 1, 1, 0, 0, 0) 8 4\n");

  // Stored entries without the root folder; a file source is named by the file alone.
  source.include_root = false;
  source.compression = fm::ArchiveCompression::store;
  ASSERT_TRUE(fm::write_archive_file(top, home.root() / "flat.zip", source, cancel));
  auto flat = oxv::zip::Reader::open(home.root() / "flat.zip");
  ASSERT_TRUE(flat);
  // The entry reports/ is gone; a/, a/b, a-b, empty/ and the UTF-8 name remain.
  ASSERT_EQ(flat->size(), 5u);
  EXPECT_EQ(flat->entries()[0].name, "a/");
  EXPECT_EQ(flat->entries()[2].method, oxv::zip::kMethodStored);
  // A single file has no scanned entries; its size, 200000, is passed in the source itself.
  fm::ArchiveSource file{src / "a-b", false, true, fm::ArchiveCompression::deflate, 200000, {}};
  ASSERT_TRUE(fm::write_archive_file(top, home.root() / "file.zip", file, cancel));
  EXPECT_EQ(oxv::zip::Reader::open(home.root() / "file.zip")->entries().at(0).name, "a-b");

  // A file that changed after the scan, or a cancelled run, leaves no temporary behind.
  fmz_write(src / "a" / "b", "changed!");
  source.include_root = true;
  auto changed = fm::write_archive_file(top, home.root() / "changed.zip", source, cancel);
  EXPECT_EQ(changed.error().message, "归档源在扫描后发生变化：" + (src / "a" / "b").string());
  EXPECT_FALSE(fsys::exists(home.root() / "changed.zip"));
  cancel.cancel();
  EXPECT_EQ(fm::write_archive_file(top, home.root() / "c.zip", file, cancel).error().message, "操作已取消");
  EXPECT_FALSE(fsys::exists(home.root() / "c.zip"));
}

TEST(FsManageArchive, ManyEntriesGetZip64EndRecords) {
  oxv::testing::TempHome home;
  fsys::create_directories(home.root() / "many");
  fm::ArchiveSource source{home.root() / "many", true, false, fm::ArchiveCompression::deflate, 0, {}};
  // More than 65535 entries do not fit the 16-bit counter of the classic end record, so 65600
  // forces the ZIP64 one. The folders exist only in this list, since a folder entry has no content
  // to read from disk.
  for (int i = 0; i < 65600; ++i) source.entries.push_back({{}, "d" + std::to_string(i), 0, true});
  // Numbers in names do not sort by value (d10 comes before d2), so the generated list has to be
  // put into the scan's order.
  std::sort(source.entries.begin(), source.entries.end(),
            [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  agent_records::CancelToken cancel;
  const auto top = *oxv::fs::BeneathDir::open(home.root());
  ASSERT_TRUE(fm::write_archive_file(top, home.root() / "many.zip", source, cancel));
  fmz_run({"unzip", "-tq", (home.root() / "many.zip").string()});
  EXPECT_EQ(fmz_run({"python3", "-c", "import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))",
                     (home.root() / "many.zip").string()}),
            "65600\n");
}

TEST(FsManageArchive, FormatCheck) {
  for (const std::string ok : {"zip", "ZIP", "Zip"}) EXPECT_TRUE(fm::check_archive_format(ok)) << ok;
  EXPECT_EQ(fm::check_archive_format("tar").error().message, "归档格式 \"tar\" 尚未可靠实现；当前仅支持 zip");
  // Quotes and backslashes in the requested format are escaped in the message, so the quoted name
  // stays unambiguous.
  EXPECT_EQ(fm::check_archive_format("a\"b\\").error().message, "归档格式 \"a\\\"b\\\\\" 尚未可靠实现；当前仅支持 zip");
}

TEST(FsManageUnarchiveScan, RefusesHostileArchivesWhole) {
  using oxv::testing::RawZipEntry;
  // 2 MiB of one letter. Against a declared compressed size of 1024 bytes this is a ratio of 2048
  // to 1.
  const std::string mib2(2 * 1048576, 'A');
  struct Case {
    std::string name;
    std::vector<RawZipEntry> entries;
    std::string error;
  } cases[] = {
      {"dotdot", {{.name = "../x"}}, "ZIP 条目含 traversal、盘符或 ADS，已拒绝：../x"},
      {"inner dotdot", {{.name = "a/../../x"}}, "ZIP 条目含 traversal、盘符或 ADS，已拒绝：a/../../x"},
      {"drive", {{.name = "C:/x"}}, "ZIP 条目含 traversal、盘符或 ADS，已拒绝：C:/x"},
      {"stream", {{.name = "a:stream"}}, "ZIP 条目含 traversal、盘符或 ADS，已拒绝：a:stream"},
      {"dot", {{.name = "a/./b"}}, "ZIP 条目含 traversal、盘符或 ADS，已拒绝：a/./b"},
      {"absolute", {{.name = "/etc/x"}}, "ZIP 条目使用绝对路径，已拒绝：/etc/x"},
      {"backslash absolute", {{.name = "\\etc\\x"}}, "ZIP 条目使用绝对路径，已拒绝：\\etc\\x"},
      {"backslash dotdot", {{.name = "a\\..\\..\\x"}}, "ZIP 条目含 traversal、盘符或 ADS，已拒绝：a\\..\\..\\x"},
      {"nul", {{.name = std::string("a\0b", 3)}}, "ZIP 包含空条目名或 NUL"},
      {"case", {{.name = "Read.me"}, {.name = "READ.ME"}}, "ZIP 包含重复或大小写冲突路径：READ.ME"},
      {"dir and file", {{.name = "a/"}, {.name = "a"}}, "ZIP 包含重复或大小写冲突路径：a"},
      {"symlink", {{.name = "l", .data = "/etc/passwd", .unix_mode = 0120777}}, "ZIP 包含 symlink，已拒绝：l"},
      {"fifo", {{.name = "p", .unix_mode = 010644}}, "ZIP 包含特殊文件，已拒绝：p"},
      {"device", {{.name = "d", .unix_mode = 020644}}, "ZIP 包含特殊文件，已拒绝：d"},
      {"file as folder", {{.name = "a", .data = "x"}, {.name = "a/b", .data = "y"}},
       "ZIP 中普通文件同时被用作父目录：a"},
      {"bomb", {{.name = "big", .data = mib2, .deflate = true, .declared_compressed = 1024}},
       "ZIP 条目压缩比异常，可能是 zip bomb：big"},
      {"bomb ratio 1001", {{.name = "r", .declared_size = 1048576, .declared_compressed = 1047}},
       "ZIP 条目压缩比异常，可能是 zip bomb：r"},
      {"zero compressed", {{.name = "z", .declared_size = 1048576, .declared_compressed = 0}},
       "ZIP 条目压缩比异常，可能是 zip bomb：z"},
  };
  oxv::testing::TempHome home;
  // Accepts any entry, so a refusal below comes from the scan itself and not from the caller's
  // budget.
  const auto count = [](bool, uint64_t) -> agent_records::tool::ToolResult<void> { return {}; };
  for (const auto& c : cases) {
    const fsys::path archive = home.root() / "hostile.zip";
    fmz_write(archive, oxv::testing::raw_zip(c.entries));
    // The ratio works in whole numbers: 1048576 / 1047 gives 1001 and is refused, while 1048576 /
    // 1048 gives 1000 and passes further down. A compressed size of 0 is refused as well, as no
    // ratio can be formed from it.
    auto scan = fm::scan_zip_entries(archive, 20000, count);
    ASSERT_FALSE(scan) << c.name;
    EXPECT_EQ(scan.error().message, c.error) << c.name;
  }

  // Letters outside ASCII are not folded; 1000:1 passes; just under 1 MiB is never tested.
  std::vector<RawZipEntry> fine = {{.name = "é"}, {.name = "É"},
                                   {.name = "ok", .declared_size = 1048576, .declared_compressed = 1048},
                                   {.name = "small", .declared_size = 1048575, .declared_compressed = 1},
                                   {.name = "c/d/e.txt", .data = "e", .unix_mode = 0100755},
                                   {.name = "c/", .unix_mode = 040555}};
  fmz_write(home.root() / "fine.zip", oxv::testing::raw_zip(fine));
  uint64_t counted = 0;
  auto scan = fm::scan_zip_entries(home.root() / "fine.zip", 20000,
                                   [&](bool, uint64_t size) -> agent_records::tool::ToolResult<void> {
                                     counted += size;
                                     return {};
                                   });
  ASSERT_TRUE(scan) << scan.error().message;
  EXPECT_EQ(scan->entries_total, 6u);
  // The callback is given the declared sizes: ok, small and the single byte of e.txt. The
  // remaining entries are empty.
  EXPECT_EQ(counted, 1048576u + 1048575u + 1u);
  std::vector<std::string> order;
  for (const auto& e : scan->entries) order.push_back(e.relative_path.generic_string());
  // Shallower paths come first, then byte order, so the folder c precedes the file below it
  // although the archive lists them the other way round. É is C3 89 in UTF-8 and é is C3 A9, which
  // puts É first.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "ok", "small", "É", "é", "c/d/e.txt"}));
  // The mode keeps its file type bits, 040000 for a folder, on top of the permissions 0555.
  EXPECT_EQ(scan->entries[0].unix_mode, 040555u);
  EXPECT_TRUE(scan->entries[0].is_dir);

  // Too many entries: refused with the declared count before any entry is read.
  std::vector<RawZipEntry> many(20001);
  // The names are distinct, so the duplicate check cannot be the cause of the refusal; 20001 is
  // one above the limit.
  for (size_t i = 0; i < many.size(); ++i) many[i].name = "f" + std::to_string(i);
  fmz_write(home.root() / "many.zip", oxv::testing::raw_zip(many));
  EXPECT_EQ(fm::scan_zip_entries(home.root() / "many.zip", 20000, count).error().message,
            "ZIP 条目数 20001 超过 max_entries=20000");
  fmz_write(home.root() / "junk.zip", "not a zip");
  EXPECT_EQ(fm::scan_zip_entries(home.root() / "junk.zip", 20000, count).error().message.rfind("无效或不支持的 ZIP：", 0),
            0u);
}

}  // namespace
