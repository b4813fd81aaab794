/*
 * Checks the zip reader and writer against each other and against two outside programs, `unzip`
 * and Python's `zipfile`, so that a mistake shared by both sides still shows. Helpers at the top
 * run those programs, make repeatable test data and patch header fields at fixed byte offsets. The
 * tests then go from writing, to reading and raw copying of Python's archives, to damaged or
 * oversized input, to entry names. Damage tests start from a sound archive in memory, change a few
 * bytes in a copy and compare the exact error text. Those byte offsets hold only for archives with
 * a plain 22-byte end record, so the helpers must not be used on archives with a comment or ZIP64
 * records.
 */
#include "common/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "common/crypto.h"
#include "common/json.h"
#include "common/process.h"
#include "support/temp_home.h"

namespace {

namespace ozip = oxv::zip;
namespace stdfs = std::filesystem;

// std::expected::error_or is not in this standard library yet.
template <class T>
std::string zip_test_error(const oxv::Result<T>& result) {
  // Success maps to an empty string, so comparing with an expected message also fails when the
  // call unexpectedly succeeds.
  return result ? std::string() : result.error();
}

// Unset permissions leave the mode to the writer, which the first test expects to be 0644 for a
// file.
ozip::EntryOptions zip_test_entry(ozip::Method method, std::optional<uint32_t> permissions = {},
                                  bool large_file = false) {
  ozip::EntryOptions options;
  options.method = method;
  options.permissions = permissions;
  options.large_file = large_file;
  return options;
}

// Starts from the default options, so a test changes just the limits it names and keeps the
// defaults for the rest.
ozip::ReadOptions zip_test_limits(const std::function<void(ozip::ReadOptions&)>& set) {
  ozip::ReadOptions options;
  set(options);
  return options;
}

// ---------------------------------------------------------------------------------------------------
// Outside tools

// Reads an archive with Python's zipfile and prints one JSON object per entry, in archive order; with
// a second argument only the directory is read and the entries are listed by name.
constexpr const char* kZipTestPyDump = R"(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    if len(sys.argv) > 2:
        print(json.dumps({"bad": None, "entries": z.namelist()}))
        sys.exit(0)
    bad = z.testzip()
    out = []
    for i in z.infolist():
        data = z.read(i)
        out.append({"name": i.filename, "method": i.compress_type, "size": i.file_size,
                    "mode": i.external_attr >> 16, "date": list(i.date_time), "flags": i.flag_bits,
                    "sha256": hashlib.sha256(data).hexdigest()})
    print(json.dumps({"bad": bad, "entries": out}))
)";

// Writes the archive described on standard input: {"path", "method", "zip64", "entries": [{"name",
// "hex", "mode", "system"}]}. The path "-" writes to standard output, which is a pipe, so zipfile
// falls back to data descriptors there.
constexpr const char* kZipTestPyWrite = R"(
import json, sys, zipfile
request = json.load(sys.stdin)
method = zipfile.ZIP_STORED if request["method"] == "stored" else zipfile.ZIP_DEFLATED
target = sys.stdout.buffer if request["path"] == "-" else request["path"]
with zipfile.ZipFile(target, "w", compression=method) as z:
    for e in request["entries"]:
        info = zipfile.ZipInfo(e["name"], date_time=(2020, 5, 17, 12, 30, 44))
        info.compress_type = method
        if e.get("mode") is not None: info.external_attr = e["mode"] << 16
        if e.get("system") is not None: info.create_system = e["system"]
        data = bytes.fromhex(e["hex"])
        if info.is_dir():
            z.writestr(info, b"")
        else:
            with z.open(info, "w", force_zip64=request.get("zip64", False)) as f:
                f.write(data)
)";

// A missing program is recorded as a test failure, not a skip. Callers get nullopt and must check
// it before dereferencing, because the failure does not stop the test.
std::optional<std::string> zip_test_program(const char* name, const char* package) {
  auto found = oxv::process::find_in_path(name);
  if (!found) {
    ADD_FAILURE() << name << " is missing: apt-get install " << package;
    return std::nullopt;
  }
  return found->string();
}

// Uses EXPECT and not ASSERT because GoogleTest's fatal assertions need a function that returns
// void. A process that could not be run gives an empty RunOutput, while one that ran and failed
// still gives the output it printed.
oxv::process::RunOutput zip_test_run(std::vector<std::string> argv, std::optional<std::string> stdin_data = {}) {
  oxv::process::RunOptions options;
  options.stdin_data = std::move(stdin_data);
  // 64 MiB, which leaves room for piped archives and for the listing of 70000 names.
  options.stdout_limit = 64u << 20;
  auto out = oxv::process::run(argv, options);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  if (!out) return {};
  EXPECT_TRUE(out->success()) << argv[0] << ": " << out->err << out->out.substr(0, 2000);
  return std::move(*out);
}

// `unzip -t` must find no errors.
void zip_test_expect_unzip_ok(const stdfs::path& archive) {
  auto unzip = zip_test_program("unzip", "unzip");
  if (!unzip) return;
  auto out = zip_test_run({*unzip, "-t", archive.string()});
  EXPECT_NE(out.out.find("No errors detected"), std::string::npos) << out.out.substr(0, 2000);
}

// Without `names_only` each returned element is an object with the entry's metadata and hash; with
// it each element is just the name string, and no entry data is decompressed.
oxv::Json zip_test_python_dump(const stdfs::path& archive, bool names_only = false) {
  auto python = zip_test_program("python3", "python3");
  if (!python) return {};
  std::vector<std::string> argv = {*python, "-c", kZipTestPyDump, archive.string()};
  if (names_only) argv.push_back("names");
  auto out = zip_test_run(argv);
  auto parsed = oxv::json::parse(out.out);
  EXPECT_TRUE(parsed.has_value()) << out.out.substr(0, 2000);
  // Callers compare the number of entries before indexing, so an empty result ends their test
  // there.
  if (!parsed) return {};
  // `testzip` gives the name of the first entry that fails its CRC, or None, which arrives here as
  // JSON null.
  EXPECT_TRUE((*parsed)["bad"].is_null()) << (*parsed)["bad"];
  return (*parsed)["entries"];
}

// One entry for Python to write. `mode` is the full Unix mode with its file type bits, such as
// 0100644, and `system` overrides the system that made the entry; the items without a mode use
// system 0, and the reader must then report no Unix mode.
struct ZipTestItem {
  std::string name;
  std::string data;
  std::optional<uint32_t> mode;
  std::optional<int> system;
};

// Has Python write `items` to `path` ("-" for its standard output, which is returned).
std::string zip_test_python_write(const std::string& path, const std::string& method, bool zip64,
                                  const std::vector<ZipTestItem>& items) {
  auto python = zip_test_program("python3", "python3");
  if (!python) return {};
  oxv::Json request = {{"path", path}, {"method", method}, {"zip64", zip64}, {"entries", oxv::Json::array()}};
  for (const auto& item : items) {
    // JSON strings hold text, so arbitrary bytes travel as hex at twice their size.
    oxv::Json e = {{"name", item.name}, {"hex", oxv::crypto::hex_encode(item.data)}};
    if (item.mode) e["mode"] = *item.mode;
    if (item.system) e["system"] = *item.system;
    request["entries"].push_back(e);
  }
  // The request goes through standard input because it can be large: 120000 bytes of content
  // already make 240000 hex digits, more than Linux accepts in a single argument.
  return zip_test_run({*python, "-c", kZipTestPyWrite}, oxv::json::compact(request)).out;
}

// ---------------------------------------------------------------------------------------------------
// Bytes and files

std::string zip_test_read(const stdfs::path& path) {
  // A file that cannot be opened reads as an empty string, so callers see a content mismatch and
  // not a separate error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void zip_test_write(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Markup-like text that deflates the way real package parts do.
std::string zip_test_xml(size_t bytes, uint32_t seed) {
  // The fixed seed makes the text repeatable, and the final resize cuts the last run so the length
  // is exactly `bytes`. The result is therefore not well-formed XML, which matters to no check
  // here.
  std::mt19937 rng(seed);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<p:sld>";
  while (out.size() < bytes)
    out += fmt::format("<a:r><a:rPr lang=\"en-US\" sz=\"{}\"/><a:t>run {} of {}</a:t></a:r>", 1000 + rng() % 3000,
                       rng() % 100000, seed);
  out.resize(bytes);
  return out;
}

// Keeps the low eight bits of each draw. Such data hardly compresses, in contrast to zip_test_xml.
std::string zip_test_random(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(bytes, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Zip fields are little-endian: the bytes 78 56 34 12 load as 0x12345678. Each char goes through
// uint8_t first, as a signed char of 0x80 or more would otherwise spread its sign over the higher
// bytes, and the top byte is widened before the shift so it cannot overflow int. The caller must
// keep `at + 3` inside the string.
uint32_t zip_test_load32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
                               static_cast<uint8_t>(b[at + 2]) << 16 |
                               static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}
uint16_t zip_test_load16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// Overwrites in place and keeps the length, so header offsets found earlier stay valid after a
// patch.
void zip_test_put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void zip_test_put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}

// Offsets of each entry's local and central header in an archive without ZIP64 records or comment.
struct ZipTestHeaders {
  size_t local;
  size_t central;
};
// Walks the central directory from the end record, which is taken to be the last 22 bytes: the
// entry count is at +10 and the directory's offset at +16. Nothing is range checked, so the input
// must be a sound archive, and offsets should be taken before it is damaged.
std::vector<ZipTestHeaders> zip_test_headers(const std::string& b) {
  const size_t end = b.size() - 22;
  const size_t count = zip_test_load16(b, end + 10);
  size_t at = zip_test_load32(b, end + 16);
  std::vector<ZipTestHeaders> out;
  for (size_t i = 0; i < count; ++i) {
    // The local header's offset is the field at +42 of the central header.
    out.push_back({zip_test_load32(b, at + 42), at});
    // A central header has 46 fixed bytes, then name, extra field and comment, whose lengths are
    // at +28, +30 and +32. An entry named a.txt with neither extra field nor comment moves `at` on
    // by 51.
    at += 46 + zip_test_load16(b, at + 28) + zip_test_load16(b, at + 30) + zip_test_load16(b, at + 32);
  }
  return out;
}

// The compressed bytes of an entry, found through its local header.
std::string zip_test_raw_data(const std::string& b, const ozip::Entry& e) {
  const size_t at = e.local_header_offset;
  // The local header has 30 fixed bytes, then its own name and extra field. The lengths must come
  // from here and not from the central header, because the format lets the two extra fields
  // differ.
  const size_t start = at + 30 + zip_test_load16(b, at + 26) + zip_test_load16(b, at + 28);
  return b.substr(start, e.compressed_size);
}

// Keyed by name, so of several entries with the same name the last one stays. A failed read is
// stored as a marker text, which keeps the later `at(name)` lookups from throwing and makes the
// comparison fail.
std::map<std::string, std::string> zip_test_read_all(const ozip::Reader& reader) {
  std::map<std::string, std::string> out;
  for (const auto& e : reader.entries()) {
    auto data = reader.read(e.index);
    EXPECT_TRUE(data.has_value()) << e.name << ": " << (data ? "" : data.error());
    out[e.name] = data.value_or("<failed>");
  }
  return out;
}

// A small archive in memory: a deflated text, a stored text and a directory.
std::string zip_test_small_archive() {
  // The order is part of the contract: the damage tests address a.txt as entry 0, b.txt as entry 1
  // and dir/ as entry 2, and patch bytes at offsets that depend on the five-letter names.
  auto writer = ozip::Writer::to_memory();
  EXPECT_TRUE(writer.add_file("a.txt", std::string(300, 'a') + "end"));
  EXPECT_TRUE(writer.add_file("b.txt", "stored text", zip_test_entry(ozip::Method::stored)));
  EXPECT_TRUE(writer.add_directory("dir"));
  EXPECT_TRUE(writer.finish());
  return writer.take_bytes();
}

// GoogleTest builds a new fixture object for each test, so files do not carry over between them.
// Some tests count the files in dir() and expect exactly one, so extra files must not be put
// there.
class ZipTest : public ::testing::Test {
 protected:
  stdfs::path dir() const { return home_.tmp_dir(); }

 private:
  oxv::testing::TempHome home_;
};

// ---------------------------------------------------------------------------------------------------
// Writing

TEST_F(ZipTest, WrittenArchivePassesUnzipAndPythonAndReadsBack) {
  const std::string big = zip_test_xml(3 << 20, 7);
  const std::string binary = zip_test_random(200 << 10, 8);
  // `mode` holds the file type as well as the permissions, and `utf8` tells whether the entry must
  // carry the flag for a UTF-8 name.
  struct Want {
    std::string name;
    std::string data;
    int method;
    uint32_t mode;
    bool utf8;
  };
  // The rows must stand in the order in which `fill` writes them, since entries are compared by
  // position and rows 1, 3 and 7 are also used by number. A permission of 0755 is expected back as
  // 0100755, and an unset one as 0100644, or 040755 for the directory.
  const std::vector<Want> want = {
      {"docs/", "", 0, 040755, false},
      {"docs/a.xml", zip_test_xml(5000, 1), 8, 0100644, false},
      {"docs/tool.bin", binary, 0, 0100755, false},
      {"big.xml", big, 8, 0100644, false},
      {"empty.txt", "", 8, 0100644, false},
      {"empty-stored", "", 0, 0100600, false},
      {"名字/über.txt", "utf-8 name", 8, 0100644, true},
      {"large.txt", "large option on a small entry", 8, 0100644, false},
      {"mixed.txt", "streamed head, whole tail", 8, 0100644, false},
  };
  // Runs twice, once for the file and once for memory, so it must do the same steps each time and
  // change nothing it captures.
  auto fill = [&](ozip::Writer& w) -> oxv::Status {
    OXV_TRY_VOID(w.add_directory("docs"));
    OXV_TRY_VOID(w.add_file("docs/a.xml", want[1].data));
    OXV_TRY_VOID(w.add_file("docs/tool.bin", binary, zip_test_entry(ozip::Method::stored, 0755)));
    // Streamed in uneven pieces, as a file copy would.
    OXV_TRY_VOID(w.begin_file("big.xml"));
    // The 3145728 bytes go out in 45 pieces: 44 of 70001 bytes and a last one of 65684, which
    // substr shortens by itself.
    for (size_t at = 0; at < big.size(); at += 70001) OXV_TRY_VOID(w.write(std::string_view(big).substr(at, 70001)));
    OXV_TRY_VOID(w.add_file("empty.txt", ""));
    OXV_TRY_VOID(w.add_file("empty-stored", "", zip_test_entry(ozip::Method::stored, 0600)));
    OXV_TRY_VOID(w.add_file("名字/über.txt", "utf-8 name"));
    // `large_file` is set on an entry of just 29 bytes, and both outside programs and the reader
    // must still find its true size and content.
    OXV_TRY_VOID(w.add_file("large.txt", want[7].data, zip_test_entry(ozip::Method::deflated, {}, true)));
    // Data given whole after streamed data goes on streaming, and ends the entry.
    OXV_TRY_VOID(w.begin_file("mixed.txt"));
    OXV_TRY_VOID(w.write("streamed head, "));
    OXV_TRY_VOID(w.write_whole("whole tail"));
    return w.end_file();
  };
  const stdfs::path target = dir() / "out.zip";
  ASSERT_TRUE(ozip::write_atomic(target, fill));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir()), {}), 1) << "a temporary file was left behind";

  // The same inputs give the same bytes, whether written to a file or to memory.
  auto memory = ozip::Writer::to_memory();
  // write_atomic finishes the archive after the callback returns, but a memory writer must be
  // finished by hand, and before take_bytes. Leaving finish to the caller is what lets one `fill`
  // serve both.
  ASSERT_TRUE(fill(memory));
  ASSERT_TRUE(memory.finish());
  const std::string bytes = zip_test_read(target);
  EXPECT_TRUE(memory.take_bytes() == bytes);

  zip_test_expect_unzip_ok(target);
  const oxv::Json dumped = zip_test_python_dump(target);
  // Must be fatal, as the loop below indexes `dumped` and `want` together.
  ASSERT_EQ(dumped.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& py = dumped[i];
    EXPECT_EQ(py["name"], want[i].name);
    EXPECT_EQ(py["method"], want[i].method) << want[i].name;
    EXPECT_EQ(py["mode"], want[i].mode) << want[i].name;
    // The writer stamps each entry with the earliest date the format can hold and not the current
    // time; without that, two runs could not give equal bytes.
    EXPECT_EQ(py["date"], oxv::Json::parse("[1980,1,1,0,0,0]")) << want[i].name;
    // The mask joins 0x0008, sizes in a trailing descriptor, and 0x0800, UTF-8 name. For an ASCII
    // name the result must be 0, so neither bit is set; for the one non-ASCII name 0x0800 makes it
    // nonzero.
    EXPECT_EQ((py["flags"].get<int>() & 0x0808) != 0, want[i].utf8) << want[i].name;  // no data descriptors
    EXPECT_EQ(py["sha256"], oxv::crypto::sha256_hex(want[i].data)) << want[i].name;
  }

  // Read back from the file, from owned bytes and from a view: the same entries and contents.
  std::vector<ozip::Reader> readers;
  // `bytes` is declared before the readers and never changed, which the reader made from a view
  // depends on.
  for (auto r : {0, 1, 2}) {
    auto reader = r == 0   ? ozip::Reader::open(target)
                  : r == 1 ? ozip::Reader::from_bytes(bytes)
                           : ozip::Reader::from_view(bytes);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    // Each reader is moved into the vector before its first use, so the checks below also cover
    // that a moved reader still works.
    readers.push_back(std::move(*reader));
  }
  for (const auto& reader : readers) {
    ASSERT_EQ(reader.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const ozip::Entry& e = reader.entries()[i];
      EXPECT_EQ(e.name, want[i].name);
      EXPECT_EQ(e.method, want[i].method);
      EXPECT_EQ(e.unix_mode, want[i].mode);
      EXPECT_EQ(e.is_dir(), i == 0);
      EXPECT_EQ(e.has_utf8_name(), want[i].utf8);
      EXPECT_EQ(e.dos_date, ozip::kDosDate1980);
      EXPECT_EQ(e.uncompressed_size, want[i].data.size());
      // find gives the entry's index, and nullopt for an unknown name. All names in this archive
      // differ, so each must lead back to its own position.
      EXPECT_EQ(reader.find(want[i].name), i);
    }
    EXPECT_EQ(reader.find("missing"), std::nullopt);
    const auto contents = zip_test_read_all(reader);
    for (const auto& w : want) EXPECT_TRUE(contents.at(w.name) == w.data) << w.name;
  }

  // A stream read in small pieces hands over exactly the entry, then only ends.
  auto stream = readers[0].open_entry(3);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  std::string pieces;
  // An odd size that does not line up with power-of-two blocks; 3145728 bytes need at least 769
  // reads.
  char buffer[4093];
  for (;;) {
    auto n = stream->read(buffer);
    ASSERT_TRUE(n.has_value()) << n.error();
    // Zero bytes without an error means the end of the entry, so it must be told apart from a
    // failed result before `*n` is used.
    if (*n == 0) break;
    pieces.append(buffer, *n);
  }
  EXPECT_TRUE(pieces == big);
  EXPECT_EQ(stream->bytes_read(), big.size());
  // Reading past the end gives 0 again and leaves the fault at none.
  EXPECT_EQ(stream->read(buffer), 0u);
  EXPECT_EQ(stream->fault(), ozip::StreamFault::none);
}

TEST_F(ZipTest, ManyEntriesUseZip64EndRecords) {
  // Past 65535 entries the count only fits the ZIP64 end record, in both directions.
  constexpr size_t kCount = 70000;
  const stdfs::path ours = dir() / "ours.zip";
  ASSERT_TRUE(ozip::write_atomic(ours, [&](ozip::Writer& w) -> oxv::Status {
    // Every thousandth entry holds one byte and the others are empty, so some entries past number
    // 65535 have content to check.
    for (size_t i = 0; i < kCount; ++i)
      OXV_TRY_VOID(
          w.add_file(fmt::format("f/{:05}", i), i % 1000 == 0 ? "x" : "", zip_test_entry(ozip::Method::stored)));
    return {};
  }));
  zip_test_expect_unzip_ok(ours);
  const oxv::Json names = zip_test_python_dump(ours, true);
  ASSERT_EQ(names.size(), kCount);
  EXPECT_EQ(names.back(), "f/69999");
  auto reader = ozip::Reader::open(ours);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  // A count kept in 16 bits would show up here as 70000 - 65536 = 4464.
  ASSERT_EQ(reader->size(), kCount);
  EXPECT_EQ(reader->entries().back().name, "f/69999");
  // 69000 is a multiple of 1000, so this entry holds the x; its index is also past the 16-bit
  // range.
  EXPECT_EQ(reader->read(69000), "x");

  const stdfs::path theirs = dir() / "theirs.zip";
  auto python = zip_test_program("python3", "python3");
  ASSERT_TRUE(python);
  zip_test_run({*python, "-c",
                "import sys, zipfile\n"
                "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                "    for i in range(int(sys.argv[2])): z.writestr('p%d' % i, b'')\n",
                theirs.string(), std::to_string(kCount)});
  // The limit equals the actual count, which shows that `max_entries` is inclusive.
  auto python_reader =
      ozip::Reader::open(theirs, zip_test_limits([&](ozip::ReadOptions& o) { o.max_entries = kCount; }));
  ASSERT_TRUE(python_reader.has_value()) << python_reader.error();
  EXPECT_EQ(python_reader->size(), kCount);
  EXPECT_EQ(python_reader->find("p69999"), kCount - 1);
}

TEST_F(ZipTest, WriterRefusesBadInputAndStaysFailed) {
  // Each step gets a fresh writer and must fail with exactly its text. The values sit past a
  // bound: a name of 70000 bytes does not fit the 16-bit length field, 010000 is one more than the
  // highest permission value 07777, and index 9 is asked of an archive with three entries. The
  // reader in the last step is a temporary that lives until copy_raw has returned.
  struct Case { std::function<oxv::Status(ozip::Writer&)> step; std::string error; } cases[] = {
      {[](ozip::Writer& w) { return w.add_file("", "x"); }, "zip entry name is empty"},
      {[](ozip::Writer& w) { return w.add_file(std::string(70000, 'n'), "x"); }, "zip entry name is too long"},
      {[](ozip::Writer& w) { return w.add_file("bad\xff", "x"); }, "zip entry name is not valid UTF-8"},
      {[](ozip::Writer& w) { return w.add_file("a/", "x"); }, "zip file entry name ends with a slash: a/"},
      {[](ozip::Writer& w) { return w.write("x"); }, "no zip file entry is open"},
      {[](ozip::Writer& w) { return w.add_file("a", "x", zip_test_entry(ozip::Method::deflated, 010000)); },
       "invalid zip entry permissions"},
      {[](ozip::Writer& w) { return w.copy_raw(*ozip::Reader::from_bytes(zip_test_small_archive()), 9); },
       "no zip entry with index 9"},
  };
  for (const auto& c : cases) {
    auto writer = ozip::Writer::to_memory();
    auto result = c.step(writer);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
    // A valid request must return the first error again, and so must finish, so a caller that
    // checks just the last result still learns what went wrong.
    EXPECT_EQ(writer.add_file("fine", "x").error(), c.error) << "a failed writer must refuse further work";
    EXPECT_EQ(writer.finish().error(), c.error);
  }
  auto writer = ozip::Writer::to_memory();
  // An archive without entries is valid. Finishing is final: adding an entry afterwards is an
  // error of its own.
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(writer.add_file("late", "x").error(), "zip archive is already finished");
}

TEST_F(ZipTest, WriteAtomicReplacesWholeOrNotAtAll) {
  const stdfs::path target = dir() / "deck.zip";
  // The old content is not an archive, so the check is purely that these bytes survive a failed
  // write.
  zip_test_write(target, "old");
  // The callback fails after an entry has been added, so there is partial output to throw away.
  // Its own error text must come back unchanged.
  auto failing = ozip::write_atomic(target, [](ozip::Writer& w) -> oxv::Status {
    OXV_TRY_VOID(w.add_file("a.txt", std::string(1 << 20, 'a')));
    return oxv::fail("stopped by the caller");
  });
  EXPECT_EQ(failing.error(), "stopped by the caller");
  EXPECT_EQ(zip_test_read(target), "old");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir()), {}), 1) << "a temporary file was left behind";

  // Here the error starts in the writer and not in the callback, and it must reach the caller in
  // the same way.
  auto in_writer = ozip::write_atomic(target, [](ozip::Writer& w) { return w.add_file("", "x"); });
  EXPECT_EQ(in_writer.error(), "zip entry name is empty");
  EXPECT_EQ(zip_test_read(target), "old");

  // The callback succeeds and the parent folder does not exist, so the failure can come only from
  // creating or replacing the file. Just the start of the message is compared.
  auto missing_folder = ozip::write_atomic(dir() / "no" / "such.zip", [](ozip::Writer&) { return oxv::Status{}; });
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_TRUE(missing_folder.error().starts_with("failed to replace ")) << missing_folder.error();

  ASSERT_TRUE(ozip::write_atomic(target, [](ozip::Writer& w) { return w.add_file("a.txt", "new"); }));
  auto reader = ozip::Reader::open(target);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(reader->read(0), "new");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir()), {}), 1);
}

// ---------------------------------------------------------------------------------------------------
// Reading what others wrote, and copying it

TEST_F(ZipTest, ArchiveCommentIsWrittenReadAndCarriedOver) {
  auto writer = ozip::Writer::to_memory();
  ASSERT_TRUE(writer.add_file("a.txt", "alpha"));
  // The comment must be set before finish, because it belongs to the end record, which closes the
  // archive. That is also why the bytes end with it.
  ASSERT_TRUE(writer.set_comment("kept comment"));
  ASSERT_TRUE(writer.finish());
  const std::string bytes = writer.take_bytes();
  EXPECT_TRUE(bytes.ends_with("kept comment"));
  auto reader = ozip::Reader::from_bytes(bytes);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->comment(), "kept comment");
  EXPECT_EQ(reader->read(0).value(), "alpha");

  // A copy made entry by entry keeps the entries' stored bytes and takes the comment over.
  auto copy = ozip::Writer::to_memory();
  ASSERT_TRUE(copy.set_comment(reader->comment()));
  ASSERT_TRUE(copy.copy_raw(*reader, 0));
  ASSERT_TRUE(copy.finish());
  const std::string copied = copy.take_bytes();
  // Equality of the whole archive is stronger than equal contents: headers, directory, compressed
  // data and comment must all come out the same.
  EXPECT_EQ(copied, bytes);

  auto plain = ozip::Writer::to_memory();
  ASSERT_TRUE(plain.finish());
  EXPECT_EQ(ozip::Reader::from_bytes(plain.take_bytes())->comment(), "");
  auto too_long = ozip::Writer::to_memory();
  // The comment's length is a 16-bit field, so 65535 bytes is the most it can describe and 65536
  // is the first length to be refused.
  EXPECT_FALSE(too_long.set_comment(std::string(65536, 'c')));
}

TEST_F(ZipTest, ReadsArchivesWrittenByPython) {
  // Positions matter: entry 0 must be the directory, entry 1 a regular file and entry 5 the
  // symbolic link, whose content is its target. The MS-DOS item has no mode and must be read back
  // without one.
  const std::vector<ZipTestItem> items = {
      {"folder/", "", 040700, {}},
      {"folder/slide1.xml", zip_test_xml(40000, 3), 0100640, {}},
      {"media/image1.bin", zip_test_random(70000, 4), 0100644, {}},
      {"empty", "", 0100644, {}},
      {"dos.txt", "made on MS-DOS", {}, 0},
      {"link", "target", 0120777, {}},
  };
  // The same items in four layouts. `zip64` forces ZIP64 size fields onto small entries, and
  // `piped` sends the archive through a pipe, where Python cannot go back to fill in the sizes and
  // puts them after the data.
  struct Case { std::string label; std::string method; bool zip64; bool piped; } cases[] = {
      {"stored", "stored", false, false},
      {"deflated", "deflated", false, false},
      {"zip64", "deflated", true, false},
      {"descriptors", "deflated", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const stdfs::path path = dir() / (c.label + ".zip");
    // Python's output is the archive itself when piped; otherwise Python writes the file and the
    // returned string is not used.
    const std::string piped = zip_test_python_write(c.piped ? "-" : path.string(), c.method, c.zip64, items);
    if (c.piped) zip_test_write(path, piped);
    // All names differ, so the duplicate check is switched on to show that it accepts a normal
    // archive.
    auto reader =
        ozip::Reader::open(path, zip_test_limits([](ozip::ReadOptions& o) { o.refuse_duplicate_names = true; }));
    ASSERT_TRUE(reader.has_value()) << reader.error();
    ASSERT_EQ(reader->size(), items.size());
    const auto contents = zip_test_read_all(*reader);
    for (size_t i = 0; i < items.size(); ++i) {
      const ozip::Entry& e = reader->entries()[i];
      EXPECT_EQ(e.name, items[i].name);
      EXPECT_TRUE(contents.at(e.name) == items[i].data) << e.name;
      EXPECT_EQ(e.unix_mode, items[i].mode) << e.name;
      // A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below:
      // 2020-05-17 is 40, 5 and 17, or 20657.
      EXPECT_EQ(e.dos_date, (40 << 9) | (5 << 5) | 17) << e.name;
      // The time packs hours, minutes and two-second units, so 12:30:44 is stored with 22 in the
      // lowest field.
      EXPECT_EQ(e.dos_time, (12 << 11) | (30 << 5) | 22) << e.name;
      EXPECT_EQ(e.method, c.method == "stored" ? 0 : 8) << e.name;
      // Bit 3 marks sizes that follow the data, which must be set for exactly the piped archive.
      EXPECT_EQ((e.flags & 0x0008) != 0, c.piped) << e.name;
    }
    EXPECT_TRUE(reader->entries()[0].is_dir());
    EXPECT_TRUE(reader->entries()[5].is_symlink());
    EXPECT_FALSE(reader->entries()[1].is_symlink());
  }
}

// Copies entries without inflating them and checks three things: outside programs accept the
// result, the metadata is kept, and the compressed bytes are identical. Recompressing could give
// the right content and still fail the last check.
TEST_F(ZipTest, RawCopyKeepsCompressedBytesAndMetadata) {
  const std::vector<ZipTestItem> items = {
      {"[Content_Types].xml", zip_test_xml(3000, 11), 0100600, {}},
      {"ppt/slides/slide1.xml", zip_test_xml(90000, 12), 0100644, {}},
      {"ppt/media/image1.png", zip_test_random(30000, 13), 0100755, {}},
      {"dos.txt", "no unix mode", {}, 0},
  };
  const stdfs::path source_path = dir() / "source.zip";
  zip_test_python_write(source_path.string(), "deflated", false, items);
  const std::string source_bytes = zip_test_read(source_path);
  auto source = ozip::Reader::from_bytes(source_bytes);
  ASSERT_TRUE(source.has_value()) << source.error();

  const stdfs::path copy_path = dir() / "copy.zip";
  ASSERT_TRUE(ozip::write_atomic(copy_path, [&](ozip::Writer& w) -> oxv::Status {
    // Copying in index order keeps positions equal in both archives, which the comparisons below
    // need; the new file becomes entry 4.
    for (size_t i = 0; i < source->size(); ++i) OXV_TRY_VOID(w.copy_raw(*source, i));
    return w.add_file("ppt/new.xml", "<new/>");
  }));
  zip_test_expect_unzip_ok(copy_path);
  const oxv::Json dumped = zip_test_python_dump(copy_path);
  ASSERT_EQ(dumped.size(), items.size() + 1);
  EXPECT_EQ(dumped[2]["mode"], 0100755);
  // The source's date must be kept. An entry the writer made itself would show 1980.
  EXPECT_EQ(dumped[2]["date"], oxv::Json::parse("[2020,5,17,12,30,44]"));
  EXPECT_EQ(dumped[4]["sha256"], oxv::crypto::sha256_hex("<new/>"));

  const std::string copy_bytes = zip_test_read(copy_path);
  auto copy = ozip::Reader::from_bytes(copy_bytes);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  const auto contents = zip_test_read_all(*copy);
  for (size_t i = 0; i < items.size(); ++i) {
    const ozip::Entry& a = source->entries()[i];
    const ozip::Entry& b = copy->entries()[i];
    EXPECT_EQ(b.name, a.name);
    EXPECT_TRUE(contents.at(b.name) == items[i].data) << b.name;
    EXPECT_EQ(std::tie(b.method, b.crc32, b.compressed_size, b.dos_date, b.dos_time, b.external_attributes,
                       b.version_made_by, b.unix_mode),
              std::tie(a.method, a.crc32, a.compressed_size, a.dos_date, a.dos_time, a.external_attributes,
                       a.version_made_by, a.unix_mode))
        << b.name;
    // Each side is located through its own archive and its own local header, as offsets and extra
    // fields may differ between the two.
    EXPECT_TRUE(zip_test_raw_data(copy_bytes, b) == zip_test_raw_data(source_bytes, a)) << b.name;
  }
}

// ---------------------------------------------------------------------------------------------------
// Hostile archives

TEST_F(ZipTest, LimitsComeFromTheCentralDirectory) {
  auto writer = ozip::Writer::to_memory();
  // The entries are 100 to 104 bytes long, 510 in total, and the limits below are built around
  // these numbers.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer.add_file(fmt::format("e{}", i), std::string(100 + i, 'x')));
  ASSERT_TRUE(writer.finish());
  std::string bytes = writer.take_bytes();
  // Every entry's data is garbage: opening never inflates, so only the limits can fail it.
  for (const auto& h : zip_test_headers(bytes)) {
    // Leaves out the extra field's length, so it is right just for local headers that have none.
    const size_t data = h.local + 30 + zip_test_load16(bytes, h.local + 26);
    // The low three bits of 0xFF say last block of type 3, a type deflate reserves, so inflating
    // fails at the first byte.
    bytes[data] = static_cast<char>(0xFF);
  }
  using Set = std::function<void(ozip::ReadOptions&)>;
  // The first case sets each limit to the exact value and must pass. A size limit of 101 stops at
  // e2 with 102 bytes, and 103 stops at e4 with 104. A total of 300 also stops at e2, because 100
  // + 101 is 201 and adding 102 gives 303. In the custom size texts {} is replaced by the entry's
  // name.
  struct Case { Set set; std::string error; } cases[] = {
      {[](auto& o) { o.max_entries = 5; o.max_entry_size = 104; o.max_total_size = 510; }, ""},
      {[](auto& o) { o.max_entries = 4; o.too_many_entries_text = "pptx has too many entries"; },
       "pptx has too many entries"},
      {[](auto& o) { o.max_entries = 4; }, "zip archive has too many entries"},
      {[](auto& o) { o.max_entry_size = 103; o.entry_too_large_text = "package part too large: {}"; },
       "package part too large: e4"},
      {[](auto& o) { o.max_entry_size = 101; }, "zip entry is too large: e2"},
      {[](auto& o) { o.max_total_size = 509; }, "zip archive expands beyond the size limit"},
      {[](auto& o) { o.max_total_size = 300; o.total_too_large_text = "total past {}"; }, "total past e2"},
  };
  for (const auto& c : cases) {
    auto reader = ozip::Reader::from_view(bytes, zip_test_limits(c.set));
    if (c.error.empty()) {
      ASSERT_TRUE(reader.has_value()) << reader.error();
      // Opening worked, and the bad data is reported on the first read, which shows that the
      // limits were applied without touching it.
      EXPECT_EQ(reader->read(0).error(), "zip entry e0 holds invalid deflate data");
    } else {
      EXPECT_EQ(zip_test_error(reader), c.error);
    }
  }

  // The count is checked before the directory is parsed: a directory claiming 10001 entries that are
  // not there fails on the count alone.
  std::string claims = bytes;
  // The end record holds the count twice, for this disk at +8 and for the whole archive at +10, so
  // both are changed together.
  zip_test_put16(claims, claims.size() - 22 + 8, 10001);
  zip_test_put16(claims, claims.size() - 22 + 10, 10001);
  EXPECT_EQ(zip_test_error(
                ozip::Reader::from_view(claims, zip_test_limits([](ozip::ReadOptions& o) { o.max_entries = 10000; }))),
            "zip archive has too many entries");
  // With the default limit the same bytes get past the count check and fail later, when the
  // directory runs out of entries.
  EXPECT_EQ(zip_test_error(ozip::Reader::from_view(claims)), "zip central directory is truncated");
}

// Opening through a descriptor tells the refusal of too many entries from every other failure, whatever
// the texts say.
TEST_F(ZipTest, CheckedOpenNamesTheEntryCountRefusal) {
  auto writer = ozip::Writer::to_memory();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.add_file(fmt::format("e{}", i), "x"));
  ASSERT_TRUE(writer.finish());
  const std::string bytes = writer.take_bytes();
  using Set = std::function<void(ozip::ReadOptions&)>;
  // The texts are swapped on purpose: one count refusal reads like a format error, and one size
  // refusal reads like a count refusal, so just `fault` can tell them apart. In the count text {}
  // becomes the number of entries, here 4. The input "short" has no end record, so even a limit of
  // 0 entries gives `other`.
  struct Case { std::string bytes; Set set; std::optional<ozip::OpenFault> fault; std::string error; } cases[] = {
      {bytes, [](auto&) {}, std::nullopt, ""},
      {bytes, [](auto& o) { o.max_entries = 3; }, ozip::OpenFault::too_many_entries, "zip archive has too many entries"},
      {bytes, [](auto& o) { o.max_entries = 3; o.too_many_entries_text = "not a zip archive: {}"; },
       ozip::OpenFault::too_many_entries, "not a zip archive: 4"},
      {bytes, [](auto& o) { o.max_entry_size = 0; o.entry_too_large_text = "zip archive has too many entries"; },
       ozip::OpenFault::other, "zip archive has too many entries"},
      {"short", [](auto& o) { o.max_entries = 0; }, ozip::OpenFault::other,
       "not a zip archive: end of central directory not found"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const stdfs::path path = dir() / fmt::format("checked{}.zip", n++);
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before it is opened below.
    std::ofstream(path, std::ios::binary) << c.bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto reader = ozip::Reader::from_fd_checked(fd, zip_test_limits(c.set));
    if (!c.fault) {
      EXPECT_TRUE(reader.has_value()) << reader.error().text;
      continue;
    }
    ASSERT_FALSE(reader.has_value()) << c.error;
    EXPECT_EQ(reader.error().fault, *c.fault) << c.error;
    EXPECT_EQ(reader.error().text, c.error);
  }
}

TEST_F(ZipTest, ZipBombIsStoppedAtItsDeclaredSize) {
  // 8 MiB of zeros deflate to a few KiB; the directory then claims 1000 bytes.
  auto writer = ozip::Writer::to_memory();
  ASSERT_TRUE(writer.add_file("bomb.xml", std::string(8 << 20, '\0')));
  ASSERT_TRUE(writer.finish());
  const std::string honest = writer.take_bytes();
  // Confirms that the input really expands by a large factor, which the rest of the test depends
  // on.
  ASSERT_LT(honest.size(), 64u << 10);
  const auto h = zip_test_headers(honest).at(0);

  std::string lying = honest;
  // The uncompressed size is at +22 in the local header and +24 in the central one. Both get the
  // same value, so the headers agree and the false size is noticed only while inflating.
  zip_test_put32(lying, h.local + 22, 1000);
  zip_test_put32(lying, h.central + 24, 1000);
  auto reader =
      ozip::Reader::from_view(lying, zip_test_limits([](ozip::ReadOptions& o) { o.max_entry_size = 64 << 10; }));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto stream = reader->open_entry(0);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  char buffer[300];
  oxv::Result<size_t> n = 0;
  // Stops at the end or at an error. A failed Result converts to false, so `*n` is read only when
  // it holds a value.
  while ((n = stream->read(buffer)) && *n > 0) {
  }
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "zip entry bomb.xml is longer than its declared size");
  EXPECT_EQ(stream->fault(), ozip::StreamFault::longer_than_declared);
  // At no point may more than the declared size be handed over, whatever the buffer size.
  EXPECT_LE(stream->bytes_read(), 1000u);
  EXPECT_EQ(stream->read(buffer).error(), n.error()) << "errors are sticky";
  EXPECT_EQ(reader->read(0).error(), n.error());

  // An honest size above the caller's cap is refused before inflating.
  auto honest_reader = ozip::Reader::from_view(honest);
  ASSERT_TRUE(honest_reader.has_value());
  EXPECT_EQ(honest_reader->read(0, 64 << 20)->size(), 8u << 20);
  // The limit is 8388607, one byte less than the declared size, and open_entry itself refuses, so
  // no stream exists.
  EXPECT_EQ(zip_test_error(honest_reader->open_entry(0, (8 << 20) - 1)),
            fmt::format("zip entry bomb.xml is larger than {} bytes", (8 << 20) - 1));

  // A size claimed beyond the data ends short.
  std::string inflated = honest;
  // One byte more than the data holds. Just one byte off is enough to test the end check, which
  // runs after all the real data has been inflated.
  zip_test_put32(inflated, h.local + 22, (8 << 20) + 1);
  zip_test_put32(inflated, h.central + 24, (8 << 20) + 1);
  auto short_reader = ozip::Reader::from_view(inflated);
  ASSERT_TRUE(short_reader.has_value());
  auto short_stream = short_reader->open_entry(0);
  ASSERT_TRUE(short_stream.has_value());
  EXPECT_EQ(zip_test_error(short_stream->read_all()), "zip entry bomb.xml is shorter than its declared size");
  EXPECT_EQ(short_stream->fault(), ozip::StreamFault::shorter_than_declared);
}

TEST_F(ZipTest, DamagedEntriesGiveClearErrors) {
  const std::string good = zip_test_small_archive();
  const auto headers = zip_test_headers(good);
  struct Case {
    std::string label;
    std::function<void(std::string&)> damage;
    size_t entry;
    std::string error;
    // `none` here means that open_entry itself must fail and there is no stream to ask. Any other
    // value means that opening succeeds and the fault appears while reading.
    ozip::StreamFault fault = ozip::StreamFault::none;
  };
  // Builds a patch that writes one value into both headers of an entry, so that they still agree
  // and the error is not a header mismatch. The inner lambda captures by copy because it outlives
  // these parameters.
  auto both32 = [&](size_t entry, size_t local_at, size_t central_at, uint32_t v) {
    return [=](std::string& b) {
      zip_test_put32(b, headers[entry].local + local_at, v);
      zip_test_put32(b, headers[entry].central + central_at, v);
    };
  };
  auto both16 = [&](size_t entry, size_t local_at, size_t central_at, uint16_t v) {
    return [=](std::string& b) {
      zip_test_put16(b, headers[entry].local + local_at, v);
      zip_test_put16(b, headers[entry].central + central_at, v);
    };
  };
  // The offset pairs, local then central, are flags 6 and 8, method 8 and 10, CRC 14 and 16. Cases
  // with their own lambda damage one header only or the data. Local +30 is the first letter of the
  // name, and +35 is the first data byte after the five letters of a.txt. The stored size of 5
  // conflicts with the 11 bytes of b.txt.
  const Case cases[] = {
      {"deflated crc", both32(0, 14, 16, 0x12345678), 0, "CRC mismatch in zip entry a.txt",
       ozip::StreamFault::crc_mismatch},
      {"stored crc", both32(1, 14, 16, 0x12345678), 1, "CRC mismatch in zip entry b.txt",
       ozip::StreamFault::crc_mismatch},
      {"method", both16(0, 8, 10, 12), 0, "zip entry a.txt uses unsupported compression method 12"},
      {"encrypted", both16(0, 6, 8, 1), 0, "zip entry a.txt is encrypted"},
      {"local name", [&](std::string& b) { b[headers[0].local + 30] = 'z'; }, 0,
       "local header of zip entry a.txt does not match the central directory"},
      {"local crc", [&](std::string& b) { zip_test_put32(b, headers[1].local + 14, 1); }, 1,
       "local header of zip entry b.txt does not match the central directory"},
      {"local signature", [&](std::string& b) { b[headers[1].local] = 'Q'; }, 1,
       "local header of zip entry b.txt is missing"},
      {"stored sizes", [&](std::string& b) { zip_test_put32(b, headers[1].central + 24, 5); }, 1,
       "stored zip entry b.txt has different compressed and uncompressed sizes"},
      {"deflate data", [&](std::string& b) { b[headers[0].local + 35] = static_cast<char>(0xFF); }, 0,
       "zip entry a.txt holds invalid deflate data", ozip::StreamFault::corrupt},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    auto reader = ozip::Reader::from_view(bytes);
    // All of this damage passes opening, because opening reads the directory and leaves local
    // headers and data to open_entry and the stream.
    ASSERT_TRUE(reader.has_value()) << c.label << ": " << reader.error();
    auto stream = reader->open_entry(c.entry);
    if (c.fault == ozip::StreamFault::none) {
      EXPECT_EQ(zip_test_error(stream), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(stream.has_value()) << c.label << ": " << stream.error();
    EXPECT_EQ(zip_test_error(stream->read_all()), c.error) << c.label;
    EXPECT_EQ(stream->fault(), c.fault) << c.label;
  }

  // Raw copies check the local header too, and refuse what cannot be read.
  std::string encrypted = good;
  // Sets flag bit 0, which marks encryption, in both headers of b.txt. A raw copy would not need
  // to inflate the data, but it must refuse such an entry all the same.
  both16(1, 6, 8, 1)(encrypted);
  auto reader = ozip::Reader::from_view(encrypted);
  ASSERT_TRUE(reader.has_value());
  auto writer = ozip::Writer::to_memory();
  EXPECT_EQ(zip_test_error(writer.copy_raw(*reader, 1)), "zip entry b.txt is encrypted");
}

// An entry in memory read into room for exactly its declared size is inflated in one call; when that
// call fails the entry is read again as a stream, so every fault keeps its text and its kind. Both a
// small entry (read with its local header) and a large one.
TEST_F(ZipTest, WholeEntryReadsKeepEveryFault) {
  for (const size_t lines : {200u, 40000u}) {
    std::string text;
    // The multiplication varies the values without a random source: row 1 has value 919 and row 2
    // has 838.
    for (size_t i = 0; i < lines; ++i) text += fmt::format("row {} value {}\n", i, i * 7919 % 1000);
    auto writer = ozip::Writer::to_memory();
    ASSERT_TRUE(writer.add_file("w.xml", text));
    ASSERT_TRUE(writer.finish());
    const std::string good = writer.take_bytes();
    const ZipTestHeaders h = zip_test_headers(good).at(0);
    const uint32_t compressed = zip_test_load32(good, h.central + 20);
    const uint32_t size = zip_test_load32(good, h.central + 24);
    auto both32 = [&](size_t local_at, size_t central_at, uint32_t v) {
      return [=](std::string& b) {
        zip_test_put32(b, h.local + local_at, v);
        zip_test_put32(b, h.central + central_at, v);
      };
    };
    struct Case {
      std::string label;
      std::function<void(std::string&)> damage;
      std::string error;  // empty: the text reads back
      ozip::StreamFault fault;
    };
    // Each patch changes both headers alike. In the last case the data stays in place but is
    // declared 8 bytes shorter, so the reader must stop at the declared compressed size and report
    // that the deflate stream did not finish.
    const Case cases[] = {
        {"sound", [](std::string&) {}, "", ozip::StreamFault::none},
        {"declared one byte short", both32(22, 24, size - 1), "zip entry w.xml is longer than its declared size",
         ozip::StreamFault::longer_than_declared},
        {"declared one byte long", both32(22, 24, size + 1), "zip entry w.xml is shorter than its declared size",
         ozip::StreamFault::shorter_than_declared},
        {"crc", both32(14, 16, 0x12345678), "CRC mismatch in zip entry w.xml", ozip::StreamFault::crc_mismatch},
        {"data cut", both32(18, 20, compressed - 8), "compressed data of zip entry w.xml ends early",
         ozip::StreamFault::corrupt},
    };
    for (const auto& c : cases) {
      std::string bytes = good;
      c.damage(bytes);
      auto reader = ozip::Reader::from_view(bytes);
      ASSERT_TRUE(reader.has_value()) << c.label << ": " << reader.error();
      auto stream = reader->open_entry(0);
      ASSERT_TRUE(stream.has_value()) << c.label << ": " << stream.error();
      // The buffer follows the declared size and not the true one, so in the second case it is one
      // byte too small for the text.
      std::string out(stream->entry().uncompressed_size, '\0');
      const auto got = stream->read(out);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error();
        EXPECT_EQ(*got, text.size()) << c.label;
        EXPECT_EQ(out, text) << c.label;
        // value_or(1) turns an error into a nonzero number, so only a clean end passes.
        EXPECT_EQ(stream->read(out).value_or(1), 0u) << c.label;
        continue;
      }
      // A stream that hands over the declared size in full fails only on the read that finds the end.
      const auto failed = got ? stream->read(out) : got;
      EXPECT_EQ(zip_test_error(failed), c.error) << lines << " lines, " << c.label;
      EXPECT_EQ(stream->fault(), c.fault) << lines << " lines, " << c.label;
    }
  }
}

TEST_F(ZipTest, BrokenArchivesFailWithoutCrashing) {
  const std::string good = zip_test_small_archive();
  const size_t end = good.size() - 22;
  std::string count_up = good;
  // The archive has three entries, and both counts now claim four, so parsing runs past the
  // directory's last entry.
  zip_test_put16(count_up, end + 8, 4);
  zip_test_put16(count_up, end + 10, 4);
  std::string size_up = good;
  // The directory's size is at +12; one byte more makes it reach into the end record.
  zip_test_put32(size_up, end + 12, zip_test_load32(good, end + 12) + 1);
  std::string outside = good;
  // Moves the directory's start to the end record, which leaves no room for it.
  zip_test_put32(outside, end + 16, static_cast<uint32_t>(end));
  std::string multi_disk = good;
  zip_test_put16(multi_disk, end + 4, 1);
  std::string far_entry = good;
  // Points dir/ at offset 2147483647, far past the end of this small archive. The field at +42 is
  // only in the central header.
  zip_test_put32(far_entry, zip_test_headers(good)[2].central + 42, 0x7FFFFFFF);

  // The directory is checked as a whole before its entries. Removing it while keeping the end
  // record leaves an offset and size that no longer fit the shorter archive, so this gives the
  // same message as a wrong size.
  struct Case { std::string label; std::string bytes; std::string error; } cases[] = {
      {"empty", "", "not a zip archive: end of central directory not found"},
      {"text", std::string(4000, 'z'), "not a zip archive: end of central directory not found"},
      {"cut end record", good.substr(0, good.size() - 1), "not a zip archive: end of central directory not found"},
      {"count beyond directory", count_up, "zip central directory is truncated"},
      {"size beyond entries", size_up, "zip central directory lies outside the archive"},
      {"directory over end record", outside, "zip central directory lies outside the archive"},
      {"multi-volume", multi_disk, "multi-volume zip archives are not supported"},
      {"entry outside", far_entry, "zip entry dir/ lies outside the archive"},
      {"directory cut out", good.substr(0, zip_test_headers(good)[0].central) + good.substr(end),
       "zip central directory lies outside the archive"},
  };
  for (const auto& c : cases) EXPECT_EQ(zip_test_error(ozip::Reader::from_view(c.bytes)), c.error) << c.label;

  // Every prefix of the archive, and every single damaged byte, opens and reads without a crash or a
  // hang; whatever it reports is fine.
  for (size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(ozip::Reader::from_view(good.substr(0, cut)).has_value());
  for (size_t at = 0; at < good.size(); ++at) {
    // Flips the lowest bit, the highest bit and all bits of the byte, which gives small and large
    // changes to each field.
    for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::string bytes = good;
      bytes[at] = static_cast<char>(bytes[at] ^ flip);
      auto reader = ozip::Reader::from_view(bytes);
      if (!reader) continue;
      // The cap of 1 MiB per read matters because a flipped size field may claim far more than the
      // archive holds. Results are dropped, as a damaged byte may or may not be noticed.
      for (size_t i = 0; i < reader->size(); ++i) (void)reader->read(i, 1 << 20);
    }
  }
}

TEST_F(ZipTest, DuplicateNamesAreListedOrRefused) {
  auto writer = ozip::Writer::to_memory();
  ASSERT_TRUE(writer.add_file("a.txt", "first"));
  // Names are compared exactly, so this one is not a duplicate of a.txt and stays a separate
  // entry.
  ASSERT_TRUE(writer.add_file("A.txt", "case differs"));
  ASSERT_TRUE(writer.add_file("a.txt", "second"));
  ASSERT_TRUE(writer.finish());
  const std::string bytes = writer.take_bytes();

  auto lenient = ozip::Reader::from_view(bytes);
  ASSERT_TRUE(lenient.has_value()) << lenient.error();
  EXPECT_EQ(lenient->size(), 3u);
  // By default duplicates are kept, and find gives the last of them, index 2, whose content is
  // "second".
  EXPECT_EQ(lenient->find("a.txt"), 2u);
  EXPECT_EQ(lenient->read(*lenient->find("a.txt")), "second");

  EXPECT_EQ(zip_test_error(ozip::Reader::from_view(
                bytes, zip_test_limits([](ozip::ReadOptions& o) { o.refuse_duplicate_names = true; }))),
            "duplicate zip entry: a.txt");
  EXPECT_EQ(zip_test_error(ozip::Reader::from_view(bytes, zip_test_limits([](ozip::ReadOptions& o) {
                                                     o.refuse_duplicate_names = true;
                                                     o.duplicate_name_text = "Duplicate ZIP entry: {}";
                                                   }))),
            "Duplicate ZIP entry: a.txt");
}

// ---------------------------------------------------------------------------------------------------
// Names

TEST(ZipNames, SafeNamesAndJoins) {
  // An empty `joined` means safe_join must refuse. Only a component that is exactly two dots is
  // unsafe, so "..." and "a/..b" pass, yet "a/.." is refused even though it would stay inside the
  // root. Backslashes and colons are refused wherever they stand. The last name is built with its
  // length, since a plain literal would end at the zero byte.
  struct Case { std::string name; bool safe; std::string joined; } cases[] = {
      {"a/b.txt", true, "a/b.txt"},
      {"a//b", true, "a/b"},
      {"./a", true, "a"},
      {"a/./b/", true, "a/b"},
      {"...", true, "..."},
      {"a/..b", true, "a/..b"},
      {"名字/ü.txt", true, "名字/ü.txt"},
      {"./", true, ""},  // safe, but names nothing below the root
      {"", false, ""},
      {"..", false, ""},
      {"../x", false, ""},
      {"a/../../x", false, ""},
      {"a/..", false, ""},
      {"/etc/passwd", false, ""},
      {"a\\b", false, ""},
      {"..\\x", false, ""},
      {"C:/x", false, ""},
      {"c:x", false, ""},
      {"a:stream", false, ""},
      {std::string("a\0b", 3), false, ""},
  };
  const stdfs::path root = "/work/out";
  for (const auto& c : cases) {
    EXPECT_EQ(ozip::is_safe_name(c.name), c.safe) << c.name;
    auto joined = ozip::safe_join(root, c.name);
    if (c.joined.empty()) {
      // For "./" this branch runs although is_safe_name is true: safe_join also needs a name that
      // leads below the root.
      EXPECT_TRUE(zip_test_error(joined).starts_with("unsafe zip entry name: ")) << c.name;
    } else {
      // Comparing with `root / joined` shows that empty and "." components are dropped, so "a//b"
      // and "a/./b/" both become "/work/out/a/b".
      EXPECT_EQ(joined.value_or(""), root / c.joined) << c.name;
    }
  }
}

}  // namespace
