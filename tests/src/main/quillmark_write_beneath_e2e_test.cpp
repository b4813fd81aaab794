// quillmark_write through `oxvantis --headless` and the model's own calls (the scripted gateway program
// as the model, every card approved), with the project's own office engine: a workspace whose command
// planted links to a user folder, to the application home and to another session's workspace, a FIFO
// and a socket, and then new documents and edits in place while every folder on the way to the edited
// file is swapped with a link to the user's folder. Every planted shape is refused by name, every
// swapped call writes inside or is refused by name, and nothing outside the workspace changes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace qwbe_fs = std::filesystem;
using oxv::Json;
namespace qwbe_script = oxv::testing::gateway_script;

constexpr const char* kQwbeDocx = R"PY(
import sys, docx
d = docx.Document()
d.add_paragraph(sys.argv[2])
d.save(sys.argv[1])
)PY";

TEST(QuillmarkWriteBeneathEndToEnd, PlantedAndSwappedFoldersNeverLeadTheEngineOutside) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qwbe_fs::path record = home.root() / "requests.jsonl";
  const Json ops = Json::array({Json{{"op", "insert_paragraph"}, {"after", 0}, {"text", "Edit"}}});

  // The planted shapes, each with the path its refusal names.
  const std::vector<std::pair<Json, std::string>> planted = {
      {{{"action", "create"}, {"doc_type", "docx"}, {"markdown", "# PWNED"}, {"out", "to-user/sub/new.docx"}}, "to-user/sub/new.docx"},
      {{{"action", "create"}, {"doc_type", "docx"}, {"markdown", "# PWNED"}, {"out", "to-home/new.docx"}}, "to-home/new.docx"},
      {{{"action", "docs_apply"}, {"file", "to-other/sub/f.docx"}, {"ops", ops}}, "to-other/sub/f.docx"},
      {{{"action", "render"}, {"file", "src.pdf"}, {"out", "to-user/pages"}}, "to-user/pages"},
      {{{"action", "create"}, {"doc_type", "docx"}, {"markdown", "# x"}, {"out", "special.fifo"}}, "special.fifo"},
      {{{"action", "docs_apply"}, {"file", "special.sock"}, {"ops", ops}}, "special.sock"},
  };
  std::vector<std::pair<std::string, Json>> first, swapped;
  for (const auto& [args, named] : planted) first.emplace_back("quillmark_write", args);
  for (int i = 0; i < 4; ++i) {
    swapped.emplace_back("quillmark_write", Json{{"action", "create"}, {"doc_type", "docx"}, {"markdown", "# New"},
                                                 {"out", "dir/sub/new-" + std::to_string(i) + ".docx"}});
    swapped.emplace_back("quillmark_write", Json{{"action", "docs_apply"}, {"file", "dir/sub/f.docx"}, {"ops", ops}});
  }
  const Json replies = Json::array({qwbe_script::tool_calls(first, "p"), qwbe_script::tool_calls(swapped, "s"),
                                    qwbe_script::text_stream({"完成"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  const qwbe_fs::path& ws = r.ws;
  oxv::testing::OutsidePlaces places(home.root(), home.app_home());
  for (const auto& place : {places.user, places.app_place, places.other_ws}) {
    qwbe_fs::create_directories(place / "dir" / "sub");
    oxv::testing::python_check(kQwbeDocx, {(place / "dir" / "sub" / "f.docx").string(), "the user's"});
  }
  oxv::testing::write_file(ws / "src.pdf", "%PDF-1.4");
  qwbe_fs::create_directories(ws / "dir" / "sub");
  oxv::testing::python_check(kQwbeDocx, {(ws / "dir" / "sub" / "f.docx").string(), "Base"});
  ASSERT_TRUE(places.plant_links(ws, "to"));
  ASSERT_TRUE(oxv::testing::OutsidePlaces::plant_special(ws / "special"));
  const auto before = places.stock();

  uint64_t swaps = 0;
  Json done;
  {
    // The output folder, swapped with a link to the user's folder and back for the whole run.
    oxv::testing::PathSwapper swapper({{ws / "dir" / "sub", places.user / "dir" / "sub"}}, std::chrono::milliseconds(3000));
    done = r.run("写文档");
    swaps = swapper.stop();
  }
  EXPECT_EQ(done["reply"], "完成") << done;
  EXPECT_GT(swaps, 0u);

  const auto first_results = oxv::testing::recorded_tool_results(record, 1);
  for (std::size_t i = 0; i < planted.size(); ++i) {
    const std::string id = "p" + std::to_string(i);
    ASSERT_TRUE(first_results.contains(id)) << id;
    const std::string& text = first_results.at(id);
    EXPECT_NE(text.find(planted[i].second), std::string::npos) << planted[i].first.dump() << " -> " << text;
    EXPECT_EQ(text.find("\"ok\":true"), std::string::npos) << text;
  }
  // A swapped call wrote inside (its answer names the workspace file, never the engine's private one)
  // or was refused naming the path.
  const std::string ws_text = qwbe_fs::canonical(ws).string();
  std::size_t answered = 0;
  for (const auto& [id, text] : oxv::testing::recorded_tool_results(record, 2)) {
    if (!id.starts_with("s")) continue;
    ++answered;
    EXPECT_NE(text.find("dir/sub"), std::string::npos) << id << ": " << text;
    EXPECT_EQ(text.find("quillmark-write-"), std::string::npos) << id << ": " << text;
  }
  EXPECT_EQ(answered, swapped.size());
  for (const auto& line : r.app->lines()) {
    if (line.value("event", "") != "agent://file_change") continue;
    EXPECT_TRUE(line["payload"].value("path", "").starts_with(ws_text + "/")) << line;
  }

  EXPECT_EQ(places.stock(), before);
  const std::string kept = oxv::testing::python_check(R"PY(
import sys, docx
print([p.text for p in docx.Document(sys.argv[1]).paragraphs][0])
)PY",
                                                      {(ws / "dir" / "sub" / "f.docx").string()});
  EXPECT_EQ(kept, "Base\n");
}

}  // namespace
