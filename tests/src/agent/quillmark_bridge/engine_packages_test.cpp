// How the engine opens packages, run for real through the host's runner: entries go by the names of
// their directory headers as python's zipfile and python-docx read them, and an edit keeps every one;
// names that would not each keep their own entry are refused by name; XML parts that start with a
// byte-order mark are read and edited; the XML cap counts only the parts a call parses, and size
// refusals name the limit that was reached.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/quillmark_engine.h"
#include "support/quillmark_package_fixtures.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::python_check;
using oxv::testing::QuillmarkEngine;

// Every entry of a package in directory order, one per line, by python's zipfile: its name, and its
// CRC and size but for the main part, which an edit changes.
std::string epk_entries(const std::filesystem::path& file) {
  return python_check(R"PY(
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    print(i.filename, *(() if i.filename == 'word/document.xml' else ('%08x' % i.CRC, i.file_size)))
)PY",
                      {file.string()});
}

std::string epk_docx_text(const std::filesystem::path& file) {
  return python_check("import sys, docx\nprint('|'.join(p.text for p in docx.Document(sys.argv[1]).paragraphs))\n",
                      {file.string()});
}

TEST(QuillmarkEnginePackages, EntriesGoByTheirHeaderNamesAndAnEditKeepsEveryOne) {
  QuillmarkEngine engine;
  oxv::testing::write_entry_name_packages(engine.workspace);
  oxv::testing::write_file(engine.file("ops.json"), R"([{"op": "replace_text", "find": "1", "replace": "one"}])");
  for (const std::string name : {"swap.docx", "collide.docx"}) {
    SCOPED_TRACE(name);
    const auto file = engine.file(name);
    const Json read = engine.ok("docs", {"read", file.string()});
    ASSERT_EQ(read["blocks"].size(), 1u) << read;
    EXPECT_EQ(read["blocks"][0]["text"], "1");

    const std::string before = epk_entries(file);
    const Json applied = engine.ok("docs", {"apply", file.string(), "--ops", engine.file("ops.json").string()});
    EXPECT_EQ(applied["results"][0]["replaced"], 1) << applied;
    EXPECT_EQ(epk_docx_text(file), "one\n");
    EXPECT_EQ(epk_entries(file), before);
  }
}

TEST(QuillmarkEnginePackages, NamesThatWouldNotKeepTheirOwnEntryAreRefusedByName) {
  QuillmarkEngine engine;
  oxv::testing::write_entry_name_packages(engine.workspace);
  oxv::testing::write_file(engine.file("ops.json"), R"([{"op": "replace_text", "find": "1", "replace": "one"}])");
  struct Case {
    const char* file;
    const char* code;
    const char* names;  // what the message quotes (as the runner's text carries the engine's JSON)
  } cases[] = {
      {"dup.docx", "duplicate_part", "word/document.xml\\\" twice"},
      {"case.docx", "duplicate_part", "Word/Document.xml"},
      {"count.docx", "damaged_file", "counts 18 entries but holds 17"},
      {"dots.docx", "unsafe_part_name", "word/./document.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = engine.file(c.file).string();
    const std::string before = oxv::testing::read_file(file);
    const std::vector<std::vector<std::string>> calls = {{"read", file},
                                                         {"apply", file, "--ops", engine.file("ops.json").string()}};
    for (const auto& args : calls) {
      auto result = engine.run("docs", args);
      ASSERT_FALSE(result.has_value()) << args[0];
      EXPECT_NE(result.error().find(c.code), std::string::npos) << result.error();
      EXPECT_NE(result.error().find(c.names), std::string::npos) << result.error();
    }
    EXPECT_EQ(oxv::testing::read_file(file), before);
  }
}

// Every XML part of a Word document, a deck and a workbook begins with a UTF-8 byte-order mark; the
// Word document also comes with its main part in UTF-16. Each is read and edited, and office readers
// read the edit.
TEST(QuillmarkEnginePackages, PartsWithAByteOrderMarkAreReadAndEdited) {
  QuillmarkEngine engine;
  oxv::testing::write_file(engine.file("deck-ops.json"),
                           R"([{"op": "add_slide"}, {"op": "add_text", "x": 10, "y": 20, "w": 300, "h": 40, "text": "Deck title"}])");
  engine.ok("create", {"--type", "pptx", "--ops", engine.file("deck-ops.json").string(), "--out", engine.file("plain.pptx").string()});
  python_check(R"PY(
import os, sys, zipfile, docx, openpyxl
ws = sys.argv[1]
d = docx.Document(); d.add_paragraph('Harbour report'); d.save(os.path.join(ws, 'plain.docx'))
wb = openpyxl.Workbook(); wb.active['A1'] = 5; wb.active['A2'] = '=A1*2'; wb.save(os.path.join(ws, 'plain.xlsx'))
def marked(ext, mark):
    src = zipfile.ZipFile(os.path.join(ws, 'plain.' + ext))
    with zipfile.ZipFile(os.path.join(ws, 'marked.' + ext), 'w', zipfile.ZIP_DEFLATED) as z:
        for n in src.namelist():
            b = src.read(n)
            z.writestr(n, mark(n, b) if n.endswith(('.xml', '.rels')) else b)
for ext in ('docx', 'pptx', 'xlsx'): marked(ext, lambda n, b: b'\xef\xbb\xbf' + b)
src = zipfile.ZipFile(os.path.join(ws, 'plain.docx'))
marked('docx', lambda n, b: b'\xff\xfe' + b.decode().replace("'UTF-8'", "'UTF-16'").encode('utf-16-le') if n == 'word/document.xml' else b'\xef\xbb\xbf' + b)
os.rename(os.path.join(ws, 'marked.docx'), os.path.join(ws, 'utf16.docx'))
marked('docx', lambda n, b: b'\xef\xbb\xbf' + b)
)PY",
               {engine.workspace.string()});
  oxv::testing::write_file(engine.file("docs-ops.json"), R"([{"op": "replace_text", "find": "Harbour", "replace": "Port"}])");
  for (const std::string name : {"marked.docx", "utf16.docx"}) {
    SCOPED_TRACE(name);
    const auto file = engine.file(name).string();
    EXPECT_EQ(engine.ok("docs", {"read", file})["blocks"][0]["text"], "Harbour report");
    EXPECT_EQ(engine.ok("docs", {"apply", file, "--ops", engine.file("docs-ops.json").string()})["results"][0]["replaced"], 1);
    EXPECT_EQ(epk_docx_text(file), "Port report\n");
  }

  const auto deck = engine.file("marked.pptx").string();
  EXPECT_EQ(engine.ok("slides", {"read", deck})["slides"][0]["elements"][0]["paragraphs"], Json::array({"Deck title"}));
  oxv::testing::write_file(engine.file("slides-ops.json"), R"([{"op": "replace_text", "find": "Deck", "replace": "Talk"}])");
  EXPECT_EQ(engine.ok("slides", {"apply", deck, "--ops", engine.file("slides-ops.json").string()})["results"][0]["replacements"], 1);
  EXPECT_EQ(engine.ok("slides", {"read", deck})["slides"][0]["elements"][0]["paragraphs"], Json::array({"Talk title"}));

  const auto book = engine.file("marked.xlsx").string();
  const Json cells = engine.ok("sheet", {"read", book})["cells"];
  ASSERT_EQ(cells.size(), 2u) << cells;
  EXPECT_EQ(cells[0]["value"], 5);
  oxv::testing::write_file(engine.file("cells.json"), R"([{"address": "A1", "value": 7}])");
  engine.ok("sheet", {"apply", book, "--cells", engine.file("cells.json").string()});
  EXPECT_EQ(python_check("import sys, openpyxl\nprint(openpyxl.load_workbook(sys.argv[1]).active['A1'].value)\n", {book}), "7\n");
}

// 200 MiB of custom XML data (varied records, about 3:1 compressed) ride along a one-cell edit of a
// workbook: the cap on parsed XML does not count a part that is only carried over, and the part comes
// out as it went in.
TEST(QuillmarkEnginePackages, CarriedCustomXmlDoesNotCountAgainstTheXmlCap) {
  QuillmarkEngine engine;
  const auto book = engine.file("custom.xlsx");
  python_check(R"PY(
import random, sys, zipfile, openpyxl
out = sys.argv[1]
wb = openpyxl.Workbook(); ws = wb.active; ws['A1'] = 1; ws['B1'] = 'label'; ws['A2'] = '=A1+1'; wb.save(out)
rng = random.Random(11)
block = ''.join('<record id="%d" amount="%d.%02d" code="%s"/>' % (rng.randrange(10**7), rng.randrange(10**5), rng.randrange(100),
                ''.join(rng.choice('ABCDEFGHJKLMNPQRSTUVWXYZ') for _ in range(6))) for _ in range(5000)).encode()
with zipfile.ZipFile(out, 'a', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    with z.open('customXml/item1.xml', 'w') as f:
        f.write(b'<?xml version="1.0" encoding="UTF-8"?><records xmlns="urn:example:records">')
        n = 0
        while n < (200 << 20):
            piece = b'<batch n="%d">' % n + block + b'</batch>'
            f.write(piece); n += len(piece)
        f.write(b'</records>')
)PY",
               {book.string()});
  const std::string entry = "import sys, zipfile\ni = zipfile.ZipFile(sys.argv[1]).getinfo('customXml/item1.xml')\nprint(i.CRC, i.file_size)\n";
  const std::string before = python_check(entry, {book.string()});
  oxv::testing::write_file(engine.file("cells.json"), R"([{"address": "A1", "value": 41}])");
  const Json applied = engine.ok("sheet", {"apply", book.string(), "--cells", engine.file("cells.json").string()});
  EXPECT_EQ(applied["written"], true) << applied;
  EXPECT_EQ(python_check(entry, {book.string()}), before);
  EXPECT_EQ(python_check("import sys, openpyxl\nws = openpyxl.load_workbook(sys.argv[1]).active\nprint(ws['A1'].value, ws['A2'].value)\n",
                         {book.string()}),
            "41 =A1+1\n");
}

// A Word document whose header, footer, notes and comments hold 57 MiB of XML is read, but not with
// them, which would take the parsed XML past the cap; parts whose inflation overruns what their
// directory says are refused naming the part's limit or the package's, whichever was reached.
TEST(QuillmarkEnginePackages, SizeRefusalsNameTheLimitThatWasReached) {
  QuillmarkEngine engine;
  python_check(R"PY(
import os, struct, sys, zipfile, zlib, docx
ws = sys.argv[1]
d = docx.Document(); d.add_paragraph('Short body')
d.sections[0].header.paragraphs[0].text = 'Head'; d.sections[0].footer.paragraphs[0].text = 'Foot'
d.save(os.path.join(ws, 'base.docx'))
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
words = ' '.join('word%d' % i for i in range(700))
def part(root, child, extra=''):
    items = ''.join('<w:%s w:id="%d"%s><w:p><w:r><w:t>%s</w:t></w:r></w:p></w:%s>' % (child, i, extra, words, child) for i in range(2700))
    return ('<?xml version="1.0" encoding="UTF-8"?><w:%s %s>%s</w:%s>' % (root, W, items, root)).encode()
def story(root):
    paragraphs = '<w:p><w:r><w:t>%s</w:t></w:r></w:p>' % words * 2700
    return ('<?xml version="1.0" encoding="UTF-8"?><w:%s %s>%s</w:%s>' % (root, W, paragraphs, root)).encode()
src = zipfile.ZipFile(os.path.join(ws, 'base.docx'))
big = {'word/header1.xml': story('hdr'), 'word/footer1.xml': story('ftr')}
with zipfile.ZipFile(os.path.join(ws, 'notes.docx'), 'w', zipfile.ZIP_DEFLATED) as z:
    for n in src.namelist(): z.writestr(n, big.get(n, src.read(n)))
    z.writestr('word/footnotes.xml', part('footnotes', 'footnote'))
    z.writestr('word/comments.xml', part('comments', 'comment', ' w:author="A"'))
os.remove(os.path.join(ws, 'base.docx'))
zeros = zlib.compressobj(9, zlib.DEFLATED, -15)
raw = b''.join([zeros.compress(b'\0' * (1 << 20)) for _ in range(300)] + [zeros.flush()])
def lying(name, parts):
    body, directory = b'', b''
    for n, data, declared in parts:
        n = n.encode()
        method, crc = (8, 0) if declared else (0, zlib.crc32(data))
        declared = declared or len(data)
        directory += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 0, crc, len(data), declared, len(n), 0, 0, 0, 0, 0, len(body)) + n
        body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0, crc, len(data), declared, len(n), 0) + n + data
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(parts), len(parts), len(directory), len(body), 0)
    open(os.path.join(ws, name), 'wb').write(body + directory + end)
types = ('[Content_Types].xml', b'<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>', 0)
lying('first.docx', [('word/document.xml', raw, 1000), types])
lying('after.docx', [types, ('word/document.xml', raw, 1000)])
lying('after.xlsx', [types, ('xl/workbook.xml', raw, 1000)])
)PY",
               {engine.workspace.string()});
  const auto f = [&](const char* name) { return engine.file(name).string(); };
  EXPECT_EQ(engine.ok("docs", {"read", f("notes.docx")})["blocks"][0]["text"], "Short body");
  struct Case {
    const char* subcommand;
    std::vector<std::string> args;
    const char* limit;
  } cases[] = {
      {"docs", {"read", f("notes.docx"), "--header-footer", "--notes", "--comments"}, "at most 50331648 bytes (48 MiB) are parsed"},
      {"docs", {"read", f("first.docx")}, "past 268435456 bytes (256 MiB), the most one part may hold"},
      {"docs", {"read", f("after.docx")}, "past 268435456 bytes (256 MiB) together, the most a package may hold"},
      {"sheet", {"read", f("after.xlsx")}, "past 16777216 bytes (16 MiB), the most one part may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto result = engine.run(c.subcommand, c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("package_too_large"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find(c.limit), std::string::npos) << result.error();
  }
}

}  // namespace
