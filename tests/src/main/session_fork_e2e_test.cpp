// office_session_fork through `oxvantis --headless`: open tool calls closed once, the "before" boundary
// with its prefill prompt kept off the disk, references (a pasted attachment gets its own copy), the
// deck state at the boundary with its snapshot deck and state copy, a staged revert's hidden messages,
// and the argument and boundary refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "common/crypto.h"
#include "common/json.h"
#include "support/headless.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::read_file;
using oxv::testing::write_file;

Json sfe_user(const std::string& text) { return {{"msg", {{"role", "user"}, {"content", text}}}}; }
Json sfe_calls(Json ids, bool to_model = true) {
  Json calls = Json::array();
  for (const auto& id : ids) {
    calls.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", "fs_read"}, {"arguments", "{}"}}}});
  }
  return {{"to_model", to_model}, {"msg", {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}}};
}
Json sfe_result(const std::string& id) {
  return {{"msg", {{"role", "tool"}, {"content", "ok"}, {"tool_call_id", id}, {"name", "fs_read"}}}};
}

class SessionForkEndToEnd : public ::testing::Test {
 protected:
  fs::path office() const { return app.home().app_home() / "office"; }
  void append(const Json& input) { app.ok("office_message_append", {{"sessionId", sid}, {"input", input}}); }
  Json messages(const std::string& id) { return app.ok("office_messages", {{"sessionId", id}}); }

  HeadlessApp app;
  std::string sid;
};

TEST_F(SessionForkEndToEnd, BoundariesCallsReferencesDeckStateAndRevert) {
  const Json source = app.ok("office_session_create", {{"mode", "agent"}, {"title", "季度汇报"}});
  sid = source["id"];
  const fs::path deck = app.home().root() / "decks" / "q3.pptx";
  const std::string bytes = "deck-at-three";
  const std::string revision = oxv::crypto::sha256_hex(bytes);
  write_file(deck, bytes);
  const Json canvas = {{"output_path", deck.string()}, {"artifact_revision", revision},
                       {"resolved_params", {{"outline", Json::array({{{"title", "封面"}}})}}}};

  append(sfe_user("第一问"));                                  // 0
  append(sfe_calls(Json::array({"c1", "c2"})));                  // 1: c2 never answered
  append(sfe_result("c1"));                                      // 2
  append({{"to_model", false},  // 3: the deck registered, as the artifact registration shows it
          {"display", {{"kind", "artifact"}, {"paths", Json::array({deck.string()})}, {"canvas", canvas}}},
          {"msg", {{"role", "tool"}, {"content", ""}}}});
  append(sfe_user(" 第二问 "));                                  // 4
  append({{"msg", {{"role", "assistant"}, {"content", "第二答"}}}});  // 5
  append(sfe_calls(Json::array({"c3", "c3"})));                  // 6: one id twice
  append(sfe_calls(Json::array({"c4"}), false));                 // 7: not for the model
  append(sfe_result("  "));                                      // 8: answers nothing
  // The program's record of the deck sidecars it wrote into the shared workspace.
  const std::string ledger = R"({"sidecars":{"/ws/q3.run_state.json":{"sha256":"ab","revision":2}}})";
  write_file(office() / "artifact" / sid / "sidecars.json", ledger);
  // The deck engine's managed snapshot of the revision and the state saved with it.
  const fs::path snapshots = office() / "artifact" / sid / "snapshots";
  write_file(snapshots / (revision + ".pptx"), bytes);
  write_file(snapshots / (revision + ".state.json"),
             Json{{"session_id", sid}, {"state_revision", 3}, {"output_path", deck.string()},
                  {"artifact_revision", revision}, {"resolved_params", canvas["resolved_params"]}}.dump());
  // References: a pasted attachment and a file of the user.
  const fs::path notes = app.home().root() / "notes.txt";
  write_file(notes, "notes");
  app.ok("conversation_file_import", {{"sessionId", sid}, {"name", "paste.txt"}, {"contentBase64", "aGVsbG8="}});
  app.ok("office_reference_attach", {{"sessionId", sid}, {"paths", Json::array({notes.string()})}});

  // "before" at 4: messages 0..3, one synthetic result for c2, the prompt at 4 handed back.
  const Json before = app.ok("office_session_fork", {{"sourceSessionId", sid}, {"upToSeq", 4}, {"boundary", " before "}, {"title", "  "}});
  const std::string fid = before["id"];
  EXPECT_EQ(before["title"], "季度汇报 (分支)");
  EXPECT_EQ(before["prefill_prompt"], "第二问");
  EXPECT_EQ(before["forked_from_seq"], 4);
  EXPECT_EQ(before["message_count"], 5);
  EXPECT_EQ(before["inherited_message_count"], 5);
  EXPECT_EQ(before["parent_session_id"], sid);
  EXPECT_EQ(before["workspace"], source["workspace"]);
  EXPECT_EQ(before["workspace_managed"], true);
  EXPECT_EQ(before["artifacts"], Json::array({deck.string()}));
  const Json on_disk = Json::parse(read_file(office() / "session" / "info" / (fid + ".json")));
  EXPECT_FALSE(on_disk.contains("prefill_prompt"));
  EXPECT_FALSE(app.ok("office_session_get", {{"sessionId", fid}}).contains("prefill_prompt"));
  const Json copied = messages(fid);
  ASSERT_EQ(copied.size(), 5u);
  EXPECT_EQ(copied[4]["seq"], 4);
  EXPECT_EQ(copied[4]["to_view"], false);
  EXPECT_EQ(copied[4]["msg"]["tool_call_id"], "c2");
  EXPECT_EQ(copied[4]["msg"]["content"], "[Session forked before tool execution settled; outcome unknown]");
  EXPECT_EQ(copied[0]["session_id"], fid);
  // The deck state at the boundary, with its snapshot deck and state copy.
  const Json state = Json::parse(read_file(office() / "artifact" / fid / "active.json"));
  EXPECT_EQ(state["session_id"], fid);
  EXPECT_EQ(state["artifact_revision"], revision);
  EXPECT_EQ(state["state_revision"], 3);
  EXPECT_EQ(read_file(office() / "artifact" / fid / "snapshots" / (revision + ".pptx")), bytes);
  EXPECT_EQ(Json::parse(read_file(office() / "artifact" / fid / "snapshots" / (revision + ".state.json")))["session_id"], fid);
  // The fork's deck gates trust what the program wrote for the source.
  EXPECT_EQ(read_file(office() / "artifact" / fid / "sidecars.json"), ledger);

  // References travel; the pasted attachment has its own copy, which outlives the source.
  const Json references = app.ok("office_references", {{"sessionId", fid}});
  ASSERT_EQ(references.size(), 2u);
  std::string pasted;
  for (const auto& reference : references) {
    EXPECT_EQ(reference["session_id"], fid);
    if (reference["title"] == "paste.txt" || std::string(reference["path"]).ends_with("paste.txt")) pasted = reference["path"];
  }
  ASSERT_FALSE(pasted.empty());
  EXPECT_NE(pasted.find("/reference/" + fid + "/files/"), std::string::npos) << pasted;

  // The whole session: c2 and c3 closed once each, c4 and the blank answer ignored.
  const Json whole = app.ok("office_session_fork", {{"sourceSessionId", sid}});
  EXPECT_EQ(whole["message_count"], 11);
  EXPECT_EQ(whole["forked_from_seq"], 11);
  EXPECT_FALSE(whole.contains("prefill_prompt"));
  const Json all = messages(whole["id"]);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[9]["msg"]["tool_call_id"], "c2");
  EXPECT_EQ(all[10]["msg"]["tool_call_id"], "c3");
  const Json through = app.ok("office_session_fork", {{"sourceSessionId", sid}, {"upToSeq", 4}, {"boundary", "through"}});
  EXPECT_EQ(through["message_count"], 5);
  EXPECT_FALSE(through.contains("prefill_prompt"));

  // A staged revert hides seq 6..8: they are not copied.
  const fs::path record = office() / "session" / "info" / (sid + ".json");
  Json staged = Json::parse(read_file(record));
  staged["revert"] = {{"keep_seq", 6}, {"prev_head_seq", 9}, {"staged_at", 1}};
  write_file(record, staged.dump());
  const Json after_revert = app.ok("office_session_fork", {{"sourceSessionId", sid}, {"title", "新分支"}});
  EXPECT_EQ(after_revert["title"], "新分支");
  EXPECT_EQ(after_revert["message_count"], 7);
  EXPECT_EQ(messages(after_revert["id"])[6]["msg"]["tool_call_id"], "c2");

  app.ok("office_session_delete", {{"sessionId", sid}});
  EXPECT_EQ(read_file(pasted), "hello");

  EXPECT_EQ(app.err("office_session_fork", {{"sourceSessionId", fid}, {"boundary", "after"}}), "invalid fork boundary: after");
  EXPECT_EQ(app.err("office_session_fork", {{"sourceSessionId", "../x"}}), "invalid source_session_id");
  EXPECT_EQ(app.err("office_session_fork", {{"sourceSessionId", sid}}), "not_found");
  const std::pair<Json, std::string> bad_seqs[] = {
      {Json(-1), "invalid value: integer `-1`, expected u32"},
      {Json(1.5), "invalid type: floating point `1.5`, expected u32"},
      {Json("3"), "invalid type: string \"3\", expected u32"},
      {Json(4294967296ULL), "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& [bad, text] : bad_seqs) {
    EXPECT_EQ(app.err("office_session_fork", {{"sourceSessionId", fid}, {"upToSeq", bad}}),
              "invalid args `upToSeq` for command `office_session_fork`: " + text);
  }
}

}  // namespace
