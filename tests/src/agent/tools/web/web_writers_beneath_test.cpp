// web_research and web_render against a workspace a hostile command prepared, with the loopback research
// site and the stand-in render worker: links planted before the call at each folder on the way to what
// they write (".oxvantis", ".oxvantis/research", the run folder itself, "browser-direct", the render
// folder and a folder in it), to a user folder, to the application home and to another session's
// workspace; FIFOs, sockets, links and hard links at the names of the files they write; folders of a run
// replaced by links while it runs; and every folder on the way swapped with a link while the calls run,
// by a swapper of root's and of nobody's. Each shape is refused by name (or, for an image or a render
// of a research, warned by name), nothing outside changes, and the journal holds exactly the files the
// tools wrote.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "agent/tools/web/web_tools.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/settings.h"
#include "run_records/workspace_backup.h"
#include "support/render_standin.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/research_site.h"
#include "support/special_files.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace web = agent::tools::web;
using oxv::testing::tree;
using oxv::testing::write_file;

constexpr const char* kWwbRefusal = "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：";

class WebWritersBeneath : public ::testing::Test, protected oxv::testing::ToolWorkspace {
 protected:
  WebWritersBeneath() {
    env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
    env.set("OXVANTIS_WEB_ALLOW_HOSTS", site.allowed_hosts());
    env.set("OXVANTIS_PLAYWRIGHT_WORKER", oxv::testing::render_standin_worker("shots"));
    env.set("OXVANTIS_PLAYWRIGHT_NODE", std::nullopt);
    for (const fs::path& place : {user, app_office, other_ws}) write_file(place / "dir" / "sub" / "f.txt", "the user's");
    context.tool_call_id = "call_w";
  }

  // The places a link may lead to: a user folder, the application home's office folder (where the
  // program keeps its own records) and another session's workspace.
  std::vector<std::pair<std::string, fs::path>> targets() const {
    return {{"user", user / "dir"}, {"home", app_office}, {"other", other_ws / "dir"}};
  }
  std::vector<std::map<std::string, std::string>> outside() const {
    return {tree(user), tree(app_office), tree(other_ws)};
  }
  // `table` (what went wrong, "" when nothing did) run as this test's user and, under root, as nobody
  // with the home handed over; the outside places unchanged after each.
  void expect_as_root_and_nobody(const std::function<std::string()>& table) const {
    const auto before = outside();
    EXPECT_EQ(oxv::testing::run_in_child(table, false), "");
    EXPECT_EQ(outside(), before);
    if (::geteuid() == 0) {
      EXPECT_EQ(oxv::testing::run_in_child(table, true, root), "");
      EXPECT_EQ(outside(), before);
    }
  }
  std::string workspace_root_tail() const { return "（工作区根 " + ws.string() + "）"; }

  void reset_workspace() {
    fs::remove_all(ws);
    fs::create_directories(ws / ".oxvantis" / "research");
  }
  // A link at `relative` below the workspace (its folders made real first, an entry there removed).
  void plant_link(const fs::path& relative, const fs::path& target) {
    fs::create_directories((ws / relative).parent_path());
    fs::remove_all(ws / relative);
    fs::create_directory_symlink(target, ws / relative);
  }
  // Links at every name the next research of the site's home page may give its run folder in the next
  // two seconds: what a command that knows the seed can do.
  void plant_run_folder_links(const fs::path& target) {
    const std::string digest = oxv::crypto::sha256_hex(site.site("/")).substr(0, 10);
    const int folder = ::open((ws / ".oxvantis" / "research").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const uint64_t now = oxv::clock::now_ms();
    for (uint64_t t = now; t < now + 2000; ++t) ::symlinkat(target.c_str(), folder, (std::to_string(t) + "-" + digest).c_str());
    ::close(folder);
  }
  // The run folder a research made (the only one in the workspace).
  fs::path run_folder() const {
    for (const auto& entry : fs::directory_iterator(ws / ".oxvantis" / "research")) {
      if (entry.path().filename() != "browser-direct" && entry.is_directory()) return entry.path();
    }
    return {};
  }

  Json research_args(const char* mode = "static") const {
    return {{"url", site.site("/")}, {"render_mode", mode}, {"max_pages", 2}};
  }
  std::string render_url() const { return site.site("/scripted"); }
  fs::path render_dir() const {
    return fs::path(".oxvantis") / "research" / "browser-direct" / web::render_folder_name(context.tool_call_id, render_url());
  }
  // The tool's structured value, or {"error": message}.
  Json call(const agent::tool::Tool& tool, const Json& args) const {
    auto out = tool.execute(args, context);
    return out ? out->structured : Json{{"error", out.error().message}};
  }
  static std::string error_of(const Json& result) { return result.value("error", std::string("ok")); }

  // Hands the workspace and the outside places to nobody, for a swapper or a program running as nobody.
  void give_to_nobody() const {
    for (const fs::path& top : {ws, user}) {
      ::lchown(top.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
      for (const auto& entry : fs::recursive_directory_iterator(top))
        ::lchown(entry.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
    }
    fs::permissions(root, fs::perms::others_exec, fs::perm_options::add);
  }

  oxv::settings::ScopedOverrides env;
  oxv::testing::ResearchSite site;
  fs::path user = root / "user";
  fs::path app_office = root / "home" / ".oxvantis" / "office";
  fs::path other_ws = root / "other-ws";
  web::WebResearchTool research;
  web::WebRenderTool render;
};

// The table of links planted before the call, run as root and as nobody; what went wrong, one line each.
TEST_F(WebWritersBeneath, PlantedLinksAreRefusedByName) {
  struct Shape {
    std::string link_at;  // relative to the workspace; "<run>" for the run folder's own names
    bool is_research;
    fs::path named;  // the render's path the refusal names
  };
  const fs::path rendered = render_dir();
  const std::vector<Shape> shapes = {
      {".oxvantis", true, {}},
      {".oxvantis/research", true, {}},
      {"<run>", true, {}},
      {".oxvantis", false, rendered},
      {".oxvantis/research", false, rendered},
      {".oxvantis/research/browser-direct", false, rendered},
      {rendered.string(), false, rendered},
      {(rendered / "sub").string(), false, rendered / "sub"},
  };
  const auto table = [&]() -> std::string {
    std::string failures;
    for (const auto& [name, target] : targets()) {
      for (const Shape& shape : shapes) {
        reset_workspace();
        if (shape.link_at == "<run>") {
          plant_run_folder_links(target);
        } else {
          plant_link(shape.link_at, target);
        }
        const std::string got = error_of(shape.is_research ? call(research, research_args()) : call(render, {{"url", render_url()}}));
        const bool named =
            shape.is_research
                ? got.starts_with(kWwbRefusal + (ws / ".oxvantis" / "research").string() + "/") &&
                      got.ends_with(workspace_root_tail())
                : got == "web-render-dir: " + std::string(kWwbRefusal) + (ws / shape.named).string() + workspace_root_tail();
        if (!named) failures += (shape.is_research ? "web_research " : "web_render ") + shape.link_at + " -> " + name + ": " + got + "\n";
      }
    }
    // FIFOs and sockets where the render writes its files are replaced, never opened.
    reset_workspace();
    fs::create_directories(ws / rendered);
    if (!oxv::testing::plant_fifo(ws / rendered / "page.png") || !oxv::testing::plant_socket(ws / rendered / "canvas-001.png"))
      return "could not plant the FIFO and the socket";
    const std::string got = error_of(call(render, {{"url", render_url()}}));
    if (got != "ok") failures += "render over a FIFO and a socket: " + got + "\n";
    for (const char* file : {"page.png", "canvas-001.png"}) {
      if (!fs::is_regular_file(fs::symlink_status(ws / rendered / file))) failures += std::string(file) + " is not a file\n";
    }
    return failures;
  };
  expect_as_root_and_nobody(table);
}

// Shapes a command makes inside the run folder once the run made it (at the run's robots.txt request,
// before any page is read), as root and as nobody.
TEST_F(WebWritersBeneath, RunFolderChangedDuringTheRun) {
  struct Case {
    std::string name;
    const char* mode;
    std::function<void(const fs::path& run)> plant;
    // What went wrong with the result, or "".
    std::function<std::string(const Json& result, const fs::path& run)> check;
  };
  const auto victim = user / "dir" / "sub" / "f.txt";
  const std::vector<Case> cases = {
      {"specials at the file names", "static",
       [&](const fs::path& run) {
         oxv::testing::plant_fifo(run / "pages" / "p001-Home.txt");
         fs::create_hard_link(victim, run / "pages" / "p002-Products.txt");
         fs::create_symlink(victim, run / "research-manifest.json");
         oxv::testing::plant_socket(run / "research-brief.md");
       },
       [&](const Json& result, const fs::path& run) -> std::string {
         if (error_of(result) != "ok") return error_of(result);
         for (const char* file : {"pages/p001-Home.txt", "pages/p002-Products.txt", "research-manifest.json", "research-brief.md"}) {
           if (!fs::is_regular_file(fs::symlink_status(run / file))) return std::string(file) + " is not a file";
         }
         if (oxv::testing::read_file(run / "pages" / "p001-Home.txt").find("Welcome") == std::string::npos) return "p001 text";
         if (!oxv::json::parse(oxv::testing::read_file(run / "research-manifest.json"))) return "manifest";
         return "";
       }},
      {"pages a link", "static",
       [&](const fs::path& run) {
         fs::remove_all(run / "pages");
         fs::create_directory_symlink(user / "dir", run / "pages");
       },
       [&](const Json& result, const fs::path& run) -> std::string {
         const std::string expected = kWwbRefusal + (run / "pages" / "p001-Home.txt").string() + workspace_root_tail();
         return error_of(result) == expected ? "" : error_of(result);
       }},
      {"assets a link", "static",
       [&](const fs::path& run) {
         fs::remove_all(run / "assets");
         fs::create_directory_symlink(app_office, run / "assets");
       },
       [&](const Json& result, const fs::path& run) -> std::string {
         if (error_of(result) != "ok") return error_of(result);
         const Json& manifest = result["manifest"];
         if (!manifest["assets"].empty()) return "assets stored: " + manifest["assets"].dump();
         int refused = 0;
         for (const auto& warning : manifest["warnings"]) {
           const std::string text = warning.get<std::string>();
           const bool named = text.find(": web-asset-write: " + std::string(kWwbRefusal) + (run / "assets").string() + "/a00") !=
                                  std::string::npos &&
                              text.ends_with(workspace_root_tail());
           refused += named;
         }
         return refused == 4 ? "" : "write warnings: " + manifest["warnings"].dump();
       }},
      {"browser a link", "browser",
       [&](const fs::path& run) {
         fs::remove_all(run / "browser");
         fs::create_directory_symlink(other_ws / "dir", run / "browser");
       },
       [&](const Json& result, const fs::path& run) -> std::string {
         if (error_of(result) != "ok") return error_of(result);
         const std::string expected = "playwright fallback " + site.site("/") + ": web-render-dir: " + kWwbRefusal +
                                      (run / "browser" / "page-001").string() + workspace_root_tail() + "; kept static result";
         for (const auto& warning : result["manifest"]["warnings"]) {
           if (warning == expected) return result["manifest"]["browser_pages"] == 0 ? "" : "browser pages counted";
         }
         return "no render warning: " + result["manifest"]["warnings"].dump();
       }},
      {"honest browser run", "browser", [](const fs::path&) {},
       [&](const Json& result, const fs::path& run) -> std::string {
         if (error_of(result) != "ok") return error_of(result);
         // The captures are answered where the render was published in the run folder, read from the
         // program's own copy.
         const std::string png = oxv::testing::read_file(run / "browser" / "page-001" / "canvas-001.png");
         int captures = 0;
         for (const auto& asset : result["manifest"]["assets"]) {
           if (asset["extraction"] != "canvas-screenshot") continue;
           ++captures;
           const fs::path local = asset["local_path"].get<std::string>();
           if (local.parent_path().parent_path().parent_path() != run / "browser" && local.parent_path().parent_path() != run / "browser")
             return "capture at " + local.string();
           if (asset["sha256"] != oxv::crypto::sha256_hex(png) || asset["url"] != "file://" + local.string()) return asset.dump();
         }
         // Two captures on each of the two pages.
         return captures == 4 ? "" : "captures: " + std::to_string(captures);
       }},
  };
  // The site answers in this process while the table may run in a child: the child names the case whose
  // shape the site's hook plants in a file beside the workspace.
  const fs::path planting = root / "planting";
  site.on_robots([&] {
    const std::string named = oxv::testing::read_file_or_missing(planting);
    for (const Case& c : cases) {
      if (c.name == named) c.plant(run_folder());
    }
  });
  const auto table = [&]() -> std::string {
    std::string failures;
    for (const Case& c : cases) {
      reset_workspace();
      write_file(planting, c.name);
      const Json result = call(research, research_args(c.mode));
      if (const std::string wrong = c.check(result, run_folder()); !wrong.empty()) failures += c.name + ": " + wrong + "\n";
    }
    return failures;
  };
  expect_as_root_and_nobody(table);
  site.on_robots({});
}

// Every folder on the way (and, for the render, a folder in its output) swapped with a link to a place
// of the user's while the calls run; each call either wrote inside or was refused by name.
TEST_F(WebWritersBeneath, FoldersSwappedDuringTheCallsNeverLeadOutside) {
  std::vector<bool> swapper_as_nobody{false};
  if (::geteuid() == 0) swapper_as_nobody.push_back(true);
  // The mirror places a swapped-in link leads to, each with a file of the user's.
  const auto mirror_path = [&](int i) { return user / "dir" / ("m" + std::to_string(i)); };
  const auto mirror = [&](int i) {
    write_file(mirror_path(i) / "f.txt", "the user's");
    return mirror_path(i);
  };
  const auto accepted = [&](const Json& result) {
    const std::string error = error_of(result);
    return error == "ok" || error.find(kWwbRefusal) != std::string::npos;
  };
  for (const bool nobody : swapper_as_nobody) {
    SCOPED_TRACE(nobody ? "swapper nobody" : "swapper root");
    // The render: the same call again and again while its folders are swapped.
    reset_workspace();
    ASSERT_EQ(error_of(call(render, {{"url", render_url()}})), "ok");
    std::vector<oxv::testing::SwapPair> pairs;
    fs::path at = ws;
    int n = 0;
    for (const auto& part : render_dir() / "sub") {
      at /= part;
      pairs.push_back({at, mirror(n++)});
    }
    if (nobody) give_to_nobody();
    auto before = outside();
    {
      oxv::testing::PathSwapper swapper(pairs, std::chrono::milliseconds(3000), nobody);
      for (int i = 0; i < 8; ++i) {
        const Json result = call(render, {{"url", render_url()}});
        EXPECT_TRUE(accepted(result)) << result.dump().substr(0, 400);
      }
      EXPECT_GT(swapper.stop(), 0u);
    }
    EXPECT_EQ(outside(), before);

    // The research: its folders, the run folder and the folders in it swapped from the moment the run
    // made them.
    for (int round = 0; round < 3; ++round) {
      reset_workspace();
      for (int i = 10; i < 15; ++i) mirror(i);
      if (nobody) give_to_nobody();
      before = outside();
      std::mutex mutex;
      std::unique_ptr<oxv::testing::PathSwapper> swapper;
      site.on_robots([&] {
        const fs::path run = run_folder();
        std::vector<oxv::testing::SwapPair> research_pairs{{ws / ".oxvantis", mirror_path(10)},
                                                           {ws / ".oxvantis" / "research", mirror_path(11)},
                                                           {run, mirror_path(12)},
                                                           {run / "pages", mirror_path(13)},
                                                           {run / "assets", mirror_path(14)}};
        std::lock_guard lock(mutex);
        swapper = std::make_unique<oxv::testing::PathSwapper>(research_pairs, std::chrono::milliseconds(2000), nobody);
      });
      const Json result = call(research, research_args());
      site.on_robots({});
      uint64_t swaps = 0;
      {
        std::lock_guard lock(mutex);
        if (swapper) swaps = swapper->stop();
        swapper.reset();
      }
      EXPECT_TRUE(accepted(result)) << result.dump().substr(0, 400);
      EXPECT_GT(swaps, 0u);
      EXPECT_EQ(outside(), before);
    }
  }
}

// The journal of a call holds exactly the files the tool wrote: nothing a command put beside them in the
// same folders, found by no walk of a folder a command could re-point.
TEST_F(WebWritersBeneath, TheJournalHoldsExactlyWhatTheToolsWrote) {
  context.identity.session_id = "ses_wwb";
  context.identity.run_id = "run_wwb";
  const auto journalled = [](const std::string& tool) {
    std::vector<std::string> paths;
    for (const auto& entry : run_records::workspace_backup::read_session_journal("ses_wwb")) {
      if (entry.tool_name == tool) paths.push_back(entry.target_path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const auto files_below = [](const fs::path& folder, const std::vector<std::string>& left_out) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      if (std::find(left_out.begin(), left_out.end(), entry.path().filename()) != left_out.end()) continue;
      paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  reset_workspace();
  site.on_robots([&] {
    write_file(run_folder() / "pages" / "planted.txt", "a command's");
    fs::create_symlink(user / "dir" / "sub" / "f.txt", run_folder() / "assets" / "planted-link.png");
  });
  ASSERT_EQ(error_of(call(research, research_args("browser"))), "ok");
  site.on_robots({});
  const auto research_files = files_below(run_folder(), {"planted.txt"});
  EXPECT_EQ(research_files.size(), 2u + 4u + 2u + 2u * 3u);  // pages, assets, manifest and brief, two renders
  EXPECT_EQ(journalled("web_research"), research_files);

  write_file(ws / render_dir() / "old.txt", "kept from before");
  ASSERT_EQ(error_of(call(render, {{"url", render_url()}})), "ok");
  EXPECT_EQ(journalled("web_render"), files_below(ws / render_dir(), {"old.txt"}));
  EXPECT_EQ(journalled("web_render").size(), 3u);
}

}  // namespace
