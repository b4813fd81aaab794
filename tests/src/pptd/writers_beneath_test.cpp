// The PPTD writers (pptd_convert, pptd_export, pptd_save) against a workspace a hostile command
// prepared: links planted before the call at the output's folder and at the output's name (to a user
// folder, to the application home, to another session's workspace), FIFOs and sockets where the output
// goes, and every folder on the way to the output, and the output's name itself, swapped with a link to
// an outside place while the calls run, as root and as nobody. Nothing is written outside, no user file
// changes, every refusal names the path, and what a call reports as written is really in the workspace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/beneath.h"
#include "common/crypto.h"
#include "common/json.h"
#include "convert_fixture.h"
#include "pptd/import.h"
#include "pptd/project.h"
#include "pptd/roundtrip/roundtrip.h"
#include "pptd/tools.h"
#include "pptd/workbench.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/special_files.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;

const std::string kIbLinkRefusal = "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：";
const std::string kIbEscape = "路径超出工作区范围或经符号链接逃逸，已拒绝：";
constexpr const char* kIbPage = "elements: []\n";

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

// A workspace with a one-slide deck "in.pptx", its converted project "deck" and the folder "dir/sub";
// the outside places, each also holding the user's "deck/pages/page-1.page"; the three tools.
struct IbWorld : oxv::testing::ToolWorkspace {
  oxv::testing::OutsidePlaces places{root, home.app_home()};
  pptd::PptdConvertTool convert;
  pptd::PptdExportTool export_tool;
  pptd::PptdSaveTool save;
  std::string revision;  // of "deck"

  IbWorld() {
    pptd_convert_test::MiniSlide slide;
    slide.tree = pptd_convert_test::text_box("Title 1", 2, "<a:p><a:r><a:t>Hello</a:t></a:r></a:p>");
    oxv::testing::write_file(ws / "in.pptx", pptd_convert_test::zip_of(pptd_convert_test::mini_deck({slide})));
    fs::create_directories(ws / "dir" / "sub");
    auto converted = pptd::convert::convert_project(ws / "in.pptx", ws / "deck");
    EXPECT_TRUE(converted && (*converted)["ok"] == true);
    revision = pptd::load_deck(ws / "deck").value().revision;
    for (const auto& [suffix, place] : places.links()) oxv::testing::write_file(place / "deck/pages/page-1.page", "the user's");
  }
  // The tool's structured answer, or its error text.
  oxv::Result<Json> run(const agent::tool::Tool& tool, const Json& args) {
    auto out = tool.execute(args, context);
    if (!out) return oxv::fail(out.error().message);
    return out->structured;
  }
  oxv::Result<Json> convert_to(const std::string& output_dir) {
    return run(convert, {{"path", "in.pptx"}, {"output_dir", output_dir}});
  }
  oxv::Result<Json> export_to(const std::string& output_path) {
    return run(export_tool, {{"path", "deck/presentation.pptd"}, {"output_path", output_path}, {"expected_revision", revision}});
  }
  oxv::Result<Json> save_in(const std::string& base, const Json& changes) {
    return run(save, {{"basePath", base}, {"changes", changes}});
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

// Links "up-…" in the workspace, "dir/in-…" and "deck/in-…" below it, each to an outside place's "dir";
// a file link "linked.pptx" to the user's file; "out.fifo", "out.sock", "pipe.pptx", "sock.pptx" and, in
// the project, "deck/p.fifo" and "deck/s.sock".
bool ib_plant(IbWorld& w) {
  std::error_code ec;
  fs::create_symlink(w.places.user / "dir" / "sub" / "f.txt", w.ws / "linked.pptx", ec);
  return !ec && w.places.plant_links(w.ws, "up") && w.places.plant_links(w.ws / "dir", "in") &&
         w.places.plant_links(w.ws / "deck", "in") && oxv::testing::OutsidePlaces::plant_special(w.ws / "out") &&
         oxv::testing::plant_fifo(w.ws / "pipe.pptx") && oxv::testing::plant_socket(w.ws / "sock.pptx") &&
         oxv::testing::plant_fifo(w.ws / "deck" / "p.fifo") && oxv::testing::plant_socket(w.ws / "deck" / "s.sock");
}

// The planted shapes (ib_plant): through the tools (where the path resolution refuses what it sees), and
// through the operations themselves given a path resolved before the link was planted (where only acting
// below the workspace held open stands between the link and the outside). One line per shape that went
// wrong.
std::string ib_planted(IbWorld& w) {
  std::string wrong;
  const auto expect = [&](const std::string& shape, const oxv::Result<Json>& got, const std::string& answer) {
    const std::string text = got ? oxv::json::compact(*got) : got.error();
    if (text.find(answer) == std::string::npos) wrong += shape + " -> " + text + "\n";
  };
  const std::string ws = w.ws.string();
  for (const auto& [suffix, place] : w.places.links()) {
    const std::string up = "up" + suffix, in = "dir/in" + suffix;
    expect("convert " + up + "/deck", w.convert_to(up + "/deck"), kIbEscape + up + "/deck");
    expect("convert " + up, w.convert_to(up), kIbEscape + up);
    expect("convert " + in + "/deck", w.convert_to(in + "/deck"), kIbEscape + in + "/deck");
    expect("export " + up + "/out.pptx", w.export_to(up + "/out.pptx"), kIbEscape + up + "/out.pptx");
    expect("export " + in + "/out.pptx", w.export_to(in + "/out.pptx"), kIbEscape + in + "/out.pptx");
    expect("save in " + up, w.save_in(up, {{{"path", "sub/f.txt"}, {"content", "PWNED"}}}), kIbEscape + up);
    expect("save through deck/in" + suffix,
           w.save_in("deck", {{{"path", "in" + suffix + "/sub/f.txt"}, {"content", "PWNED"}}}),
           kIbEscape + "in" + suffix + "/sub/f.txt");
  }
  expect("export linked.pptx", w.export_to("linked.pptx"), kIbEscape + "linked.pptx");
  for (const std::string special : {"out.fifo", "out.sock"}) {
    expect("convert " + special, w.convert_to(special), "转换目标必须是尚不存在的新目录");
    expect("convert " + special + "/deck", w.convert_to(special + "/deck"), "Output parent must be a directory");
  }
  for (const std::string special : {"pipe.pptx", "sock.pptx"})
    expect("export " + special, w.export_to(special), "Round-trip output already exists; no overwrite permitted");
  // A save replaces what is at a page's name, a FIFO too, without opening it; a socket is removed.
  expect("save over deck/p.fifo", w.save_in("deck", {{{"path", "p.fifo"}, {"content", "x"}}}), R"("saveState":"saved")");
  expect("delete deck/s.sock", w.save_in("deck", {{{"path", "s.sock"}, {"operate", "delete"}}}), R"("saveState":"saved")");

  auto workspace = oxv::fs::BeneathDir::open(w.ws);
  if (!workspace) return "workspace: " + workspace.error();
  const pptd::WorkspaceHold hold{&*workspace, w.ws};
  pptd::convert::ImportOptions below;
  below.workspace = hold;
  const auto link_met = [&](const fs::path& at) { return kIbLinkRefusal + at.string() + "（工作区根 " + ws + "）"; };
  for (const auto& [suffix, place] : w.places.links()) {
    for (const fs::path& parent : {w.ws / ("up" + suffix), w.ws / "dir" / ("in" + suffix)}) {
      expect("import into " + parent.string(), pptd::convert::convert_project(w.ws / "in.pptx", parent / "deck", below),
             link_met(parent));
      expect("export into " + parent.string(),
             pptd::roundtrip::export_roundtrip_if_current(w.ws / "deck/presentation.pptd", parent / "out.pptx", w.revision, hold),
             link_met(parent));
      expect("save in " + parent.string(), pptd::save_slides_deck(parent, {{"sub/f.txt", std::nullopt, "PWNED"}}, hold),
             link_met(parent));
    }
    expect("import as up" + suffix, pptd::convert::convert_project(w.ws / "in.pptx", w.ws / ("up" + suffix), below),
           "Output already exists; conversion never overwrites it");
  }
  for (const char* special : {"out.fifo", "out.sock"}) {
    expect(std::string("import as ") + special, pptd::convert::convert_project(w.ws / "in.pptx", w.ws / special, below),
           "Output already exists; conversion never overwrites it");
    expect(std::string("import below ") + special,
           pptd::convert::convert_project(w.ws / "in.pptx", w.ws / special / "deck", below), "Output parent must be a directory");
  }
  return wrong;
}

TEST(PptdWritersBeneath, PlantedLinksAndSpecialFilesAreRefusedByName) {
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    IbWorld w;
    ASSERT_TRUE(ib_plant(w));
    const auto before = w.places.stock();
    auto inside = ib_listing(w.ws);
    std::string wrong;
    if (nobody) {
      w.give_to_nobody();
      wrong = oxv::testing::run_in_child([&] { return ib_planted(w); }, true);
    } else {
      wrong = ib_planted(w);
    }
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(w.places.stock(), before);
    // Refused before anything was made (no staging folder, no project, no output), apart from the two
    // saves in the project that were carried out.
    inside["deck/p.fifo"] = oxv::crypto::sha256_hex("x");
    inside.erase("deck/s.sock");
    EXPECT_EQ(ib_listing(w.ws), inside);
  }
}

// One writer's calls while a swapper exchanges each folder on the way and each output's name with links
// to the same places below an outside place, as fast as it can.
struct IbRace {
  const char* name;
  std::chrono::milliseconds calls_for;  // how long the calls go on
  // The entries swapped for call i's output, relative to the workspace.
  std::function<fs::path(int)> output;
  // The call; "" when its answer is a sound one (published inside, or refused or failed naming the
  // path), else what was wrong. `published` is set when it says it wrote.
  std::function<std::string(IbWorld&, int, bool& published)> call;
  // After the swapper stopped: "" when what call i said is so (published: there and whole; otherwise:
  // nothing at the output's name).
  std::function<std::string(IbWorld&, int, bool published)> check;
};

// A refusal or failure text that names the path it concerns (one of `names` as the model gave them, or a
// path in the workspace; the fixed refusal with the workspace root), or one of the writers' fixed texts.
bool ib_named(const IbWorld& w, const std::string& text, const std::vector<std::string>& names) {
  const std::string ws = w.ws.string();
  if (text.find(kIbLinkRefusal) != std::string::npos) return text.find("（工作区根 " + ws + "）") != std::string::npos;
  for (const auto& name : names) {
    if (text.find(name) != std::string::npos) return true;
  }
  return text.find(ws + "/") != std::string::npos ||
         text == "转换目标必须是尚不存在的新目录" || text == "Output already exists; conversion never overwrites it" ||
         text == "Round-trip output already exists; no overwrite permitted";
}

std::vector<IbRace> ib_races() {
  return {
      {"pptd_convert", std::chrono::milliseconds(600), [](int i) { return fs::path("dir/sub/deck-" + std::to_string(i)); },
       [](IbWorld& w, int i, bool& published) -> std::string {
         const std::string name = "dir/sub/deck-" + std::to_string(i), at = (w.ws / name).string();
         auto got = w.convert_to(name);
         if (!got) return ib_named(w, got.error(), {name}) ? "" : name + " -> " + got.error();
         if ((*got)["ok"] != true) {
           // Failed after staging: the report names the target, and stays beside it.
           const bool inside = (*got)["audit_path"].get<std::string>().starts_with((w.ws / "dir/sub/.pptd-import-").string());
           return inside && (*got)["output_path"] == at ? "" : name + " -> " + got->dump();
         }
         published = true;
         return (*got)["output_path"] == at && (*got)["pptd_path"] == at + "/presentation.pptd" ? "" : name + " -> " + got->dump();
       },
       [](IbWorld& w, int i, bool published) -> std::string {
         const fs::path project = w.ws / "dir" / "sub" / ("deck-" + std::to_string(i));
         if (!published) return fs::symlink_status(project).type() == fs::file_type::not_found ? "" : project.string() + " is there";
         bool real = true;
         for (const fs::path& at : {w.ws / "dir", w.ws / "dir" / "sub", project}) real = real && fs::is_directory(fs::symlink_status(at));
         const auto report = oxv::json::parse(oxv::testing::read_file_or_missing(project / "import-report.json"));
         const bool whole = real && fs::is_regular_file(fs::symlink_status(project / "presentation.pptd")) && report &&
                            (*report)["ok"] == true && (*report)["output_path"] == project.string();
         return whole ? "" : "published " + project.string() + " is not there";
       }},
      {"pptd_export", std::chrono::milliseconds(250), [](int i) { return fs::path("dir/sub/out-" + std::to_string(i) + ".pptx"); },
       [](IbWorld& w, int i, bool& published) -> std::string {
         const std::string name = "dir/sub/out-" + std::to_string(i) + ".pptx";
         auto got = w.export_to(name);
         if (!got) return ib_named(w, got.error(), {name}) || got.error().starts_with("Cannot atomically publish") ? "" : name + " -> " + got.error();
         published = true;
         return (*got)["output_path"] == (w.ws / name).string() ? "" : name + " -> " + got->dump();
       },
       [](IbWorld& w, int i, bool published) -> std::string {
         const fs::path out = w.ws / "dir" / "sub" / ("out-" + std::to_string(i) + ".pptx");
         if (!published) return fs::symlink_status(out).type() == fs::file_type::not_found ? "" : out.string() + " is there";
         const bool whole = fs::is_regular_file(fs::symlink_status(out)) &&
                            oxv::testing::read_file_or_missing(out) == oxv::testing::read_file(w.ws / "in.pptx");
         return whole ? "" : "exported " + out.string() + " is not there";
       }},
      {"pptd_save", std::chrono::milliseconds(250), [](int i) { return fs::path("deck/pages/new-" + std::to_string(i) + ".page"); },
       [](IbWorld& w, int i, bool& published) -> std::string {
         const std::string name = "pages/new-" + std::to_string(i) + ".page";
         auto got = w.save_in("deck", {{{"path", "pages/page-1.page"}, {"content", kIbPage}}, {{"path", name}, {"content", kIbPage}}});
         if (!got) return ib_named(w, got.error(), {name, "pages/page-1.page", "deck"}) ? "" : name + " -> " + got.error();
         // Each failure names its file in the project, and says why.
         for (const auto& failure : (*got)["failures"]) {
           if (!failure["path"].get<std::string>().starts_with((w.ws / "deck").string() + "/")) return name + " -> " + got->dump();
         }
         published = (*got)["saveState"] == "saved";
         return "";
       },
       [](IbWorld& w, int i, bool published) -> std::string {
         const fs::path page = w.ws / "deck" / "pages" / ("new-" + std::to_string(i) + ".page");
         if (!published) return "";
         return fs::is_regular_file(fs::symlink_status(page)) && oxv::testing::read_file_or_missing(page) == kIbPage
                    ? ""
                    : "saved " + page.string() + " is not there";
       }},
  };
}

// Calls for a bounded time, the first outputs' names swapped too. "swaps calls wrong=<n>|<first
// wrong>|<counts>".
std::string ib_race(IbWorld& w, const IbRace& race, const fs::path& place, bool swapper_as_nobody) {
  constexpr int kCalls = 400;
  constexpr int kSwappedNames = 24;
  std::vector<oxv::testing::SwapPair> pairs;
  for (int i = 0; i < kSwappedNames; ++i) {
    for (auto& pair : oxv::testing::swap_every_component(w.ws, w.ws / race.output(i), place)) {
      bool known = false;
      for (const auto& seen : pairs) known = known || seen.entry == pair.entry;
      if (!known) pairs.push_back(pair);
    }
  }
  std::vector<bool> published;
  int wrong = 0;
  std::string first_wrong;
  const auto judge = [&](const std::string& verdict) {
    if (!verdict.empty() && wrong++ == 0) first_wrong = verdict;
  };
  uint64_t swaps = 0;
  {
    oxv::testing::PathSwapper swapper(pairs, std::chrono::seconds(3), swapper_as_nobody);
    const auto until = std::chrono::steady_clock::now() + race.calls_for;
    for (int i = 0; i < kCalls && std::chrono::steady_clock::now() < until; ++i) {
      bool wrote = false;
      judge(race.call(w, i, wrote));
      published.push_back(wrote);
    }
    swaps = swapper.stop();
  }
  // The tree is whole again: what each call said is so.
  int written = 0;
  for (std::size_t i = 0; i < published.size(); ++i) {
    judge(race.check(w, static_cast<int>(i), published[i]));
    written += published[i] ? 1 : 0;
  }
  return std::string(swaps > 0 ? "swaps" : "no swaps") + (published.empty() ? " no calls" : " calls") +
         " wrong=" + std::to_string(wrong) + "|" + first_wrong + "|calls=" + std::to_string(published.size()) +
         " written=" + std::to_string(written) + " swaps=" + std::to_string(swaps);
}

TEST(PptdWritersBeneath, EveryComponentSwappedDuringTheCallsNeverLeadsOutside) {
  // Each writer as root with a swapper of root's, then with one of nobody's, then all of it as nobody;
  // each round against another of the user's folder, the application home and another session's
  // workspace.
  struct Round {
    bool tool_as_nobody, swapper_as_nobody;
  };
  std::vector<Round> rounds{{false, false}};
  if (::geteuid() == 0) {
    rounds.push_back({false, true});
    rounds.push_back({true, true});
  }
  const auto races = ib_races();
  for (std::size_t k = 0; k < races.size(); ++k) {
    for (std::size_t r = 0; r < rounds.size(); ++r) {
      IbWorld w;
      const fs::path place = w.places.links()[(k + r) % 3].second;
      SCOPED_TRACE(std::string(races[k].name) + " against " + place.string() +
                   (rounds[r].tool_as_nobody ? ", tool as nobody" : ", tool as root") +
                   (rounds[r].swapper_as_nobody ? ", swapper nobody" : ", swapper root"));
      const auto before = w.places.stock();
      if (rounds[r].swapper_as_nobody) w.give_to_nobody();
      const std::string report = rounds[r].tool_as_nobody
                                     ? oxv::testing::run_in_child([&] { return ib_race(w, races[k], place, false); }, true)
                                     : ib_race(w, races[k], place, rounds[r].swapper_as_nobody);
      EXPECT_TRUE(report.starts_with("swaps calls wrong=0|")) << report;
      EXPECT_EQ(w.places.stock(), before) << report;
    }
  }
}

}  // namespace
