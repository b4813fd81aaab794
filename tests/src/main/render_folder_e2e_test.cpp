// Where a deck's render lands, through `oxvantis --headless`, signed in, write allowed, a loopback
// scripted gateway as the model and as the page reviewer, with the agent's own tool calls ("ppt_create"
// then "inspect_deck"). The office suite is a stand-in that writes one blank page per slide and the
// rasteriser is Poppler's, each behind a wrapper that logs its arguments, so no LibreOffice starts. A
// "deck.qa" planted as a link to a user's folder or to the program's own deck_origins folder is refused
// by name (as root and as nobody), and the folders of the render road swapped for links while the calls
// run carry nothing outside: the victims keep their digests, and the programs only ever see private
// folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "support/headless.h"
#include "support/path_swapper.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kRfToken = "tok-render-folder-E2E";
constexpr const char* kRfCatalogPath = "/api/oxvantis/model-catalog";
constexpr const char* kRfRefusal = "路径途中遇到符号链接或被替换的目录";

Json rf_text(const std::string& id, const std::string& text, double y) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", y}, {"w", 864}, {"h", 72}}},
          {"text", text}, {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", id == "title" ? 36 : 20}, {"color", "#1F2937"}}}};
}

Json rf_create(const std::string& id) {
  Json pages = Json::array({Json{{"elements", Json::array({rf_text("title", "开场", 40)})}},
                            Json{{"elements", Json::array({rf_text("title", "进展", 40), rf_text("body", "产能提升两成", 140)})}}});
  const Json outline = Json::parse(R"([{"page_type":"cover","title":"开场"},{"page_type":"closing","title":"进展"}])");
  return script::tool_call(id, "office_job",
                           {{"action", "ppt_create"},
                            {"params", {{"save_path", "deck.pptx"}, {"outline", outline},
                                        {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}}}});
}

// The model makes the deck and reviews it; the reviewer passes every page.
Json rf_replies(const std::string& marker) {
  const auto for_run = [&](Json reply, int times = 1) {
    reply["body_contains"] = marker;
    if (times > 1) reply["times"] = times;
    return reply;
  };
  return Json::array({for_run(rf_create("c-" + marker)),
                      for_run(script::tool_call("r-" + marker, "inspect_deck", {{"path", "deck.pptx"}, {"objective", marker}})),
                      Json{{"page_verdicts", Json::object()}, {"body_contains", {"这是第 ", marker}}, {"times", 10}},
                      for_run(script::text_stream({"完成"}), 6)});
}

// Wrappers that log each start's arguments (one per line) and run the stand-in office suite or pdftoppm.
struct RfTools {
  fs::path log;
  std::vector<std::string> env;
  explicit RfTools(const fs::path& dir) : log(dir / "tool-args.log") {
    const fs::path office = dir / "logging-soffice", raster = dir / "logging-pdftoppm";
    // The stand-in is copied beside the wrapper: the source tree may lie where the office suite's private
    // view of the temporary folder does not show it (a clone below /tmp).
    const fs::path stand_in = dir / "page_count_converter";
    fs::copy_file(OXV_SOURCE_DIR "/tests/support/deck_render/page_count_converter", stand_in,
                  fs::copy_options::overwrite_existing);
    fs::permissions(stand_in, fs::perms::all);
    oxv::testing::write_file(office, "#!/bin/sh\nfor a; do echo \"$a\"; done >> '" + log.string() + "'\nexec '" +
                                         stand_in.string() + "' \"$@\"\n");
    oxv::testing::write_file(raster, "#!/bin/sh\nfor a; do echo \"$a\"; done >> '" + log.string() + "'\nexec pdftoppm \"$@\"\n");
    fs::permissions(office, fs::perms::all);
    fs::permissions(raster, fs::perms::all);
    fs::permissions(dir, fs::perms::all);
    env = {"OXVANTIS_SOFFICE=" + office.string(), "OXVANTIS_PDF_RASTERIZER=" + raster.string()};
  }
  // Every argument that names the workspace: none, the programs see private folders only.
  std::vector<std::string> workspace_arguments(const fs::path& workspace) const {
    std::vector<std::string> out;
    std::istringstream lines(oxv::testing::read_file(log));
    for (std::string line; std::getline(lines, line);)
      if (line.find(workspace.string()) != std::string::npos) out.push_back(line);
    return out;
  }
};

struct RfLife {
  oxv::testing::ScriptedGateway gateway;
  std::unique_ptr<HeadlessApp> app;
  RfLife(const oxv::testing::TempHome& home, const Json& replies, const std::vector<std::string>& env) {
    gateway.push(Json{{"path", kRfCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    for (const Json& reply : replies) gateway.push(reply);
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(gateway.port()) + kRfCatalogPath, kRfToken);
    options.env.insert(options.env.end(), env.begin(), env.end());
    app = std::make_unique<HeadlessApp>(options);
    app->set_timeout(std::chrono::seconds(300));
  }
  std::map<std::string, Json> run(const fs::path& workspace, const std::string& prompt) {
    std::map<std::string, Json> results;
    const std::string session =
        app->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}})
            .value("id", "");
    EXPECT_FALSE(session.empty());
    (void)oxv::testing::run_collecting_results(*app, session, prompt, results);
    return results;
  }
};

// Digest of every file below `dir` by relative path, links as their target text.
std::map<std::string, std::string> rf_digests(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) out[name] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[name] = oxv::crypto::sha256_hex(oxv::testing::read_file(it->path()));
  }
  return out;
}

// The step "pdf_render" of a "ppt_create" result.
Json rf_pdf_step(const Json& created) {
  for (const Json& step : created["qa_gate"].value("steps", Json::array()))
    if (step.value("id", "") == "pdf_render") return step;
  return Json();
}

TEST(RenderFolderEndToEnd, ALinkedQaFolderIsRefusedByNameAndNothingLandsBehindIt) {
  ASSERT_TRUE(oxv::testing::pdf_rasterizer_installed());
  for (const bool as_nobody : {false, true}) {
    for (const std::string target : {"user", "deck_origins"}) {
      SCOPED_TRACE(target + (as_nobody ? " as nobody" : " as the test's user"));
      oxv::testing::TempHome home;
      const fs::path root = fs::canonical(home.root());
      const fs::path victim = target == "user" ? root / "user-files" : home.app_home() / "office" / "deck_origins";
      fs::create_directories(victim / "pages");
      oxv::testing::write_file(victim / "pages" / "slide-1.png", "the user's own page");
      oxv::testing::write_file(victim / "deck.pdf", "the user's own pdf");
      fs::create_directories(root / "ws");
      const fs::path workspace = root / "ws";
      fs::create_directory_symlink(victim, workspace / "deck.qa");
      const auto before = rf_digests(victim);
      RfTools tools(root);

      const std::string failures = oxv::testing::run_in_child(
          [&]() -> std::string {
            RfLife life(home, rf_replies("做一份演示"), tools.env);
            auto results = life.run(workspace, "做一份演示");
            const Json& created = results["c-做一份演示"];
            std::string out;
            if (created.value("ok", false) != true) out += "ppt_create failed: " + created.dump().substr(0, 1500) + "\n";
            const Json step = rf_pdf_step(created);
            if (step.value("status", "") != "failed" || step.value("detail", "").find(kRfRefusal) == std::string::npos ||
                step.value("detail", "").find("deck.qa") == std::string::npos)
              out += "the render is not refused by name: " + step.dump() + "\n";
            if (created["qa_gate"].contains("render_dir")) out += "a render folder is claimed\n";
            if (results["r-做一份演示"].value("status", "") != "inspected")
              out += "the review did not run: " + results["r-做一份演示"].dump().substr(0, 1500) + "\n";
            return out;
          },
          as_nobody, root);
      EXPECT_EQ(failures, "");
      // The planted files are untouched and no render file was added (the program's own origin
      // records are the only other writes into deck_origins).
      const auto after = rf_digests(victim);
      for (const auto& [name, digest] : before) EXPECT_EQ(after.count(name) ? after.at(name) : "", digest) << name;
      for (const auto& [name, digest] : after)
        EXPECT_TRUE(before.contains(name) || (!name.starts_with("pages") && !name.ends_with(".pdf") && !name.ends_with(".png")))
            << name;
      EXPECT_TRUE(fs::is_symlink(workspace / "deck.qa"));
      EXPECT_EQ(tools.workspace_arguments(workspace), std::vector<std::string>());
      EXPECT_FALSE(oxv::testing::read_file(tools.log).empty());
    }
  }
}

TEST(RenderFolderEndToEnd, FoldersSwappedForLinksDuringTheCallsCarryNothingOutside) {
  ASSERT_TRUE(oxv::testing::pdf_rasterizer_installed());
  oxv::testing::TempHome home;
  const fs::path root = fs::canonical(home.root());
  const fs::path workspace = root / "ws", outside = root / "outside";
  fs::create_directories(workspace);
  RfTools tools(root);
  RfLife life(home, [] {
    Json replies = rf_replies("第一稿");
    for (const Json& reply : rf_replies("第二稿")) replies.push_back(reply);
    return replies;
  }(), tools.env);
  // A first run makes every folder of the road, then a second runs while each is swapped in turn.
  auto first = life.run(workspace, "第一稿");
  ASSERT_EQ(first["c-第一稿"].value("ok", false), true) << first["c-第一稿"].dump().substr(0, 1500);
  ASSERT_TRUE(fs::is_directory(workspace / "deck.qa" / "pages"));
  ASSERT_TRUE(fs::is_directory(workspace / ".oxvantis" / "deck-inspect"));
  std::vector<oxv::testing::SwapPair> pairs =
      oxv::testing::swap_every_component(workspace, workspace / "deck.qa" / "pages", outside);
  // The review's evidence folder too (".oxvantis" itself also holds records of other writers).
  pairs.push_back({workspace / ".oxvantis" / "deck-inspect", outside / ".oxvantis" / "deck-inspect"});
  for (const auto& pair : pairs) {
    fs::create_directories(pair.outside);
    oxv::testing::write_file(pair.outside / "slide-1.png", "victim");
    oxv::testing::write_file(pair.outside / "deck.pdf", "victim");
  }
  const auto before = rf_digests(outside);

  oxv::testing::PathSwapper swapper(pairs, std::chrono::seconds(120));
  auto second = life.run(workspace, "第二稿");
  const uint64_t swaps = swapper.stop();
  EXPECT_GT(swaps, 0u);
  EXPECT_EQ(rf_digests(outside), before);
  EXPECT_EQ(tools.workspace_arguments(workspace), std::vector<std::string>());
  // Whatever the swaps hit was refused by name, or the render landed in the workspace's own folder.
  const Json& created = second["c-第二稿"];
  ASSERT_EQ(created.value("ok", false), true) << created.dump().substr(0, 1500);
  const Json step = rf_pdf_step(created);
  if (step.value("status", "") == "failed")
    EXPECT_NE(step.value("detail", "").find(kRfRefusal), std::string::npos) << step;
  else
    EXPECT_EQ(step.value("status", ""), "passed") << step;
  const Json& reviewed = second["r-第二稿"];
  const std::string review_text = reviewed.dump();
  if (reviewed.value("status", "") != "inspected") {
    EXPECT_NE(review_text.find(kRfRefusal), std::string::npos) << review_text.substr(0, 2000);
  }
}

}  // namespace
