// The workspace's part of the asset catalog (research runs, resolved sidecars, the images they name, the
// inspection index) against workspaces a hostile command prepared: links planted at ".oxvantis", at
// "research", at a run folder, at an asset file and at the index, to a user folder, to the application
// home and to another session's workspace; FIFOs and sockets where a manifest, an asset or the index
// should be; and every folder on the way swapped with a link while catalogs are built and the index is
// written. Built as root and as nobody: nothing outside is listed, nothing outside is written, and every
// refusal names the path it met.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include "asset_library/asset_catalog.h"
#include "asset_library/asset_index.h"
#include "common/beneath.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "support/image_files.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/special_files.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::write_file;

std::string acb_png(int seed) {
  return oxv::testing::png_of(oxv::testing::noise_pixels(24, 16, 3, static_cast<std::uint32_t>(seed)), 24, 16, 3);
}

// A research manifest of acme.test whose assets are the given files.
std::string acb_manifest(std::uint64_t retrieved, const std::vector<fsys::path>& files) {
  Json assets = Json::array();
  for (std::size_t i = 0; i < files.size(); ++i)
    assets.push_back({{"id", "img-" + std::to_string(i)},
                      {"url", "https://acme.test/" + std::to_string(i) + ".png"},
                      {"local_path", files[i].string()},
                      {"source_page", "https://acme.test/"}});
  return oxv::json::pretty(Json{{"schema_version", 2},
                                {"seed_url", "https://acme.test/"},
                                {"retrieved_at_epoch_ms", retrieved},
                                {"assets", assets}});
}

std::string acb_sidecar(const fsys::path& visual) {
  return oxv::json::pretty(
      Json{{"outline", {{{"title", "Cover"}, {"visual", {{"status", "generated"}, {"path", visual.string()}}}}}}});
}

constexpr const char* kAcbIndex = R"({"schema_version":1,"updated_at_epoch_ms":0,"assets":{}})";

// Every file, folder and link below `root` handed to nobody, and the folders above it made passable.
void acb_give_to_nobody(const fsys::path& root) {
  for (fsys::path p = root; !p.empty() && p != p.root_path(); p = p.parent_path())
    fsys::permissions(p, fsys::perms::others_exec, fsys::perm_options::add);
  ::lchown(root.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
  for (const auto& entry : fsys::recursive_directory_iterator(root))
    ::lchown(entry.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
}

// One catalog of the workspace (with history, so every run counts) and one persisted inspection, as
// JSON text: the records' paths and digests, the warnings, and what the persist answered.
std::string acb_build_and_persist(const fsys::path& ws, int builds = 1) {
  Json out{{"assets", Json::array()}, {"warnings", Json::array()}};
  std::set<std::string> warnings;
  for (int i = 0; i < builds; ++i) {
    const auto catalog = asset_library::build_catalog_with_options(ws, {}, {.include_history = true});
    for (const auto& record : catalog.assets) out["assets"].push_back({record.path, record.sha256});
    warnings.insert(catalog.warnings.begin(), catalog.warnings.end());
  }
  for (const auto& warning : warnings) out["warnings"].push_back(warning);
  const std::vector<Json> inputs{Json{{"path", (ws / "cover.png").string()}}};
  auto persisted = asset_library::persist_inspection_results(ws, inputs, Json::parse(R"([{"index":1,"subject":"c"}])"));
  out["persist"] = persisted ? "stored " + std::to_string(*persisted) : persisted.error();
  return oxv::json::compact(out);
}

struct AcbExpect {
  std::vector<std::string> warnings;                  // each given exactly
  std::optional<bool> inside_listed = true;           // the workspace's own research image is listed
  std::optional<std::string> persist = "stored 1";    // what persisting an inspection answered
};

class AssetCatalogBeneath : public ::testing::Test {
 protected:
  AssetCatalogBeneath() {
    env.set("OXVANTIS_ASSET_LIBRARY", "");
    write_file(root / "ws" / "cover.png", acb_png(1));
  }

  // The workspace's own research run, with its image and any further assets its manifest names.
  void honest_run(const fsys::path& ws, std::vector<fsys::path> more = {}) {
    const fsys::path run = ws / ".oxvantis" / "research" / "run-in";
    write_file(run / "images" / "in.png", inside_png);
    more.insert(more.begin(), run / "images" / "in.png");
    write_file(run / "research-manifest.json", acb_manifest(10, more));
  }

  // Each outside place holds a research run (its image named both by the workspace's spelling, as a
  // link would make it look, and by its own path), an index and a deck's sidecar.
  void stock_outside(const std::vector<fsys::path>& workspaces) {
    int seed = 100;
    for (const auto& [suffix, place] : places.links()) {
      const fsys::path run = place / "dir" / "research" / "run-out";
      const std::string png = acb_png(++seed);
      outside_digests.insert(oxv::crypto::sha256_hex(png));
      write_file(run / "img.png", png);
      std::vector<fsys::path> named{run / "img.png"};
      for (const auto& ws : workspaces) named.push_back(ws / ".oxvantis" / "research" / "run-out" / "img.png");
      write_file(run / "research-manifest.json", acb_manifest(99, named));
      write_file(place / "dir" / "assets" / "inspection-index.json", kAcbIndex);
      write_file(place / "dir" / "deck.resolved.json", acb_sidecar(run / "img.png"));
    }
  }

  // What one summary says against what was expected of the workspace `ws`.
  void check(const std::string& what, const fsys::path& ws, const std::string& summary, const AcbExpect& expect) {
    SCOPED_TRACE(what);
    const auto parsed = oxv::json::parse(summary);
    ASSERT_TRUE(parsed) << summary;
    bool inside = false;
    for (const auto& record : (*parsed)["assets"]) {
      const std::string path = record[0].get<std::string>(), sha = record[1].get<std::string>();
      EXPECT_FALSE(outside_digests.contains(sha)) << "outside image listed as " << path;
      EXPECT_TRUE(oxv::fs::relative_below(path, ws).has_value()) << path;
      inside = inside || sha == oxv::crypto::sha256_hex(inside_png);
    }
    if (expect.inside_listed) {
      EXPECT_EQ(inside, *expect.inside_listed) << summary;
    }
    std::set<std::string> warnings;
    for (const auto& warning : (*parsed)["warnings"]) warnings.insert(warning.get<std::string>());
    for (const auto& warning : expect.warnings) EXPECT_TRUE(warnings.contains(warning)) << warning << "\n" << summary;
    if (expect.persist) {
      EXPECT_EQ((*parsed)["persist"], *expect.persist);
    }
  }

  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  fsys::path root = *oxv::fs::canonical(home.root());
  oxv::testing::OutsidePlaces places{root, home.app_home()};
  std::set<std::string> outside_digests;
  std::string inside_png = acb_png(2);
};

TEST_F(AssetCatalogBeneath, PlantedLinksAndSpecialFilesAreRefusedByName) {
  // One workspace per shape, all prepared before the outside places are taken stock of.
  struct Shape {
    std::string name;
    fsys::path ws;
    AcbExpect expect;
  };
  std::vector<Shape> shapes;
  int n = 0;
  const auto next_ws = [&] {
    const fsys::path ws = root / ("w" + std::to_string(++n));
    write_file(ws / "cover.png", acb_png(1));
    return ws;
  };
  const auto scan = [](const fsys::path& p) { return "asset scan symlink ignored: " + p.string(); };
  const auto run_link = [](const fsys::path& p) { return "research run symlink ignored: " + p.string(); };
  const auto read_refused = [](const fsys::path& p) { return "asset inspection read: symlink ignored: " + p.string(); };
  std::vector<std::function<void()>> plants;
  for (const auto& [suffix, place] : places.links()) {
    const fsys::path out = place / "dir";
    const fsys::path out_run = out / "research" / "run-out";
    {
      const fsys::path ws = next_ws();
      plants.push_back([=] { fsys::create_directory_symlink(out, ws / ".oxvantis"); });
      const fsys::path at = ws / ".oxvantis";
      shapes.push_back({".oxvantis" + suffix, ws, {{run_link(at), scan(at), read_refused(at)}, false, read_refused(at)}});
    }
    {
      const fsys::path ws = next_ws();
      const fsys::path at = ws / ".oxvantis" / "research";
      plants.push_back([=] {
        fsys::create_directories(at.parent_path());
        fsys::create_directory_symlink(out / "research", at);
      });
      shapes.push_back({"research" + suffix, ws, {{run_link(at), scan(at)}, false}});
    }
    {
      const fsys::path ws = next_ws();
      honest_run(ws);
      const fsys::path at = ws / ".oxvantis" / "research" / "run-out";
      plants.push_back([=] { fsys::create_directory_symlink(out_run, at); });
      shapes.push_back({"run folder" + suffix, ws, {{run_link(at), scan(at)}}});
    }
    {
      const fsys::path ws = next_ws();
      const fsys::path run = ws / ".oxvantis" / "research" / "run-in";
      honest_run(ws, {run / "images" / "linked.png", run / "deep" / "img.png"});
      plants.push_back([=] {
        fsys::create_symlink(out_run / "img.png", run / "images" / "linked.png");
        fsys::create_directory_symlink(out_run, run / "deep");
      });
      const std::string outside = "research asset outside workspace/direct run ignored: ";
      shapes.push_back({"asset" + suffix, ws,
                        {{outside + (run / "images" / "linked.png").string(), outside + (run / "deep" / "img.png").string(),
                          scan(run / "images" / "linked.png"), scan(run / "deep")}}});
    }
    {
      const fsys::path ws = next_ws();
      honest_run(ws);
      const fsys::path index = asset_library::inspection_index_path(ws);
      plants.push_back([=] {
        fsys::create_directories(index.parent_path());
        fsys::create_symlink(out / "assets" / "inspection-index.json", index);
      });
      shapes.push_back({"index" + suffix, ws, {{read_refused(index), scan(index)}, true, read_refused(index)}});
    }
    {
      const fsys::path ws = next_ws();
      honest_run(ws);
      const fsys::path at = ws / ".oxvantis" / "assets";
      plants.push_back([=] { fsys::create_directory_symlink(out / "assets", at); });
      shapes.push_back({"index folder" + suffix, ws, {{read_refused(at), scan(at)}, true, read_refused(at)}});
    }
    {
      const fsys::path ws = next_ws();
      honest_run(ws);
      write_file(ws / "deck.resolved.json", acb_sidecar(ws / "look" / "research" / "run-out" / "img.png"));
      plants.push_back([=] { fsys::create_directory_symlink(out, ws / "look"); });
      shapes.push_back({"generated visual" + suffix, ws, {{scan(ws / "look")}}});
    }
  }
  {
    const fsys::path ws = next_ws();
    honest_run(ws);
    const fsys::path runs = ws / ".oxvantis" / "research";
    fsys::create_directories(runs / "run-fifo");
    fsys::create_directories(runs / "run-sock");
    ASSERT_TRUE(oxv::testing::plant_fifo(runs / "run-fifo" / "research-manifest.json"));
    ASSERT_TRUE(oxv::testing::plant_socket(runs / "run-sock" / "research-manifest.json"));
    const std::string direct = "research manifest must be a direct regular file: ";
    shapes.push_back({"manifest fifo and socket", ws,
                      {{direct + (runs / "run-fifo" / "research-manifest.json").string(),
                        direct + (runs / "run-sock" / "research-manifest.json").string()}}});
  }
  {
    const fsys::path ws = next_ws();
    const fsys::path images = ws / ".oxvantis" / "research" / "run-in" / "images";
    honest_run(ws, {images / "pipe.png", images / "sock.png"});
    ASSERT_TRUE(oxv::testing::plant_fifo(images / "pipe.png"));
    ASSERT_TRUE(oxv::testing::plant_socket(images / "sock.png"));
    shapes.push_back({"asset fifo and socket", ws,
                      {{"asset size rejected: " + (images / "pipe.png").string(),
                        "asset size rejected: " + (images / "sock.png").string()}}});
  }
  for (const bool fifo : {true, false}) {
    const fsys::path ws = next_ws();
    honest_run(ws);
    const fsys::path index = asset_library::inspection_index_path(ws);
    fsys::create_directories(index.parent_path());
    ASSERT_TRUE(fifo ? oxv::testing::plant_fifo(index) : oxv::testing::plant_socket(index));
    const std::string refused = "asset inspection read: " + index.string() + ": not a regular file";
    shapes.push_back({fifo ? "index fifo" : "index socket", ws, {{refused}, true, refused}});
  }
  {
    const fsys::path ws = next_ws();
    honest_run(ws);
    ASSERT_TRUE(oxv::testing::plant_fifo(ws / "pipe.resolved.json"));
    ASSERT_TRUE(oxv::testing::plant_fifo(ws / "pipe.png"));
    write_file(ws / "deck.resolved.json", acb_sidecar(ws / "pipe.png"));
    shapes.push_back({"sidecar and visual fifo", ws, {{"asset size rejected: " + (ws / "pipe.png").string()}}});
  }
  std::vector<fsys::path> workspaces;
  for (const auto& shape : shapes) workspaces.push_back(shape.ws);
  stock_outside(workspaces);
  for (const auto& plant : plants) plant();
  const auto before = places.stock();

  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    if (nobody) acb_give_to_nobody(root);
    for (const auto& shape : shapes) {
      const std::string summary =
          oxv::testing::run_in_child([&] { return acb_build_and_persist(shape.ws); }, nobody);
      check(shape.name + (nobody ? " as nobody" : " as root"), shape.ws, summary, shape.expect);
    }
  }
  EXPECT_EQ(places.stock(), before);
}

// Every folder on the way to the workspace's research image, its manifest, a sidecar's generated image
// and the index, swapped with a link to the same place in an outside mirror (which holds its own run,
// image and index) while catalogs are built and inspections persisted, by a swapper and a builder of
// root's and then of nobody's.
TEST_F(AssetCatalogBeneath, FoldersSwappedDuringBuildsAndWritesNeverLeadOutside) {
  const fsys::path ws = root / "ws";
  const fsys::path mirror = places.user / "mirror";
  const fsys::path run = fsys::path(".oxvantis") / "research" / "run-in";
  const fsys::path image = run / "images" / "in.png", manifest = run / "research-manifest.json";
  const fsys::path visual = fsys::path("decks") / "art" / "gen.png";
  const fsys::path index = fsys::path(".oxvantis") / "assets" / "inspection-index.json";
  honest_run(ws);
  write_file(ws / visual, acb_png(3));
  write_file(ws / "decks" / "deck.resolved.json", acb_sidecar(ws / visual));
  const std::string outside_png = acb_png(200), outside_visual = acb_png(201);
  outside_digests = {oxv::crypto::sha256_hex(outside_png), oxv::crypto::sha256_hex(outside_visual)};
  write_file(mirror / image, outside_png);
  write_file(mirror / manifest, acb_manifest(99, {ws / image, mirror / image}));
  write_file(mirror / visual, outside_visual);
  write_file(mirror / "decks" / "deck.resolved.json", acb_sidecar(ws / visual));
  write_file(mirror / index, kAcbIndex);
  const std::string clean = acb_build_and_persist(ws);
  check("before the swaps", ws, clean, {});
  ASSERT_EQ(oxv::json::parse(clean)->at("warnings"), Json::array()) << clean;
  auto catalog_pairs = oxv::testing::swap_every_component(ws, ws / image, mirror);
  catalog_pairs.push_back({ws / manifest, mirror / manifest});
  for (const auto& pair : oxv::testing::swap_every_component(ws, ws / visual, mirror)) catalog_pairs.push_back(pair);
  const auto index_pairs = oxv::testing::swap_every_component(ws, ws / index, mirror);
  const auto before = places.stock();

  // Every warning names the path it met in the workspace (or is the budget's own).
  const auto check_warnings = [&](const std::string& summary) {
    const auto parsed = oxv::json::parse(summary);
    ASSERT_TRUE(parsed) << summary;
    for (const auto& warning : (*parsed)["warnings"]) {
      const std::string text = warning.get<std::string>();
      EXPECT_TRUE(text.find(ws.string() + "/") != std::string::npos || text.starts_with("asset scan time budget"))
          << text;
    }
    const std::string persisted = (*parsed)["persist"].get<std::string>();
    EXPECT_TRUE(persisted == "stored 1" || persisted.find(ws.string() + "/") != std::string::npos) << persisted;
  };
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "as nobody" : "as root");
    if (nobody) acb_give_to_nobody(root);
    std::string during;
    {
      oxv::testing::PathSwapper swapper(catalog_pairs, std::chrono::milliseconds(1000), nobody);
      during = oxv::testing::run_in_child([&] { return acb_build_and_persist(ws, 150); }, nobody);
      EXPECT_GT(swapper.stop(), 0u);
    }
    check("catalog builds while swapped", ws, during, {{}, std::nullopt, std::nullopt});
    check_warnings(during);
    {
      oxv::testing::PathSwapper swapper(index_pairs, std::chrono::milliseconds(1000), nobody);
      for (int i = 0; i < 40; ++i)
        check_warnings(oxv::testing::run_in_child([&] { return acb_build_and_persist(ws); }, nobody));
      EXPECT_GT(swapper.stop(), 0u);
    }
    EXPECT_EQ(places.stock(), before);
    // Whole again: the workspace's own images are listed, with nothing to warn about.
    const std::string after = oxv::testing::run_in_child([&] { return acb_build_and_persist(ws); }, nobody);
    check("after the swaps", ws, after, {});
    EXPECT_EQ(oxv::json::parse(after)->at("warnings"), Json::array()) << after;
  }
}

}  // namespace
