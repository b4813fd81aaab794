// office_job's "ppt_edit" road in process, with the engine answered by the test: the target pinned to a
// workspace PPTX (canonical path, hash kept for the verification), the canvas and external-change checks
// over the session's deck state, the template source-page check of template-bound edits, the output
// verification with input_path / input_sha256, and "unavailable_non_file_target" for "active".
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "agent/tools/office/deck_commit.h"
#include "agent/tools/office/office_job.h"
#include "common/crypto.h"
#include "office_store/artifact_normalize.h"
#include "support/tool_workspace.h"

namespace office_edit_road_test {

using oxv::Json;
namespace office = agent::tools::office;

class RoadStore : public office::DeckStateStore {
 public:
  std::optional<office_store::OfficeArtifactState> state;
  ConflictStatus conflict;

  oxv::Result<std::optional<office_store::OfficeArtifactState>> load(std::string_view) const override { return state; }
  oxv::Result<ConflictStatus> conflict_status(std::string_view) const override { return conflict; }
  oxv::Status register_paths(std::string_view, const std::vector<std::string>&) const override { return {}; }
  oxv::Result<std::optional<uint64_t>> save_with_expected(std::string_view, const office_store::OfficeArtifactState&,
                                                          uint64_t) const override {
    return std::optional<uint64_t>();
  }
};

class OfficeEditRoad : public ::testing::Test, public oxv::testing::RecordingToolWorkspace {
 protected:
  OfficeEditRoad() : RecordingToolWorkspace("run-edit") {
    context.tool_call_id = "call-e";
    context.write_allowed = true;
  }

  std::vector<Json> received;
  std::optional<std::filesystem::path> verified;
  // The engine rewrites the deck it was given and reports it.
  office::OfficeTool tool{[this](std::string_view, Json params, const std::optional<std::filesystem::path>& templ,
                                 const agent::tool::ToolContext&, const office::PresentationEngineHandle&) -> oxv::Result<Json> {
    received.push_back(params);
    verified = templ;
    if (!params.contains("target") || params["target"] == "active") return Json{{"ok", true}, {"status", "done"}};
    const std::string path = params["target"];
    const std::string bytes = "edited " + path;
    std::ofstream(path, std::ios::binary) << bytes;
    return Json{{"ok", true}, {"status", "done"}, {"output_path", path}, {"output_sha256", oxv::crypto::sha256_hex(bytes)}};
  }};

  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> run(Json params) {
    return tool.execute(Json{{"action", "ppt_edit"}, {"params", std::move(params)}}, context);
  }
};

TEST_F(OfficeEditRoad, TargetIsPinnedCheckedAndVerified) {
  const auto deck = ws / "deck.pptx";
  std::ofstream(deck, std::ios::binary) << "deck";
  const std::string before = oxv::crypto::sha256_hex("deck");
  const Json notes = {{"op", "set_notes"}, {"index", 0}, {"text", "x"}};
  auto edited = run({{"target", "deck.pptx"}, {"ops", {notes}}});
  ASSERT_TRUE(edited) << edited.error().message;
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["target"], deck.string());
  EXPECT_FALSE(received[0].contains("expected_sha256"));
  const Json& r = edited->structured;
  EXPECT_EQ(r["artifact_hash_status"], "verified");
  EXPECT_EQ(r["input_path"], deck.string());
  EXPECT_EQ(r["input_sha256"], before);
  EXPECT_EQ(r["output_sha256"], oxv::crypto::sha256_hex("edited " + deck.string()));

  // "active" names no file: nothing is pinned and the result says so.
  auto active = run({{"target", "active"}, {"ops", {notes}}});
  ASSERT_TRUE(active) << active.error().message;
  EXPECT_EQ(active->structured["artifact_hash_status"], "unavailable_non_file_target");

  std::ofstream(ws / "deck.ppt") << "x";
  EXPECT_EQ(run({{"target", "deck.ppt"}, {"ops", {notes}}}).error().message, "ppt_edit target 必须是工作区内的 .pptx 文件");
  EXPECT_FALSE(run({{"target", "../outside.pptx"}, {"ops", {notes}}}));
  EXPECT_EQ(run({{"target", "deck.pptx"}, {"state_transaction", Json::object()}}).error().message,
            "state_transaction 只能由本次 deck_patch materialize 生成");
  // A template-bound edit needs the deck's bound clone record.
  EXPECT_EQ(run({{"target", "deck.pptx"}, {"edit_mode", "content_revision"}, {"ops", Json::array()}}).error().message,
            "template_media_bound_params_required");
  EXPECT_EQ(run({{"target", "active"}, {"edit_mode", "content_revision"}}).error().message, "模板源页核验只支持工作区文件");
  auto sidecar = deck;
  sidecar.replace_extension("resolved.json");
  const std::string current = oxv::crypto::sha256_hex("edited " + deck.string());
  std::ofstream(sidecar) << Json{{"pptx_sha256", current}, {"template", {{"mode", "clone"}}}}.dump();
  EXPECT_EQ(run({{"target", "deck.pptx"}, {"edit_mode", "content_revision"}}).error().message, "模板源页核验缺少原模板路径");
  EXPECT_EQ(received.size(), 2u);
  // The recorded template inside the workspace becomes the only template the engine may open, and the
  // edit is pinned to the revision the sidecar is bound to.
  std::ofstream(ws / "brand.pptx") << "template";
  std::ofstream(sidecar, std::ios::trunc)
      << Json{{"pptx_sha256", current}, {"template", {{"mode", "clone"}, {"path", (ws / "brand.pptx").string()}}}}.dump();
  auto revised = run({{"target", "deck.pptx"}, {"edit_mode", "content_revision"}, {"ops", Json::array()}});
  ASSERT_TRUE(revised) << revised.error().message;
  EXPECT_EQ(verified, std::filesystem::canonical(ws / "brand.pptx"));
  EXPECT_EQ(received.back()["expected_sha256"], current);
}

TEST_F(OfficeEditRoad, SessionCanvasAndExternalChanges) {
  const auto deck = ws / "deck.pptx";
  std::ofstream(deck, std::ios::binary) << "deck";
  auto store = std::make_shared<RoadStore>();
  auto previous = office::register_deck_state_store(store);
  context.identity.session_id = "s-edit";
  office_store::OfficeArtifactState state;
  state.output_path = deck.string();
  state.canvas_mode = "editable_ooxml";
  state.canvas_capabilities = {"set_object_text", "set_notes"};
  store->state = state;
  const Json add = {{"op", "add_slide"}};
  EXPECT_EQ(run({{"target", "deck.pptx"}, {"ops", {add}}}).error().message,
            "当前演示画布不允许 `add_slide`；可用能力：set_object_text, set_notes");
  // The session's own deck on the editable canvas: the Page IR element patch, the one edit op the object
  // manifest offers on its drawn elements, passes the canvas and reaches the engine.
  state.canvas_mode = "editable";
  state.canvas_capabilities = office_store::canvas_capabilities_for_mode("editable");
  store->state = state;
  const Json patch = {{"op", "patch_page_ir"}, {"index", 0}, {"object_id", "obj-1"}, {"patch", {{"text", "短标题"}}}};
  auto patched = run({{"target", "deck.pptx"}, {"ops", {patch}}});
  ASSERT_TRUE(patched) << patched.error().message;
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["ops"][0]["op"], "patch_page_ir");
  received.clear();
  store->conflict = {"conflict", deck.string()};
  EXPECT_EQ(run({{"target", "deck.pptx"}, {"ops", {{{"op", "set_notes"}, {"index", 0}}}}}).error().message,
            "当前演示已被外部修改，请先在画布中选择重新载入或另存沃凡缇版本");
  EXPECT_TRUE(received.empty());
  // The default store finds no state and no conflict.
  office::register_deck_state_store(nullptr);
  store.reset();
  (void)run({{"target", "deck.pptx"}, {"ops", {add}}});
  EXPECT_EQ(received.size(), 1u);
  office::register_deck_state_store(previous);
}

}  // namespace office_edit_road_test
