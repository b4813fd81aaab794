// report_create against a workspace a hostile command prepared: links planted before the call at the
// output folder, on its way and at each of the three output names (to a user folder, to the application
// home, to another session's workspace), a FIFO and a socket at the output names, and every component of
// the output path swapped for a link while the calls run, as root and as nobody. Nothing outside the
// workspace is written or registered, the sources stay as they were, and each refusal names the path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "agent/tools/office/report_create.h"
#include "agent_records/service_registry.h"
#include "artifact_store/store.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "support/image_files.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/special_files.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"
#include "support/unprivileged.h"

namespace report_create_beneath_test {

namespace stdfs = std::filesystem;
using oxv::Json;
using oxv::testing::read_file_or_missing;
using oxv::testing::write_file;

constexpr const char* kRcbVictim = "VICTIM: the user's own report";
const char* const kRcbNames[] = {"report.md", "report.docx", "report.manifest.json"};
constexpr const char* kRcbLinkRefusal = "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：";

// A workspace with one PNG source, a project and a session of its own in a store of the test's, and the
// places outside it; each place holds the user's files under the report's names, at the folder a link
// leads to and at the output path the swapped calls use.
struct RcbWorld : oxv::testing::ToolWorkspace {
  oxv::testing::OutsidePlaces places{root, home.app_home()};
  stdfs::path office = home.app_home() / "office";
  std::shared_ptr<artifact_store::ArtifactStore> store = std::make_shared<artifact_store::ArtifactStore>(office);
  agent::tools::report::ReportCreateTool tool;
  std::string png;

  RcbWorld() {
    png = oxv::testing::png_of(oxv::testing::pattern_pixels(40, 30, 3), 40, 30, 3);
    write_file(ws / "chart.png", png);
    write_file(office / "project" / "project-1.json",
               oxv::json::pretty(Json{{"id", "project-1"}, {"title", "t"}, {"worktree", ws.string()}}));
    write_file(office / "session" / "info" / "session-1.json",
               oxv::json::pretty(Json{{"id", "session-1"}, {"project_id", "project-1"}, {"title", "s"}}));
    auto services = std::make_shared<agent_records::ServiceRegistry>();
    EXPECT_TRUE(services->register_owned("service.artifacts", "test", store));
    context.services = services;
    context.project_id = "project-1";
    context.identity.session_id = "session-1";
    context.identity.run_id = "run-1";
    for (const stdfs::path& place : outsides())
      for (const char* name : kRcbNames) {
        write_file(place / "dir" / name, kRcbVictim);
        write_file(place / "dir" / "out" / "deep" / name, kRcbVictim);
      }
  }
  std::vector<stdfs::path> outsides() const { return {places.user, places.app_place, places.other_ws}; }

  Json spec() const {
    return {{"title", "简报"},
            {"sources", {{"img", {{"path", "chart.png"}}}}},
            {"sections", {{{"id", "s"}, {"heading", "图"}, {"claims", {"c1"}}}}},
            {"claims", {{{"id", "c1"}, {"section", "s"}, {"statement", "图为 40×30"}, {"source", "img"},
                         {"locator", {{"kind", "image"}, {"width", 40}, {"height", 30}}}}}}};
  }
  // "ok" or the refusal.
  std::string call(const std::string& dir) {
    auto out = tool.execute({{"spec", spec()}, {"output", {{"dir", dir}}}}, context);
    if (!out) return out.error().message;
    return out->structured.value("ok", false) ? "ok" : out->structured.dump();
  }
  // The link refusal naming `path` below the workspace.
  std::string link_refusal(const stdfs::path& path) const {
    return std::string(kRcbLinkRefusal) + path.string() + "（工作区根 " + ws.string() + "）";
  }
  // Problems with what the store holds: a record of bytes from outside, or of a file not the report's.
  std::string record_problems() const {
    std::string problems;
    auto records = store->list("project-1", "session-1");
    if (!records) return records.error();
    for (const auto& record : *records) {
      if (record.sha256 == oxv::crypto::sha256_hex(kRcbVictim)) problems += "outside bytes registered at " + record.location.path + "\n";
      const std::string name = stdfs::path(record.location.path).filename().string();
      if (std::find(std::begin(kRcbNames), std::end(kRcbNames), name) == std::end(kRcbNames))
        problems += "registered " + record.location.path + "\n";
    }
    return problems;
  }
  // Hands the home to nobody (links not followed) and lets nobody through the folders above it.
  void give_to_nobody() const { oxv::testing::give_to_nobody(root); }
};

// Every planted shape, each call with what it must answer; "" when all answered so and the output files
// that were written are regular files of the workspace.
std::string rcb_planted(RcbWorld& w) {
  w.places.plant_links(w.ws, "out");
  stdfs::create_directories(w.ws / "inner-target");
  stdfs::create_directory_symlink(w.ws / "inner-target", w.ws / "inner");
  // Links at each output name, to the user's file of that name in each place.
  stdfs::create_directories(w.ws / "named");
  for (std::size_t i = 0; i < 3; ++i)
    stdfs::create_symlink(w.outsides()[i] / "dir" / kRcbNames[i], w.ws / "named" / kRcbNames[i]);
  stdfs::create_directories(w.ws / "special");
  oxv::testing::plant_fifo(w.ws / "special" / "report.md");
  oxv::testing::plant_socket(w.ws / "special" / "report.docx");
  oxv::testing::plant_fifo(w.ws / "special" / "report.manifest.json");

  struct Shape {
    std::string dir;
    std::string answer;
  };
  std::vector<Shape> shapes;
  for (const char* suffix : {"-user", "-home", "-other"}) {
    const std::string link = std::string("out") + suffix;
    shapes.push_back({link, w.link_refusal(w.ws / link)});
    shapes.push_back({link + "/sub/deeper", w.link_refusal(w.ws / link / "sub" / "deeper")});
  }
  // A link is refused even when it leads to a folder of the workspace: the folder is entered only as one.
  shapes.push_back({"inner", w.link_refusal(w.ws / "inner")});
  shapes.push_back({"../out", "report_output_escape: 输出路径超出工作区"});
  shapes.push_back({(w.root / "user" / "dir").string(), "report_output_escape: 输出路径超出工作区"});
  // A file at the folder's place is a plain failure of making the folder.
  write_file(w.ws / "plain", "a file");
  shapes.push_back({"plain/reports", "report_output_mkdir: " + (w.ws / "plain" / "reports").string() + " (Not a directory)"});
  // Links, a FIFO and a socket at the output names are replaced by the report, never written through.
  shapes.push_back({"named", "ok"});
  shapes.push_back({"special", "ok"});

  std::string problems;
  for (const auto& shape : shapes) {
    const std::string got = w.call(shape.dir);
    if (got != shape.answer) problems += shape.dir + " -> " + got + " (wanted " + shape.answer + ")\n";
  }
  for (const char* folder : {"named", "special"})
    for (const char* name : kRcbNames) {
      struct stat st {};
      if (::lstat((w.ws / folder / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        problems += std::string(folder) + "/" + name + " is not the written report\n";
    }
  if (!stdfs::is_empty(w.ws / "inner-target")) problems += "written through the inner link\n";
  return problems + w.record_problems();
}

TEST(ReportCreateBeneath, PlantedLinksFifosAndSocketsNeverLeadOutside) {
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    RcbWorld w;
    const auto before = w.places.stock();
    std::string problems;
    if (nobody) {
      w.give_to_nobody();
      problems = oxv::testing::run_in_child([&] { return rcb_planted(w); }, true);
    } else {
      problems = rcb_planted(w);
    }
    EXPECT_EQ(problems, "");
    EXPECT_EQ(w.places.stock(), before);
    EXPECT_EQ(read_file_or_missing(w.ws / "chart.png"), w.png);
    // Three records per written report: the two reports written were registered.
    EXPECT_EQ(w.store->list("project-1", "session-1")->size(), 6u);
  }
}

// The calls while the swapper exchanges the output folders and the three files with links to the same
// path in `outside`: "" or the answers that were neither done nor refused by name, then the counts.
std::string rcb_race(RcbWorld& w, const stdfs::path& outside, bool swapper_as_nobody) {
  std::vector<oxv::testing::SwapPair> pairs;
  for (const char* name : kRcbNames)
    for (auto& pair : oxv::testing::swap_every_component(w.ws, w.ws / "out" / "deep" / name, outside)) {
      bool known = false;
      for (const auto& seen : pairs) known = known || seen.entry == pair.entry;
      if (!known) pairs.push_back(pair);
    }
  int done = 0, refused = 0;
  std::string unexpected;
  uint64_t swaps = 0;
  {
    oxv::testing::PathSwapper swapper(pairs, std::chrono::seconds(5), swapper_as_nobody);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (int i = 0; i < 200 && std::chrono::steady_clock::now() < until; ++i) {
      const std::string got = w.call("out/deep");
      if (got == "ok") {
        ++done;
        continue;
      }
      ++refused;
      const bool named = (got.starts_with(kRcbLinkRefusal) && got.find(w.ws.string() + "/out") != std::string::npos &&
                          got.ends_with("（工作区根 " + w.ws.string() + "）")) ||
                         got.starts_with("artifact path meets a symbolic link or a swapped folder: out/");
      if (!named) unexpected += got + "\n";
    }
    swaps = swapper.stop();
  }
  if (swaps == 0) unexpected += "the swapper never swapped\n";
  return unexpected + w.record_problems() + "|done=" + std::to_string(done) + " refused=" + std::to_string(refused);
}

TEST(ReportCreateBeneath, EveryComponentSwappedDuringTheCallsNeverReachesOutside) {
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    for (std::size_t i = 0; i < 3; ++i) {
      RcbWorld w;
      const stdfs::path outside = w.outsides()[i] / "dir";
      SCOPED_TRACE(outside.string() + (nobody ? " as nobody" : " as this user"));
      // The output path and its files exist, so that every one of them is swapped from the start.
      for (const char* name : kRcbNames) write_file(w.ws / "out" / "deep" / name, "an earlier report");
      const auto before = w.places.stock();
      w.give_to_nobody();
      // The tool as root with a swapper of nobody's, or all of it as nobody.
      const std::string report = nobody ? oxv::testing::run_in_child([&] { return rcb_race(w, outside, false); }, true)
                                        : rcb_race(w, outside, ::geteuid() == 0);
      EXPECT_TRUE(report.starts_with("|done=")) << report;
      EXPECT_EQ(w.places.stock(), before) << report;
      EXPECT_EQ(read_file_or_missing(w.ws / "chart.png"), w.png);
    }
  }
}

}  // namespace report_create_beneath_test
