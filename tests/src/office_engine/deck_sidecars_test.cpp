// The deck sidecars on real files: the bound loader's three texts (a FIFO, a folder, an oversized file, a
// digest in upper case or of another deck, a template mode other than clone, a recovered deck), the
// manifest writer and its stamping after a deck write (params manifest, an existing sidecar re-stamped
// for the same and for older bytes, the 2,097,152-byte limit), and a failed write leaving the earlier
// sidecar and run state whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "agent_records/deck_manifest_sidecar.h"
#include "office_engine/deck_sidecars.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

namespace {

namespace stdfs = std::filesystem;
namespace oe = office_engine;
namespace sc = agent_records::inspect_deck;
using oxv::Json;

const std::string kDigest(64, 'a');

void ds_write(const stdfs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string ds_read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json ds_bound(const std::string& digest) {
  return {{"template", {{"path", "/t.potx"}, {"mode", "clone"}}}, {"pptx_sha256", digest}};
}

TEST(DeckSidecars, BoundLoaderTexts) {
  oxv::testing::TempHome home;
  const stdfs::path deck = home.root() / "deck.pptx";
  const stdfs::path sidecar = home.root() / "deck.resolved.json";
  EXPECT_EQ(oe::resolved_sidecar_path(deck), sidecar);
  EXPECT_EQ(oe::run_state_path(deck), home.root() / "deck.run_state.json");

  EXPECT_EQ(oe::load_bound_resolved_params(deck, kDigest).error(), "template_media_bound_params_required");
  ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0);
  EXPECT_EQ(oe::load_bound_resolved_params(deck, kDigest).error(), "template_media_bound_params_required");
  EXPECT_EQ(oe::read_bound_sidecar(deck, kDigest), std::nullopt);
  stdfs::remove(sidecar);
  stdfs::create_directory(sidecar);
  EXPECT_EQ(oe::load_bound_resolved_params(deck, kDigest).error(), "template_media_bound_params_required");
  stdfs::remove(sidecar);

  ds_write(sidecar, "not json");
  EXPECT_EQ(oe::load_bound_resolved_params(deck, kDigest).error(), "template_media_bound_params_invalid");

  Json brand = ds_bound(kDigest);
  brand["template"]["mode"] = "brand";
  Json recovered = ds_bound(kDigest);
  recovered["external_semantic_recovery"] = Json::object();
  for (const Json& unbound : {ds_bound(std::string(64, 'A')), ds_bound(std::string(64, 'b')), brand, recovered}) {
    ds_write(sidecar, unbound.dump());
    EXPECT_EQ(oe::load_bound_resolved_params(deck, kDigest).error(), "template_media_bound_clone_required") << unbound;
  }
  ds_write(sidecar, ds_bound(kDigest).dump());
  EXPECT_EQ(oe::load_bound_resolved_params(deck, kDigest).value(), ds_bound(kDigest));
  EXPECT_EQ(oe::read_bound_sidecar(deck, kDigest), ds_bound(kDigest));
  EXPECT_EQ(oe::read_bound_sidecar(deck, std::string(64, 'A')), std::nullopt);

  // Past the read cap the file is never read whole, bound or not.
  std::string big = ds_bound(kDigest).dump();
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(oe::kMaxSidecarReadBytes, 'x') + "\"");
  ds_write(sidecar, big);
  EXPECT_EQ(oe::load_bound_resolved_params(deck, kDigest).error(), "template_media_bound_params_required");
  EXPECT_EQ(oe::read_bound_sidecar(deck, kDigest), std::nullopt);
}

TEST(DeckSidecars, StampingAfterADeckWrite) {
  oxv::testing::TempHome home;
  const stdfs::path deck = home.root() / "plan.pptx";
  const stdfs::path sidecar = home.root() / "plan.resolved.json";
  EXPECT_EQ(sc::deck_sidecar_paths(deck), std::make_pair(sidecar, home.root() / "params.resolved.json"));
  EXPECT_EQ(sc::deck_sidecar_paths("deck.pptx").first, stdfs::path("deck.resolved.json"));
  EXPECT_EQ(sc::stamp_deck_manifest_sidecar("/", kDigest, Json::object()).error(),
            "deck manifest sidecar requires a parent directory: /");

  const Json manifest = {{"slides", {{{"page", 1}}}}};
  // No manifest anywhere: nothing written, still a success.
  EXPECT_EQ(sc::stamp_deck_manifest_sidecar(deck, kDigest, {{"slide_object_manifest", {{"slides", Json::array()}}}}),
            sidecar);
  EXPECT_FALSE(stdfs::exists(sidecar));

  Json params = {{"title", "t"}, {"slide_object_manifest", manifest}, {"office_deck_document", {{"d", 1}}}};
  ASSERT_TRUE(sc::stamp_deck_manifest_sidecar(deck, kDigest, params));
  Json written = oxv::json::parse(ds_read(sidecar)).value();
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "slide_object_manifest", "office_deck_document", "schema", "pptx_sha256"}));
  EXPECT_EQ(written["schema"], "oxvantis.deck_manifest_sidecar.v1");
  EXPECT_EQ(ds_read(sidecar), oxv::json::pretty(written));

  // Params without a manifest: the stored one is re-stamped; same bytes keep the stored parameters,
  // other bytes keep only the manifest and the deck document.
  ASSERT_TRUE(sc::stamp_deck_manifest_sidecar(deck, kDigest, {{"other", 1}}));
  EXPECT_EQ(oxv::json::parse(ds_read(sidecar)).value()["title"], "t");
  const std::string newer(64, 'c');
  ASSERT_TRUE(sc::stamp_deck_manifest_sidecar(deck, newer, {{"other", 1}}));
  EXPECT_EQ(oxv::json::parse(ds_read(sidecar)).value(),
            (Json{{"schema", "oxvantis.deck_manifest_sidecar.v1"},
                  {"pptx_sha256", newer},
                  {"slide_object_manifest", manifest},
                  {"office_deck_document", {{"d", 1}}}}));

  // Over the writer's limit: refused, and the earlier sidecar stays as it was.
  const std::string before = ds_read(sidecar);
  Json huge = params;
  huge["pad"] = std::string(sc::kMaxDeckManifestSidecarBytes, 'x');
  EXPECT_EQ(sc::stamp_deck_manifest_sidecar(deck, kDigest, huge).error(), "deck manifest sidecar exceeds 2097152 bytes");
  EXPECT_EQ(ds_read(sidecar), before);
}

TEST(DeckSidecars, AFailedWriteLeavesTheEarlierFilesWhole) {
  oxv::testing::TempHome home;
  const stdfs::path folder = home.root() / "decks";
  stdfs::create_directory(folder);
  const stdfs::path deck = folder / "plan.pptx";
  const Json params = {{"slide_object_manifest", {{"slides", {{{"page", 1}}}}}}};
  ASSERT_TRUE(sc::stamp_deck_manifest_sidecar(deck, kDigest, params));
  ASSERT_TRUE(oe::write_run_state(oe::run_state_path(deck), {{"schema", "oxvantis.ppt_run_state.v1"}}));
  const std::string sidecar_before = ds_read(folder / "plan.resolved.json");
  const std::string state_before = ds_read(folder / "plan.run_state.json");
  // Files writable, their folder not: a write in place would tear them; a replacing write cannot start.
  ::chmod((folder / "plan.resolved.json").c_str(), 0666);
  ::chmod((folder / "plan.run_state.json").c_str(), 0666);
  const std::string out = oxv::testing::run_in_child(
      [&] {
        ::chmod(folder.c_str(), 0555);
        auto sidecar = sc::stamp_deck_manifest_sidecar(deck, std::string(64, 'd'), params);
        auto state = oe::write_run_state(oe::run_state_path(deck), {{"schema", "other"}});
        return std::string(sidecar ? "written" : sidecar.error()) + "|" + (state ? "written" : state.error());
      },
      true, folder);
  ::chmod(folder.c_str(), 0755);
  EXPECT_TRUE(out.starts_with("write deck manifest sidecar " + (folder / "plan.resolved.json").string() + ": ")) << out;
  EXPECT_NE(out.find("|failed to replace "), std::string::npos) << out;
  EXPECT_EQ(ds_read(folder / "plan.resolved.json"), sidecar_before);
  EXPECT_EQ(ds_read(folder / "plan.run_state.json"), state_before);
}

}  // namespace
