// How the office engine replaces the files it edits: parallel edits of one file in place never lose an
// edit silently (each is in the file or refused, nothing written), and a rewritten package keeps exactly
// the entries it had, without folder entries of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/zip.h"
#include "support/quillmark_engine.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::QuillmarkEngine;
using oxv::testing::write_file;

// The names of a package's entries in archive order, folders included.
std::vector<std::string> qw_entry_names(const std::filesystem::path& file) {
  // A package that cannot be opened fails the test and gives an empty list. The check is EXPECT
  // because gtest's ASSERT macros return nothing and so cannot be used in a function with a
  // result.
  std::vector<std::string> names;
  auto reader = oxv::zip::Reader::open(file);
  EXPECT_TRUE(reader.has_value()) << file << ": " << (reader ? "" : reader.error());
  if (!reader) return names;
  for (const auto& entry : reader->entries()) names.push_back(entry.name);
  return names;
}

// Eight threads run one engine command each on the same file, for a document and for a workbook.
// Afterwards Python reads the file back, and each edit's marker must agree with the answer that
// edit got.
TEST(QuillmarkEngineWrites, ParallelEditsInPlaceAreEachKeptOrRefused) {
  struct Kind {
    const char* name;
    std::function<void(QuillmarkEngine&)> make;
    // Writes the input file of edit i and returns the command line that applies it. It runs before
    // any thread starts.
    std::function<std::vector<std::string>(QuillmarkEngine&, int)> args;  // edit i of the file
    const char* check;  // prints what the file holds, one edit marker a line
  };
  const std::vector<Kind> kinds = {
      {"docs",
       [](QuillmarkEngine& e) {
         write_file(e.file("base.md"), "Base\n");
         e.ok("create", {"--type", "docx", "--from", e.file("base.md").string(), "--out", e.file("doc.docx").string()});
       },
       [](QuillmarkEngine& e, int i) {
         const std::string ops = "ops" + std::to_string(i) + ".json";
         // The number is spliced between two raw strings, so edit 3 writes ops3.json with the text
         // "Edit 3". Each edit inserts after the same paragraph 0, so every order of edits is
         // valid and only the order of the paragraphs differs.
         write_file(e.file(ops), R"([{"op": "insert_paragraph", "after": 0, "text": "Edit )" + std::to_string(i) + R"("}])");
         return std::vector<std::string>{"apply", e.file("doc.docx").string(), "--ops", e.file(ops).string()};
       },
       R"PY(
import sys, docx
for p in docx.Document(sys.argv[1] + '/doc.docx').paragraphs:
    print(p.text)
)PY"},
      {"sheet",
       [](QuillmarkEngine& e) {
         oxv::testing::python_check(R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
wb.active['A1'] = 'Base'
wb.save(sys.argv[1] + '/book.xlsx')
)PY",
                                    {e.workspace.string()});
       },
       [](QuillmarkEngine& e, int i) {
         const std::string cells = "cells" + std::to_string(i) + ".json";
         // Edit i goes to its own cell, edit 0 to B1 and edit 7 to B8, clear of "Base" in A1. No
         // edit overwrites another by design, so a missing marker can only mean a lost write.
         write_file(e.file(cells),
                    R"([{"address": "B)" + std::to_string(i + 1) + R"(", "value": "Edit )" + std::to_string(i) + R"("}])");
         return std::vector<std::string>{"apply", e.file("book.xlsx").string(), "--cells", e.file(cells).string()};
       },
       R"PY(
import sys, openpyxl
for row in openpyxl.load_workbook(sys.argv[1] + '/book.xlsx').active.iter_rows(values_only=True):
    for value in row:
        if value is not None:
            print(value)
)PY"},
  };
  constexpr int kEdits = 8;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    QuillmarkEngine engine;
    kind.make(engine);
    std::vector<std::vector<std::string>> args;
    for (int i = 0; i < kEdits; ++i) args.push_back(kind.args(engine, i));
    // The vector has its full size before the threads start, so each thread writes only its own
    // element and nothing is reallocated under them.
    std::vector<oxv::Result<Json>> results(kEdits, oxv::Result<Json>(Json()));
    std::vector<std::thread> edits;
    for (int i = 0; i < kEdits; ++i)
      edits.emplace_back([&, i] { results[i] = engine.run(kind.name, args[i]); });
    // All threads must be done before the results and the file are read, or the two could disagree
    // while an edit is still running.
    for (auto& edit : edits) edit.join();

    const std::string held = oxv::testing::python_check(kind.check, {engine.workspace.string()});
    int written = 0;
    for (int i = 0; i < kEdits; ++i) {
      // The line end belongs to the marker: without it "Edit 1" would also match "Edit 10" if the
      // count of edits grew past ten.
      const std::string marker = "Edit " + std::to_string(i) + "\n";
      if (results[i]) {
        EXPECT_EQ((*results[i])["written"], true) << *results[i];
        EXPECT_NE(held.find(marker), std::string::npos) << "edit " << i << " was answered as written but is lost:\n" << held;
        ++written;
      } else {
        // A refusal must carry both the code that a program can match and the sentence that a
        // person reads. Any other error, such as a damaged package, fails here.
        EXPECT_NE(results[i].error().find("changed_by_another_writer"), std::string::npos) << results[i].error();
        EXPECT_NE(results[i].error().find("changed by another writer since it was read"), std::string::npos);
        EXPECT_EQ(held.find(marker), std::string::npos) << "refused edit " << i << " is in the file";
      }
    }
    // Refusing all the edits would satisfy the loop above, so at least one must get through.
    // "Base" must survive too, which shows that edits extend the content and do not replace it.
    EXPECT_GE(written, 1);
    EXPECT_NE(held.find("Base\n"), std::string::npos) << held;
    // No temporary file or lock is left beside the file.
    for (const auto& entry : std::filesystem::directory_iterator(engine.workspace))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST(QuillmarkEngineWrites, SlidesApplyKeepsThePackagesEntries) {
  QuillmarkEngine engine;
  write_file(engine.file("spec.json"),
             R"({"slides": [{"elements": [{"type": "text", "title": true, "x": 64, "y": 40, "w": 800, "h": 100, "text": "Review"}]},
                            {"elements": [{"type": "text", "x": 64, "y": 40, "w": 800, "h": 100, "text": "Details"}]}]})");
  // Relative names resolve in the workspace: the Python step below opens made.pptx there by its
  // full path.
  engine.ok("create", {"--type", "pptx", "--spec", "spec.json", "--out", "made.pptx"});
  // The deck as an office application writes it: parts only, no folder entries.
  oxv::testing::python_check(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as dst:
    for info in src.infolist():
        if not info.filename.endswith('/'):
            dst.writestr(info.filename, src.read(info))
)PY",
                             {engine.file("made.pptx").string(), engine.file("deck.pptx").string()});
  const std::vector<std::string> before = qw_entry_names(engine.file("deck.pptx"));
  // Two empty lists would compare equal further down, so an unreadable deck stops the test here.
  ASSERT_FALSE(before.empty());

  // The letter "e" occurs in the text of both slides, so the edit does change content: "Details"
  // becomes "DEtails".
  write_file(engine.file("ops.json"), R"([{"op": "replace_text", "find": "e", "replace": "E"}])");
  const Json applied = engine.ok("slides", {"apply", "deck.pptx", "--ops", "ops.json"});
  EXPECT_EQ(applied["written"], true) << applied;
  // Comparing whole vectors also catches a changed order or a doubled entry, not just a missing
  // name.
  EXPECT_EQ(qw_entry_names(engine.file("deck.pptx")), before);

  // An edit that adds parts adds them and nothing else.
  write_file(engine.file("ops.json"), R"([{"op": "set_notes", "slide": 1, "text": "Say this"}])");
  engine.ok("slides", {"apply", "deck.pptx", "--ops", "ops.json"});
  const std::vector<std::string> after = qw_entry_names(engine.file("deck.pptx"));
  // Notes need parts that the deck did not have, so the count must grow. The loops below then
  // check that no folder entry came in and no earlier part went missing, wherever the new parts
  // were placed.
  EXPECT_GT(after.size(), before.size());
  for (const std::string& name : after) EXPECT_FALSE(name.ends_with("/")) << name;
  for (const std::string& name : before) EXPECT_NE(std::find(after.begin(), after.end(), name), after.end()) << name;
}

}  // namespace
