// Hostile and broken inputs for the engine's readers: an inflate bomb, a part declaring a DTD with
// entities, an encrypted (OLE) file and bytes that are no package at all each end in a clear error
// naming the problem, and nothing is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/quillmark_engine.h"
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

}  // namespace
