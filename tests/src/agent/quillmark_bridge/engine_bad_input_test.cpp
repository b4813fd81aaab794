// Hostile and broken inputs for the engine's readers: an inflate bomb, a part declaring a DTD with
// entities, an encrypted (OLE) file and bytes that are no package at all each end in a clear error
// naming the problem, and nothing is written. Bombs whose directory lies about their size, and PDFs
// whose Flate streams unpack to gigabytes, are refused by name while the engine's memory stays within
// its inflation budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process_probe.h"
#include "support/quillmark_engine.h"
#include "support/quillmark_memory_fixtures.h"
#include "support/test_files.h"

namespace {

using oxv::testing::QuillmarkEngine;

// Writes the packages the cases read: `kind` names the part that carries the fault.
void qbad_make_inputs(QuillmarkEngine& engine) {
  oxv::testing::python_check(R"PY(
import sys, zipfile, os
ws = sys.argv[1]
parts = {'docx': 'word/document.xml', 'xlsx': 'xl/workbook.xml', 'pptx': 'ppt/presentation.xml'}
dtd = '<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]><d>&b;</d>'
for ext, part in parts.items():
    with zipfile.ZipFile(os.path.join(ws, 'bomb.' + ext), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
        z.writestr(part, b'\0' * (24 << 20))
    with zipfile.ZipFile(os.path.join(ws, 'dtd.' + ext), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
        z.writestr(part, dtd)
    with open(os.path.join(ws, 'ole.' + ext), 'wb') as f:
        f.write(bytes.fromhex('d0cf11e0a1b11ae1') + b'\0' * 4096)
    with open(os.path.join(ws, 'junk.' + ext), 'wb') as f:
        f.write(b'this is not a package at all')
)PY",
                             {engine.workspace.string()});
}

TEST(QuillmarkEngineBadInput, EveryReaderNamesTheFaultAndWritesNothing) {
  QuillmarkEngine engine;
  qbad_make_inputs(engine);
  struct Reader {
    std::string ext;
    std::string subcommand;
    std::vector<std::string> verb;
  };
  const std::vector<Reader> readers = {{"docx", "docs", {"read"}},   {"docx", "docs", {"check"}},
                                       {"xlsx", "sheet", {"read"}},  {"xlsx", "sheet", {"check"}},
                                       {"pptx", "slides", {"read"}}, {"pptx", "slides", {"audit"}}};
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"bomb", "package_bomb"}, {"dtd", "xml_dtd_refused"}, {"ole", "encrypted_or_legacy"}, {"junk", "damaged_file"}};
  for (const auto& reader : readers) {
    for (const auto& [name, code] : faults) {
      const std::string file = engine.file(name + "." + reader.ext).string();
      std::vector<std::string> args = reader.verb;
      args.push_back(file);
      auto result = engine.run(reader.subcommand, args);
      ASSERT_FALSE(result.has_value()) << reader.subcommand << " " << file;
      EXPECT_NE(result.error().find(code), std::string::npos) << reader.subcommand << " " << file << ": " << result.error();
    }
  }
  // `info` describes what is no package (kind "other") but reads no bomb and no DTD.
  for (const auto& [name, code] : {std::pair<std::string, std::string>{"bomb", "package_bomb"}, {"dtd", "xml_dtd_refused"}}) {
    auto result = engine.run("info", {engine.file(name + ".docx").string()});
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_NE(result.error().find(code), std::string::npos) << result.error();
  }
  // Only the inputs are there: no output, no temporary file.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(engine.workspace)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 12u);
}

// Packages and PDFs that unpack to 1.5 GB of zeros from about 1.5 MB: "lying.*" declare 1,000 bytes for
// the part in both the directory and the local header; "flate.pdf" is one page whose content stream
// is the bomb.
void qbad_make_bombs(QuillmarkEngine& engine) {
  oxv::testing::python_check(R"PY(
import os, struct, sys, zlib
ws = sys.argv[1]
size = 1500 << 20
def deflated(wrapped):
    c = zlib.compressobj(9, zlib.DEFLATED, 15 if wrapped else -15)
    chunk = b'\0' * (1 << 20)
    return b''.join([c.compress(chunk) for _ in range(size >> 20)] + [c.flush()])
raw = deflated(False)
def lying_zip(part):
    entries = [('[Content_Types].xml', b'<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>', None),
               (part, raw, 1000)]
    body, directory = b'', b''
    for name, data, declared in entries:
        n = name.encode()
        if declared is None:
            crc, packed, method, declared = zlib.crc32(data), data, 0, len(data)
        else:
            crc, packed, method = 0, data, 8
        directory += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 0, crc, len(packed), declared,
                                 len(n), 0, 0, 0, 0, 0, len(body)) + n
        body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0, crc, len(packed), declared, len(n), 0) + n + packed
    return body + directory + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(directory), len(body), 0)
for ext, part in {'docx': 'word/document.xml', 'xlsx': 'xl/workbook.xml', 'pptx': 'ppt/presentation.xml'}.items():
    with open(os.path.join(ws, 'lying.' + ext), 'wb') as f:
        f.write(lying_zip(part))
content = deflated(True)
objects = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
           b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>',
           b'<< /Length %d /Filter /FlateDecode >>\nstream\n' % len(content) + content + b'\nendstream']
pdf, offsets = b'%PDF-1.4\n', []
for i, body in enumerate(objects):
    offsets.append(len(pdf))
    pdf += b'%d 0 obj\n' % (i + 1) + body + b'\nendobj\n'
xref = len(pdf)
pdf += b'xref\n0 5\n0000000000 65535 f \n' + b''.join(b'%010d 00000 n \n' % o for o in offsets)
pdf += b'trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % xref
with open(os.path.join(ws, 'flate.pdf'), 'wb') as f:
    f.write(pdf)
with open(os.path.join(ws, 'data.json'), 'w') as f:
    f.write('{}')
)PY",
                             {engine.workspace.string()});
}

TEST(QuillmarkEngineBadInput, BombsAreRefusedByNameWithinTheInflationBudget) {
  QuillmarkEngine engine;
  qbad_make_bombs(engine);
  const auto f = [&](const std::string& name) { return engine.file(name).string(); };
  std::vector<oxv::testing::EngineFailureCase> cases = {
      {"docs", {"check", f("lying.docx")}, "package_too_large", ""},
      {"pdf", {"read", f("flate.pdf")}, "pdf_too_large", ""},
      {"docs", {"read", f("lying.docx")}, "package_too_large", ""},
      {"info", {f("flate.pdf")}, "pdf_too_large", ""},
      {"sheet", {"read", f("lying.xlsx")}, "package_too_large", ""},
      {"render", {f("flate.pdf"), "--out", f("pages")}, "pdf_too_large", ""},
      {"slides", {"read", f("lying.pptx")}, "package_too_large", ""},
      {"convert", {f("flate.pdf"), "--to", "docx", "--out", f("converted.docx")}, "pdf_too_large", ""},
      {"merge", {f("lying.docx"), "--data", f("data.json"), "--out", f("merged.docx")}, "package_too_large", ""},
      {"merge", {f("flate.pdf"), "--data", f("data.json"), "--out", f("merged.pdf")}, "pdf_too_large", ""},
      {"convert", {f("lying.xlsx"), "--to", "pdf", "--out", f("converted.pdf")}, "package_too_large", ""},
      {"info", {f("lying.pptx")}, "package_too_large", ""},
  };
  // The engine inflates at most one part's budget (256 MiB) before it stops; Node.js itself and the
  // libraries take well under the margin. Unbounded, these reach gigabytes. Each process is told apart
  // by its hostile file, never the same twice at once.
  constexpr long kBudgetKib = 256L * 1024;
  constexpr long kMarginKib = 256L * 1024;
  for (auto& c : cases) {
    c.marker = *std::find_if(c.args.begin(), c.args.end(),
                             [&](const std::string& a) { return a.starts_with(engine.workspace.string()); });
  }
  oxv::testing::expect_failures_within(engine, cases, kBudgetKib + kMarginKib);
  for (const char* out : {"merged.docx", "converted.pdf", "converted.docx", "merged.pdf"})
    EXPECT_FALSE(std::filesystem::exists(engine.file(out))) << out;
}

}  // namespace
