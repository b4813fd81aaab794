// pptd_convert against a workspace a hostile command prepared: links planted before the call at the
// output's parent and at the output's name (to a user folder, to the application home, to another
// session's workspace), a FIFO and a socket at the output's name, and every folder on the way to the new
// project, and the project's name itself, swapped with a link to an outside place while conversions run,
// as root and as nobody. Nothing is written outside, no user file changes, every refusal names the path,
// and a published project is really in the workspace at the path its report names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/beneath.h"
#include "common/crypto.h"
#include "common/json.h"
#include "convert_fixture.h"
#include "pptd/import.h"
#include "pptd/tools.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;

constexpr const char* kIbLinkRefusal = "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：";
constexpr const char* kIbEscape = "路径超出工作区范围或经符号链接逃逸，已拒绝：";

// Every entry below `root` by relative path: what it is, a regular file by its digest. FIFOs and
// sockets are named, never opened.
std::map<std::string, std::string> ib_listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto kind = it->symlink_status().type();
    out[it->path().lexically_relative(root).string()] =
        kind == fs::file_type::regular ? oxv::crypto::sha256_hex(oxv::testing::read_file_or_missing(it->path()))
                                       : std::to_string(static_cast<int>(kind));
  }
  return out;
}

// A workspace with a one-slide deck "in.pptx" and the folder "dir/sub", the outside places, the tool.
struct IbWorld : oxv::testing::ToolWorkspace {
  oxv::testing::OutsidePlaces places{root, home.app_home()};
  pptd::PptdConvertTool convert;

  IbWorld() {
    pptd_convert_test::MiniSlide slide;
    slide.tree = pptd_convert_test::text_box("Title 1", 2, "<a:p><a:r><a:t>Hello</a:t></a:r></a:p>");
    oxv::testing::write_file(ws / "in.pptx", pptd_convert_test::zip_of(pptd_convert_test::mini_deck({slide})));
    fs::create_directories(ws / "dir" / "sub");
  }
  // The report of a conversion, or the tool's error text.
  oxv::Result<Json> call(const std::string& output_dir) {
    auto out = convert.execute({{"path", "in.pptx"}, {"output_dir", output_dir}}, context);
    if (!out) return oxv::fail(out.error().message);
    return out->structured;
  }
  // The home handed to nobody (links not followed), so that a swapper or a tool of nobody's can act in
  // the workspace; the folders above let nobody through.
  void give_to_nobody() {
    if (::geteuid() != 0) return;
    ::lchown(root.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      ::lchown(it->path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
    for (auto p = root.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), st.st_mode | 0001);
    }
  }
};

// Links "up-user", "up-home", "up-other" in the workspace and "dir/in-…" below it, each to an outside
// place's "dir"; "out.fifo" and "out.sock".
bool ib_plant(IbWorld& w) {
  return w.places.plant_links(w.ws, "up") && w.places.plant_links(w.ws / "dir", "in") &&
         oxv::testing::OutsidePlaces::plant_special(w.ws / "out");
}

// The planted shapes (ib_plant): through the tool (where the path resolution refuses what it sees), and through
// the conversion itself given a path resolved before the link was planted (where only acting below the
// workspace held open stands between the link and the outside). One line per shape that went wrong.
std::string ib_planted(IbWorld& w) {
  std::string wrong;
  const auto expect = [&](const std::string& shape, const oxv::Result<Json>& got, const std::string& refusal) {
    const std::string text = got ? "<report " + oxv::json::compact(*got) + ">" : got.error();
    if (text.find(refusal) == std::string::npos) wrong += shape + " -> " + text + "\n";
  };
  for (const auto& [suffix, place] : w.places.links()) {
    const std::string up = "up" + suffix, in = "dir/in" + suffix;
    expect(up + "/deck", w.call(up + "/deck"), kIbEscape + up + "/deck");
    expect(up, w.call(up), kIbEscape + up);
    expect(in + "/deck", w.call(in + "/deck"), kIbEscape + in + "/deck");
  }
  for (const std::string special : {"out.fifo", "out.sock"}) {
    expect(special, w.call(special), "转换目标必须是尚不存在的新目录");
    expect(special + "/deck", w.call(special + "/deck"), "Output parent must be a directory");
  }

  auto workspace = oxv::fs::BeneathDir::open(w.ws);
  if (!workspace) return "workspace: " + workspace.error();
  pptd::convert::ImportOptions below;
  below.workspace = &*workspace;
  below.workspace_root = w.ws;
  const auto convert = [&](const fs::path& output) { return pptd::convert::convert_project(w.ws / "in.pptx", output, below); };
  for (const auto& [suffix, place] : w.places.links()) {
    for (const fs::path& parent : {w.ws / ("up" + suffix), w.ws / "dir" / ("in" + suffix)}) {
      expect(parent.string() + "/deck", convert(parent / "deck"),
             kIbLinkRefusal + parent.string() + "（工作区根 " + w.ws.string() + "）");
    }
    expect("up" + suffix, convert(w.ws / ("up" + suffix)), "Output already exists; conversion never overwrites it");
  }
  for (const char* special : {"out.fifo", "out.sock"}) {
    expect(special, convert(w.ws / special), "Output already exists; conversion never overwrites it");
    expect(std::string(special) + "/deck", convert(w.ws / special / "deck"), "Output parent must be a directory");
  }
  return wrong;
}

TEST(PptdConvertBeneath, PlantedLinksAndSpecialFilesAreRefusedByName) {
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    IbWorld w;
    ASSERT_TRUE(ib_plant(w));
    const auto before = w.places.stock();
    const auto inside = ib_listing(w.ws);
    std::string wrong;
    if (nobody) {
      w.give_to_nobody();
      wrong = oxv::testing::run_in_child([&] { return ib_planted(w); }, true);
    } else {
      wrong = ib_planted(w);
    }
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(w.places.stock(), before);
    // Refused before anything was made: no staging folder and no project.
    EXPECT_EQ(ib_listing(w.ws), inside);
  }
}

// Conversions into "dir/sub/deck-<i>" while a swapper exchanges "dir", "dir/sub" and each project's name
// with links to the same places below `place`, as fast as it can. Every call publishes inside, leaves its
// failure report inside or is refused naming the path. "swaps calls wrong=<n>|<first wrong>|<counts>".
std::string ib_race(IbWorld& w, const fs::path& place, bool swapper_as_nobody) {
  constexpr int kDecks = 24;
  std::vector<oxv::testing::SwapPair> pairs;
  for (int i = 0; i < kDecks; ++i) {
    for (auto& pair : oxv::testing::swap_every_component(w.ws, w.ws / "dir" / "sub" / ("deck-" + std::to_string(i)), place)) {
      bool known = false;
      for (const auto& seen : pairs) known = known || seen.entry == pair.entry;
      if (!known) pairs.push_back(pair);
    }
  }
  const std::string ws = w.ws.string();
  std::vector<int> published, unpublished;
  int failed = 0, refused = 0, wrong = 0;
  std::string first_wrong;
  const auto bad = [&](const std::string& text) {
    if (wrong++ == 0) first_wrong = text;
  };
  uint64_t swaps = 0;
  {
    oxv::testing::PathSwapper swapper(pairs, std::chrono::seconds(3), swapper_as_nobody);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    for (int i = 0; i < kDecks && std::chrono::steady_clock::now() < until; ++i) {
      const std::string name = "dir/sub/deck-" + std::to_string(i);
      auto got = w.call(name);
      if (!got) {
        ++refused;
        unpublished.push_back(i);
        const std::string& text = got.error();
        const bool named = text.find(name) != std::string::npos || text.find(ws + "/") != std::string::npos;
        const bool link_named = text.find(kIbLinkRefusal) == std::string::npos || text.find("（工作区根 " + ws + "）") != std::string::npos;
        if (!(named && link_named) && text != "转换目标必须是尚不存在的新目录" &&
            text != "Output already exists; conversion never overwrites it")
          bad(name + " -> " + text);
      } else if ((*got)["ok"] == true) {
        if ((*got)["output_path"] != ws + "/" + name || !(*got)["pptd_path"].get<std::string>().starts_with(ws + "/" + name + "/"))
          bad(name + " -> " + oxv::json::compact(*got));
        published.push_back(i);
      } else {
        ++failed;
        unpublished.push_back(i);
        if (!(*got)["audit_path"].get<std::string>().starts_with(ws + "/dir/sub/.pptd-import-"))
          bad(name + " -> " + oxv::json::compact(*got));
      }
    }
    swaps = swapper.stop();
  }
  // The tree is whole again: each published project is a real folder at its path, its report its own.
  for (const int i : published) {
    const fs::path project = w.ws / "dir" / "sub" / ("deck-" + std::to_string(i));
    bool real = true;
    for (const fs::path& at : {w.ws / "dir", w.ws / "dir" / "sub", project}) real = real && fs::is_directory(fs::symlink_status(at));
    const auto report = oxv::json::parse(oxv::testing::read_file_or_missing(project / "import-report.json"));
    if (!real || !fs::is_regular_file(fs::symlink_status(project / "presentation.pptd")) || !report ||
        (*report)["ok"] != true || (*report)["output_path"] != project.string())
      bad("published " + project.string() + " is not there");
  }
  // A call that did not publish left nothing at the project's name.
  for (const int i : unpublished) {
    const fs::path project = w.ws / "dir" / "sub" / ("deck-" + std::to_string(i));
    if (fs::symlink_status(project).type() != fs::file_type::not_found) bad("unpublished " + project.string() + " is there");
  }
  const int calls = static_cast<int>(published.size()) + failed + refused;
  return std::string(swaps > 0 ? "swaps" : "no swaps") + (calls > 0 ? " calls" : " no calls") +
         " wrong=" + std::to_string(wrong) + "|" + first_wrong + "|published=" + std::to_string(published.size()) +
         " failed=" + std::to_string(failed) + " refused=" + std::to_string(refused) + " swaps=" + std::to_string(swaps);
}

TEST(PptdConvertBeneath, EveryComponentSwappedDuringConversionsNeverLeadsOutside) {
  // The tool as root with a swapper of root's, with one of nobody's, and all of it as nobody; each round
  // against another of the user's folder, the application home and another session's workspace.
  struct Round {
    bool tool_as_nobody, swapper_as_nobody;
  };
  std::vector<Round> rounds{{false, false}};
  if (::geteuid() == 0) {
    rounds.push_back({false, true});
    rounds.push_back({true, true});
  }
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    IbWorld w;
    const fs::path place = w.places.links()[r % 3].second;
    SCOPED_TRACE(place.string() + (rounds[r].tool_as_nobody ? " tool as nobody" : " tool as root") +
                 (rounds[r].swapper_as_nobody ? ", swapper nobody" : ", swapper root"));
    const auto before = w.places.stock();
    if (rounds[r].swapper_as_nobody) w.give_to_nobody();
    const std::string report = rounds[r].tool_as_nobody
                                   ? oxv::testing::run_in_child([&] { return ib_race(w, place, false); }, true)
                                   : ib_race(w, place, rounds[r].swapper_as_nobody);
    EXPECT_TRUE(report.starts_with("swaps calls wrong=0|")) << report;
    EXPECT_EQ(w.places.stock(), before) << report;
  }
}

}  // namespace
