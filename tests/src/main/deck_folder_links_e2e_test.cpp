// Decks written below a workspace while a hostile command plants links there, through `oxvantis
// --headless` and the agent's own "office_job" calls (the scripted gateway program as the model, signed
// in, write allowed). A link at the deck's name, at its sidecars' names or at its folder, pointing to a
// user's folder outside, to the application home's deck origins or to another session's workspace; and
// every folder on the way to the deck swapped with a link to a user's folder during repeated creates, as
// root and as nobody. Each is refused by name, nothing outside changes and no temporary file is left
// there. A marked-page repair whose sidecar name is a link writes the deck and refuses the sidecar. The
// render is stood in by a converter that refuses every deck, so no LibreOffice starts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "common/crypto.h"
#include "support/headless.h"
#include "support/path_swapper.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kDlToken = "tok-deck-folder-links-E2E";
constexpr std::string_view kDlLinkMet = "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：";
// What the office tool answers when the resolved path already lies outside the workspace.
constexpr std::string_view kDlOutsideRoot = "ppt_create 输出路径既不在工作区也不在本次授权的桌面目录内：";

Json dl_text(const std::string& id, const std::string& text, double y) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", y}, {"w", 864}, {"h", 72}}},
          {"text", text}, {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", id == "title" ? 36 : 20}, {"color", "#1F2937"}}}};
}

// Two pages drawn from their Page IR, under the "required" policy; `body` is the second page's text.
Json dl_params(const std::string& save_path, const std::string& body = "扩大产能") {
  const Json pages = Json::array({Json{{"elements", Json::array({dl_text("title", "季度汇报", 40)})}},
                                  Json{{"elements", Json::array({dl_text("title", "下一步", 40), dl_text("body", body, 140)})}}});
  const Json outline = Json::parse(R"([{"page_type":"cover","title":"季度汇报"},{"page_type":"closing","title":"下一步"}])");
  return {{"qa_policy", "required"}, {"save_path", save_path}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

Json dl_create(const std::string& save_path) { return {{"action", "ppt_create"}, {"params", dl_params(save_path)}}; }

Json dl_says(const std::string& text, int times) {
  Json reply = script::text_stream({text});
  reply["times"] = times;
  return reply;
}

// Every entry below `top` by its relative name, with its bytes (files) or its target (links): the
// digest of what a user keeps there. Links are never followed.
std::string dl_tree_digest(const fs::path& top) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    all += it->path().lexically_relative(top).string() + "\n";
    if (it->is_symlink()) all += "-> " + fs::read_symlink(it->path()).string() + "\n";
    else if (it->is_regular_file()) all += oxv::crypto::sha256_hex(oxv::testing::read_file(it->path())) + "\n";
  }
  return oxv::crypto::sha256_hex(all);
}

std::vector<fs::path> dl_temporary_files(const fs::path& top) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".tmp" || it->path().filename().string().starts_with(".")) found.push_back(it->path());
  return found;
}

// A user's folder outside every workspace, holding a deck of the same name and its sidecars.
void dl_user_deck(const fs::path& folder) {
  fs::create_directories(folder);
  oxv::testing::write_file(folder / "deck.pptx", "USER-DECK");
  oxv::testing::write_file(folder / "deck.resolved.json", "{\"user\":true}");
  oxv::testing::write_file(folder / "deck.run_state.json", "{\"user\":true}");
}

bool dl_ok(const Json& result) { return result.is_object() && result.value("ok", false) == true; }

std::string dl_message(const Json& result) {
  if (result.is_string()) return result.get<std::string>();
  if (result.contains("error") && result["error"].is_object()) return result["error"].value("message", "");
  return result.value("error", "");
}

TEST(DeckFolderLinksEndToEnd, LinksPlantedAtTheDeckItsSidecarsAndItsFolderAreRefusedByName) {
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  fs::create_directories(home.root() / "other_ws");
  const fs::path ws = fs::canonical(home.root() / "ws");
  const fs::path user = home.root() / "user", other = fs::canonical(home.root() / "other_ws");
  const fs::path origins = home.app_home() / "office" / "deck_origins";
  dl_user_deck(user);
  dl_user_deck(other);
  fs::create_directories(origins);
  oxv::testing::write_file(origins / "deck.pptx", "ORIGIN");

  // The shapes a command can leave behind: each call writes a deck of its own name.
  fs::create_symlink(user / "deck.pptx", ws / "a.pptx");
  fs::create_symlink(user / "deck.resolved.json", ws / "b.resolved.json");
  fs::create_symlink(user / "deck.run_state.json", ws / "c.run_state.json");
  fs::create_symlink(user, ws / "to_user");
  fs::create_symlink(origins, ws / "to_origins");
  fs::create_symlink(other, ws / "to_other");
  // The deck origins folder also gets the program's own records of the decks it makes; what a link
  // there must never touch is the file of the deck's name.
  const std::map<fs::path, std::string> before = {{user, dl_tree_digest(user)}, {other, dl_tree_digest(other)}};

  struct Shape {
    std::string id, save_path;
    bool deck_written;
    std::string_view refusal;  // in the answer's error, or in its warnings when the deck was written
  } shapes[] = {
      // The resolver already follows a link at the deck's own name and finds it outside.
      {"deck", "a.pptx", false, kDlOutsideRoot},
      {"resolved", "b.pptx", true, kDlLinkMet},
      {"run_state", "c.pptx", true, {}},
      {"user_folder", "to_user/deck.pptx", false, kDlOutsideRoot},
      {"origins_folder", "to_origins/deck.pptx", false, kDlOutsideRoot},
      {"other_workspace", "to_other/deck.pptx", false, kDlOutsideRoot},
  };
  Json replies = Json::array();
  for (const auto& shape : shapes) replies.push_back(script::tool_call(shape.id, "office_job", dl_create(shape.save_path)));
  replies.push_back(dl_says("已生成演示文稿", 4));
  oxv::testing::ScriptedDeckRun run(home, replies, kDlToken,
                                    {oxv::testing::kRefusingOfficeSetting, "OXVANTIS_AGENT_MAX_STEPS=20"});
  const std::string session = run.create_session(ws);
  ASSERT_FALSE(session.empty());
  run.run(session, "帮我做一份两页的季度汇报演示文稿");
  auto results = run.tool_results(session);

  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.id);
    const Json& result = results[shape.id];
    const std::string brief = oxv::json::compact(result).substr(0, 1500);
    const fs::path deck = ws / shape.save_path;
    if (shape.deck_written) {
      ASSERT_TRUE(dl_ok(result)) << brief;
      EXPECT_FALSE(fs::is_symlink(deck));
      EXPECT_EQ(result.value("output_path", ""), deck.string());
    } else {
      EXPECT_FALSE(dl_ok(result)) << brief;
      EXPECT_NE(dl_message(result).find(shape.refusal), std::string::npos) << brief;
      EXPECT_NE(dl_message(result).find(shape.save_path), std::string::npos) << brief;
    }
  }
  // The sidecar whose name is a link is refused by name in the warnings; the link stays a link.
  const std::string warnings = results["resolved"].contains("warnings") ? results["resolved"]["warnings"].dump() : "";
  EXPECT_NE(warnings.find(std::string("deck manifest sidecar write failed: ") + std::string(kDlLinkMet)), std::string::npos)
      << warnings;
  EXPECT_TRUE(fs::is_symlink(ws / "b.resolved.json"));
  // The run state whose name is a link is not written and not reported.
  EXPECT_FALSE(results["run_state"].contains("run_state_path")) << results["run_state"].dump().substr(0, 1500);
  EXPECT_TRUE(fs::is_symlink(ws / "c.run_state.json"));
  for (const auto& [folder, digest] : before) EXPECT_EQ(dl_tree_digest(folder), digest) << folder;
  EXPECT_EQ(oxv::testing::read_file(origins / "deck.pptx"), "ORIGIN");
  for (const fs::path& folder : {user, other, origins})
    EXPECT_EQ(dl_temporary_files(folder), std::vector<fs::path>()) << folder;
}

// Every folder on the way to the deck and the deck itself swapped with a link to a user's folder that
// holds a deck of the same name, while the model creates it again and again; the swapper as root and as
// nobody. Every answer is a deck in the workspace or a refusal naming the path; the user's folder keeps
// its bytes and gets no temporary file.
TEST(DeckFolderLinksEndToEnd, FoldersSwappedDuringCreatesNeverLetTheDeckOut) {
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "swapper as nobody" : "swapper as this user");
    oxv::testing::TempHome home;
    fs::create_directories(home.root() / "ws" / "s1" / "s2");
    const fs::path ws = fs::canonical(home.root() / "ws");
    const fs::path user = home.root() / "user";
    dl_user_deck(user / "s1" / "s2");
    if (nobody)
      for (const fs::path& top : {ws, user}) {
        ::lchown(top.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
        for (auto& e : fs::recursive_directory_iterator(top)) ::lchown(e.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
        for (auto p = top.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
          struct stat st {};
          if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), st.st_mode | 0001);
        }
      }
    const std::string before = dl_tree_digest(user);

    // Most calls meet a swapped folder while the path is still being resolved; enough of them get
    // through to the write for the race to reach the deck's folder.
    constexpr int kCreates = 60;
    Json replies = Json::array();
    for (int i = 0; i < kCreates; ++i)
      replies.push_back(script::tool_call("c" + std::to_string(i), "office_job", dl_create("s1/s2/deck.pptx")));
    replies.push_back(dl_says("已生成演示文稿", 4));
    // Rounds of creates until one got past every check of the path by name to the deck's own folder
    // (written there, or refused there), at most four.
    int reached = 0;
    for (int round = 0; round < 4 && reached == 0; ++round) {
      oxv::testing::ScriptedDeckRun run(home, replies, kDlToken,
                                        {oxv::testing::kRefusingOfficeSetting, "OXVANTIS_AGENT_MAX_STEPS=70"});
      const std::string session = run.create_session(ws);
      ASSERT_FALSE(session.empty());
      uint64_t swaps = 0;
      {
        oxv::testing::PathSwapper swapper(oxv::testing::swap_every_component(ws, ws / "s1" / "s2" / "deck.pptx", user),
                                          std::chrono::seconds(120), nobody);
        run.run(session, "帮我做一份两页的季度汇报演示文稿");
        swaps = swapper.stop();
      }
      EXPECT_GT(swaps, 0u);
      auto results = run.tool_results(session);
      int answered = 0;
      for (int i = 0; i < kCreates; ++i) {
        if (!results.contains("c" + std::to_string(i))) continue;
        ++answered;
        const Json& result = results["c" + std::to_string(i)];
        const std::string brief = oxv::json::compact(result).substr(0, 1500);
        if (dl_ok(result)) {
          ++reached;
          EXPECT_EQ(result.value("output_path", ""), (ws / "s1" / "s2" / "deck.pptx").string()) << brief;
          continue;
        }
        const std::string message = dl_message(result);
        const bool below = message.find(kDlLinkMet) != std::string::npos;
        reached += below ? 1 : 0;
        // The session's deck state is bound to the file at the workspace path: a swap met while the
        // written deck is checked or committed ends the call as a conflict of that state, or as the
        // commit's refusal of the link it met at the deck's path.
        const bool named = below || message.find(kDlOutsideRoot) != std::string::npos ||
                           message.find("路径包含无效符号链接，已拒绝：") != std::string::npos ||
                           message.find("artifact_revision_conflict") != std::string::npos ||
                           message.find("artifact output_path is not registered in this session") != std::string::npos ||
                           message.find("artifact file is not readable " + (ws / "s1" / "s2" / "deck.pptx").string() +
                                        ": Too many levels of symbolic links") != std::string::npos;
        EXPECT_TRUE(named) << brief;
      }
      EXPECT_EQ(answered, kCreates);
    }
    EXPECT_GT(reached, 0);
    EXPECT_EQ(dl_tree_digest(user), before);
    EXPECT_EQ(dl_temporary_files(user), std::vector<fs::path>());
  }
}

// A marked-page repair of a deck whose resolved sidecar name was turned into a link to a user's file:
// the repaired deck is written in the workspace, the sidecar is refused by name and the user's file
// keeps its bytes.
TEST(DeckFolderLinksEndToEnd, PageRepairRefusesALinkAtItsSidecar) {
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path ws = fs::canonical(home.root() / "ws");
  const fs::path user = home.root() / "user";
  dl_user_deck(user);
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = {oxv::testing::kRefusingOfficeSetting};
  oxv::testing::HeadlessApp app(options);
  const std::string session =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}}).value("id", "");
  ASSERT_FALSE(session.empty());
  Json params = dl_params("deck.pptx", "待补充");
  params["qa_policy"] = "best_effort";
  const Json made = app.ok("office_job", {{"action", "ppt_create"}, {"params", params}, {"sessionId", session}});
  ASSERT_EQ(made.value("ok", false), true) << made.dump().substr(0, 1500);
  const std::string made_sha = oxv::crypto::sha256_hex(oxv::testing::read_file(ws / "deck.pptx"));

  Json resolved = Json::parse(oxv::testing::read_file(ws / "deck.resolved.json"));
  Json request = resolved.contains("resolved_params") ? resolved["resolved_params"] : resolved;
  request["outline"][1]["template_text_replacements"] = {{"待补充", "扩大产能"}};
  fs::remove(ws / "deck.resolved.json");
  fs::create_symlink(user / "deck.resolved.json", ws / "deck.resolved.json");
  const std::string before = dl_tree_digest(user);
  const Json repaired =
      app.ok("office_job", {{"action", "ppt_edit"},
                            {"params", {{"target", (ws / "deck.pptx").string()},
                                        {"ops", Json::array({Json{{"op", "repair_marked_pages"}}})},
                                        {"resolved_params", request}}},
                            {"sessionId", session}});
  const std::string brief = repaired.dump().substr(0, 2000);
  ASSERT_EQ(repaired.value("ok", false), true) << brief;
  const std::string new_sha = oxv::crypto::sha256_hex(oxv::testing::read_file(ws / "deck.pptx"));
  EXPECT_NE(new_sha, made_sha);
  EXPECT_EQ(repaired.value("output_sha256", ""), new_sha) << brief;
  EXPECT_NE(repaired["warnings"].dump().find(std::string("deck manifest sidecar write failed: ") + std::string(kDlLinkMet)),
            std::string::npos)
      << brief;
  EXPECT_TRUE(fs::is_symlink(ws / "deck.resolved.json"));
  EXPECT_EQ(dl_tree_digest(user), before);
  EXPECT_EQ(dl_temporary_files(user), std::vector<fs::path>());
}

}  // namespace
