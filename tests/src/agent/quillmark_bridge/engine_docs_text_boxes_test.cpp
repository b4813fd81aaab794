// The engine's reading of Word text boxes and nested tables against the program's own Word extraction:
// the same words in the same order, on bodies made as Word saves them and as LibreOffice resaves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "document_readers/document_input.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/word_extract.h"
#include "support/quillmark_engine.h"
#include "support/render_tools.h"
#include "support/test_files.h"

namespace {

namespace etb_fs = std::filesystem;
namespace doc = document_readers;
using oxv::Json;
using oxv::testing::python_check;
using oxv::testing::QuillmarkEngine;

// Writes `shape` ("resume" or "tables") of the fixture script to the workspace as `name`.
std::string etb_fixture(QuillmarkEngine& engine, const std::string& shape, const std::string& name) {
  python_check("import runpy, sys\nsys.argv = sys.argv[1:]\nrunpy.run_path(sys.argv[0], run_name='__main__')\n",
               {OXV_SOURCE_DIR "/tests/engine_pack/fixtures/word_text_boxes.py", shape, engine.file(name).string()});
  return name;
}

std::vector<std::string> etb_words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The body's words as `word_extract` gives them: its blocks in order, a table's cells row by row.
std::vector<std::string> etb_extract_words(const etb_fs::path& file) {
  doc::InputDocument input;
  input.path = file.string();
  input.bytes = oxv::testing::read_file(file);
  input.sha256 = "00";
  auto package = doc::open_ooxml_package(input, doc::OoxmlKind::docx);
  EXPECT_TRUE(package) << package.error().message;
  if (!package) return {};
  auto out = doc::extract_docx(*package, input);
  EXPECT_TRUE(out) << out.error().message;
  if (!out) return {};
  std::string text;
  for (const auto& block : out->structured["blocks"]) {
    if (block["provenance"].value("part", "") != "word/document.xml") continue;
    if (block.contains("rows")) {
      for (const auto& row : block["rows"])
        for (const auto& cell : row) text += cell["text"].get<std::string>() + "\n";
    } else {
      text += block["text"].get<std::string>() + "\n";
    }
  }
  return etb_words(text);
}

// The words of the engine's `docs read` answer: each paragraph's text boxes, then its own text.
std::vector<std::string> etb_engine_words(const Json& answer) {
  std::string text;
  for (const auto& block : answer["blocks"]) {
    if (block["type"] == "table") {
      for (const auto& row : block["cells"])
        for (const auto& cell : row) text += cell.get<std::string>() + "\n";
      continue;
    }
    if (block.contains("text_boxes"))
      for (const auto& box : block["text_boxes"]) text += box.get<std::string>() + "\n";
    text += block["text"].get<std::string>() + "\n";
  }
  return etb_words(text);
}

std::size_t etb_count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EngineDocsTextBoxes, ReadGivesTextBoxesAndNestedTablesInWordExtractsOrder) {
  QuillmarkEngine engine;
  struct Case {
    std::string shape;
    std::vector<std::string> must_read;  // lines that only a text box or a nested table holds
  } cases[] = {
      {"resume", {"Allison, Timothy B.", "1420 Orchard Lane", "Springfield, IL 62704", "Phone: (217) 555-0143",
                  "Languages: English, German"}},
      {"tables", {"Boxed remark", "inner b2", "Outer box", "Inner box", "Outer line"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const auto name = etb_fixture(engine, c.shape, c.shape + ".docx");
    const Json answer = engine.ok("docs", {"read", name, "--full"});
    const std::string dumped = answer.dump();
    for (const auto& line : c.must_read) EXPECT_EQ(etb_count(dumped, line), 1u) << line << "\n" << dumped;
    const auto extracted = etb_extract_words(engine.file(name));
    EXPECT_FALSE(extracted.empty());
    EXPECT_EQ(etb_engine_words(answer), extracted) << dumped;
  }

  // The contact block stands before the line it is anchored in, apart from that line's own text, which
  // the edits address; the box's lines keep their line breaks.
  const Json resume = engine.ok("docs", {"read", "resume.docx"});
  ASSERT_EQ(resume["block_count"], 5) << resume;
  const Json& anchored = resume["blocks"][1];
  EXPECT_EQ(anchored["text"], "Objective: a post in structural engineering.") << anchored;
  EXPECT_EQ(anchored["text_boxes"],
            Json::array({"Allison, Timothy B.\n1420 Orchard Lane\nSpringfield, IL 62704\nPhone: (217) 555-0143"}));
  EXPECT_EQ(resume["blocks"][3]["text"], "") << resume;
  EXPECT_FALSE(resume["blocks"][0].contains("text_boxes")) << resume;

  // The nested table is read in its cell's place, between the cell's lines before and after it.
  const Json tables = engine.ok("docs", {"read", "tables.docx"});
  EXPECT_EQ(tables["blocks"][1]["cells"][1][1],
            "Boxed remark\nsecond line\nSee box\ninner a1\tinner b1\ninner a2\tinner b2\n\nafter inner")
      << tables;

  // Text boxes share the character budget: a cut inside the box says where to read on.
  const Json cut = engine.ok("docs", {"read", "resume.docx", "--max-chars", "40"});
  EXPECT_EQ(cut["truncated"], true) << cut;
  const Json& last = cut["blocks"].back();
  EXPECT_EQ(last["index"], 1) << cut;
  EXPECT_EQ(last["truncated"], true) << cut;
  EXPECT_EQ(last["text_boxes"][0].get<std::string>().size() + last["text"].get<std::string>().size(), 40u - 16u)
      << cut;
  EXPECT_NE(cut["note"].get<std::string>().find("--range 1-4"), std::string::npos) << cut;
}

// LibreOffice writes every text box twice (a drawing and its VML fallback): each is read once, and the
// words still match the program's own extraction.
TEST(LibreOffice, EngineReadsTheTextBoxesOfAResavedWordFileOnce) {
  ASSERT_TRUE(oxv::testing::office_suite_installed("libreoffice-writer-nogui"));
  QuillmarkEngine engine;
  std::vector<std::string> inputs;
  for (const std::string shape : {"resume", "tables"})
    inputs.push_back(engine.file(etb_fixture(engine, shape, shape + ".docx")).string());
  std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + engine.file("lo-profile").string(),
                                   "--headless", "--convert-to", "docx", "--outdir", engine.file("lo").string()};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  auto converted = oxv::process::run(argv);
  ASSERT_TRUE(converted.has_value() && converted->success()) << (converted ? converted->err : converted.error());

  for (const std::string shape : {"resume", "tables"}) {
    SCOPED_TRACE(shape);
    const std::string name = "lo/" + shape + ".docx";
    const std::string xml = python_check("import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).read('word/document.xml').decode())",
                                         {engine.file(name).string()});
    EXPECT_NE(xml.find("mc:Fallback"), std::string::npos) << "LibreOffice no longer writes a fallback";
    const Json answer = engine.ok("docs", {"read", name, "--full"});
    const std::string dumped = answer.dump();
    for (const std::string line : {"Allison, Timothy B.", "Phone: (217) 555-0143", "Boxed remark", "Inner box"})
      if (xml.find(line) != std::string::npos) {
        EXPECT_EQ(etb_count(dumped, line), 1u) << line << "\n" << dumped;
      }
    EXPECT_EQ(etb_engine_words(answer), etb_extract_words(engine.file(name))) << dumped;
  }
}

}  // namespace
