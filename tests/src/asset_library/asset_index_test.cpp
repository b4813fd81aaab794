// The asset library's readers (research manifest view, enumerations, inspection index), selection, and
// persisting inspection results into the workspace's index.
#include <filesystem>
#include <fstream>

#include "asset_library/asset_index.h"
#include "common/fs.h"
#include "common/runtime.h"
#include "support/image_files.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using asset_library::AssetRole;
using asset_library::AssetSource;

// Parent folders are made first because an ofstream does not create them. The unnamed stream
// closes at the end of its statement, so the bytes are in the file before the function returns.
void aidx_write(const fsys::path& path, const std::string& bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds a record purely in memory: the path under /nowhere is only a label that keeps records
// distinct. Protection follows from the role and fit follows from protection, so a logo gets
// contain and a photo gets cover.
asset_library::AssetRecord aidx_record(std::string id, AssetRole role, AssetSource source, std::uint32_t w,
                                       std::uint32_t h, std::string label) {
  asset_library::AssetRecord r;
  r.id = std::move(id);
  // Reads r.id rather than id, which was moved from on the line above. The tags further down use
  // r.label for the same reason.
  r.path = "/nowhere/" + r.id + ".png";
  r.role = role;
  r.source = source;
  r.width = w;
  r.height = h;
  r.protected_evidence = asset_library::is_protected(role);
  r.fit = r.protected_evidence ? asset_library::AssetFit::contain : asset_library::AssetFit::cover;
  r.label = std::move(label);
  r.tags = asset_library::tokens(r.label);
  return r;
}

// Keeps the order of the input, so comparing the ids checks the ranking as well as which records
// were chosen.
std::vector<std::string> aidx_ids(const std::vector<asset_library::AssetRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

}  // namespace

// Absent fields fall back to defaults here (version 0, empty lists), while a field that is present
// with a wrong type or range fails the whole read.
TEST(AssetIndex, ResearchManifestReader) {
  auto empty = asset_library::read_research_manifest_index("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schema_version, 0);
  EXPECT_TRUE(empty->pages.empty());
  auto full = asset_library::read_research_manifest_index(
      R"({"schema_version":2,"seed_url":"https://a.test/","facts":[1,{"x":null}],"retrieved_at_epoch_ms":5,)"
      R"("pages":[{"id":"p001","url":"https://a.test/"},["p002","https://b.test/"],{"source_role":"secondary"}],)"
      R"("assets":[{"id":"img-1","width":4294967295,"local_path":"x.png"}]})");
  ASSERT_TRUE(full) << full.error();
  // A page may be an object or an array read by position. The second page is the array form, id
  // then url, and like the first it leaves out the role, so both get "primary".
  EXPECT_EQ(full->pages[0].source_role, "primary");
  EXPECT_EQ(full->pages[1].url, "https://b.test/");
  EXPECT_EQ(full->pages[1].source_role, "primary");
  EXPECT_EQ(full->pages[2].source_role, "secondary");
  // 4294967295 is 2^32 - 1, the largest width a 32-bit unsigned field can hold, and it must come
  // through unchanged.
  EXPECT_EQ(full->assets[0].width, 4294967295u);
  // In turn: a width written as a float even though its value is whole, a negative width, a
  // version one past the largest 8-bit value, null for a string, a repeated key, a root that is
  // neither object nor array, and a page array with too many elements.
  const char* failing[] = {R"({"assets":[{"width":1920.0}]})", R"({"assets":[{"width":-1}]})",
                           R"({"schema_version":256})",        R"({"seed_url":null})",
                           R"({"assets":[{"id":"a","id":"b"}]})", R"("text")",
                           R"({"pages":[["a","b","c","d"]]})"};
  for (const char* text : failing) EXPECT_FALSE(asset_library::read_research_manifest_index(text)) << text;
  // A repeated key is an error rather than "last one wins", and the message has to mention the
  // key.
  auto duplicate = asset_library::read_research_asset_index(R"({"id":"a","id":"b"})");
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().find("id"), std::string::npos);
}

// These readers want the exact stored spelling. parse_role, tested with the asset records, is
// looser: it takes "Logo" and "credential", and both are refused here.
TEST(AssetIndex, EnumerationReaders) {
  EXPECT_EQ(asset_library::read_asset_role(oxv::Json("concept-visual")), AssetRole::concept_visual);
  EXPECT_FALSE(asset_library::read_asset_role(oxv::Json("Logo")));
  EXPECT_FALSE(asset_library::read_asset_role(oxv::Json("credential")));
  // A variant may also be written as an object with the variant as its key, but only with null as
  // the value. A payload of 1 or an object without a key is refused.
  EXPECT_EQ(asset_library::read_asset_fit(oxv::Json::parse(R"({"cover":null})")), asset_library::AssetFit::cover);
  EXPECT_FALSE(asset_library::read_asset_fit(oxv::Json::parse(R"({"cover":1})")));
  EXPECT_FALSE(asset_library::read_asset_fit(oxv::Json::parse(R"({})")));
  EXPECT_FALSE(asset_library::read_asset_treatment(oxv::Json(3)));
  auto unknown = asset_library::read_asset_treatment(oxv::Json("keep"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown variant `keep`, expected one of `preserve`, `crop`, `regenerate`");
  // A fresh index already carries version 1, the version the loader expects, so it differs from
  // the research manifest, whose missing version reads as 0.
  auto index = asset_library::AssetInspectionIndex::empty();
  EXPECT_EQ(index.schema_version, 1u);
  index.assets["a"] = {};
  index.assets["b"] = {};
  // The argument lists the keys to keep, not those to drop: naming both entries changes nothing,
  // and an empty list clears the index.
  index.retain({"a", "b"});
  EXPECT_EQ(index.assets.size(), 2u);
  index.retain({});
  EXPECT_TRUE(index.assets.empty());
}

// Each request isolates one rule of the selection. The catalog order differs from the expected
// orders, so a selection that merely kept the input order would fail.
TEST(AssetIndex, SelectFiltersScoresAndOrders) {
  asset_library::AssetCatalog catalog;
  catalog.assets = {aidx_record("user-b", AssetRole::logo, AssetSource::user, 400, 200, "Company-LOGO_final"),
                    aidx_record("user-c", AssetRole::photo, AssetSource::user, 1920, 1080, "harbour"),
                    aidx_record("user-a", AssetRole::photo, AssetSource::user, 1080, 1080, "harbour square"),
                    aidx_record("web-a", AssetRole::certificate, AssetSource::official_website, 800, 600, "iso"),
                    aidx_record("gen-a", AssetRole::concept_visual, AssetSource::generated, 1920, 1080, "harbour")};
  // Of the five records only user-b has the words "company" and "logo" among its tags. The others
  // share no word with the intent and are left out, not just ranked lower.
  asset_library::AssetSelectRequest logo{.intent = "company logo for the cover"};
  EXPECT_EQ(aidx_ids(asset_library::select(catalog, logo)), (std::vector<std::string>{"user-b"}));
  // The placement is accepted with spaces and in capitals. It puts the 1920x1080 photo before the
  // square one; gen-a has the same size and label as user-c but still comes last, so shape does
  // not outweigh its different origin and role.
  asset_library::AssetSelectRequest hero{.intent = "harbour", .placement = " HERO ", .limit = 10};
  EXPECT_EQ(aidx_ids(asset_library::select(catalog, hero)), (std::vector<std::string>{"user-c", "user-a", "gen-a"}));
  // Same intent and records as the hero request; only the placement changes, and the square photo
  // now goes ahead of the wide one.
  asset_library::AssetSelectRequest split{.intent = "harbour", .placement = "split", .limit = 10};
  EXPECT_EQ(aidx_ids(asset_library::select(catalog, split)), (std::vector<std::string>{"user-a", "user-c", "gen-a"}));
  // With an empty intent no words are required, so only the filters decide. Three records come
  // from the user, and of these only the logo has a protected role.
  asset_library::AssetSelectRequest guarded{.intent = "", .sources = {AssetSource::user}, .protected_only = true};
  EXPECT_EQ(aidx_ids(asset_library::select(catalog, guarded)), (std::vector<std::string>{"user-b"}));
  // A limit of 0 is raised to 1 rather than returning nothing or everything.
  asset_library::AssetSelectRequest one{.intent = "", .limit = 0};
  EXPECT_EQ(asset_library::select(catalog, one).size(), 1u);
  const auto keywords = std::vector<std::string>{"harbour"};
  // Scores the two user photos directly with the same request and keywords. Both carry the tag
  // "harbour", and the wide one must lead by exactly 45 under the hero placement.
  const auto scored_hero = asset_library::score_asset(hero, keywords, AssetRole::unknown, catalog.assets[1]);
  const auto scored_square = asset_library::score_asset(hero, keywords, AssetRole::unknown, catalog.assets[2]);
  EXPECT_EQ(scored_hero->score - scored_square->score, 45u);
  // "zebra" matches no label, yet the certificate is returned: a requested role is enough without
  // any matching word.
  asset_library::AssetSelectRequest by_role{.intent = "zebra", .role = AssetRole::certificate};
  EXPECT_EQ(aidx_ids(asset_library::select(catalog, by_role)), (std::vector<std::string>{"web-a"}));
  // With these 80 added, 83 records match "harbour". The request asks for 80 and gets 50, so the
  // upper bound on the limit is what cuts the list.
  for (int i = 0; i < 80; ++i) catalog.assets.push_back(aidx_record("user-x" + std::to_string(i), AssetRole::photo,
                                                                   AssetSource::user, 10, 10, "harbour"));
  asset_library::AssetSelectRequest many{.intent = "harbour", .limit = 80};
  EXPECT_EQ(asset_library::select(catalog, many).size(), 50u);
}

// Inputs are addressed by a 1-based index: 1 is the logo, 2 the photo, 3 a folder. Two persist
// calls run in sequence, so the second tests how new results merge with an entry already stored.
TEST(AssetIndex, PersistKeepsProtectionAndRules) {
  oxv::testing::TempHome home;
  const fsys::path workspace = home.root() / "ws";
  const std::string png = oxv::testing::png_of(oxv::testing::pattern_pixels(8, 8, 3), 8, 8, 3);
  aidx_write(workspace / "logo.png", png);
  aidx_write(workspace / "photo.png", png);
  fsys::create_directories(workspace / "folder");
  const std::vector<oxv::Json> inputs{oxv::Json{{"path", (workspace / "logo.png").string()}},
                                      oxv::Json{{"path", (workspace / "photo.png").string()}},
                                      oxv::Json{{"path", (workspace / "folder").string()}}};
  // Results that are not an array count as nothing to store, and no index file is created for
  // them.
  EXPECT_EQ(asset_library::persist_inspection_results(workspace, inputs, oxv::Json::object()), 0u);
  EXPECT_FALSE(fsys::exists(asset_library::inspection_index_path(workspace)));
  auto results = oxv::Json::parse(R"([
    {"index":0,"asset_type":"logo"},
    {"index":9,"asset_type":"logo"},
    {"index":3,"asset_type":"logo"},
    {"index":1,"asset_type":"logo","subject":"  Company mark ","visible_text":["ACME"," ",3],"focal_point":"top"},
    {"index":2,"asset_type":"photo","recommended_treatment":" CROP ","fit":"contain","crop_safe":false,
     "reason":["a","b"],"visible_text":"  shore  "}])");
  // Two of five items are stored. Index 0 and index 9 fall outside the three inputs, and index 3
  // names a folder, which is skipped without failing the call.
  EXPECT_EQ(asset_library::persist_inspection_results(workspace, inputs, results), 2u);
  // Tries to turn the stored logo into a photo that may be cropped to cover. The checks below
  // expect its protection to win.
  auto second = oxv::Json::parse(R"([{"index":1,"asset_type":"photo","recommended_treatment":"crop","fit":"cover"}])");
  EXPECT_EQ(asset_library::persist_inspection_results(workspace, inputs, second), 1u);
  // Taken only after both persist calls have returned, and held to the end of the test, so the
  // load and all reads of the result happen under the lock.
  std::lock_guard guard(asset_library::inspection_index_lock());
  auto loaded = asset_library::load_inspection_index(*asset_library::open_workspace_dir(workspace));
  // Two levels are checked: the outer one says that loading did not fail, the inner one that an
  // index was there.
  ASSERT_TRUE(loaded && *loaded) << loaded.error();
  // Entries are keyed by canonical path, so the look-up has to resolve the path too. A key built
  // from the plain workspace path would miss if the temporary folder is reached through a symlink.
  const auto& logo = (*loaded)->assets.at(oxv::fs::canonical(workspace / "logo.png")->string());
  // The later "photo", "crop" and "cover" have not weakened the entry: once stored as protected it
  // keeps its role, and with it preserve and contain.
  EXPECT_EQ(logo.role, AssetRole::logo);
  EXPECT_TRUE(logo.protected_evidence);
  EXPECT_EQ(logo.treatment, asset_library::AssetTreatment::preserve);
  EXPECT_EQ(logo.fit, asset_library::AssetFit::contain);
  const auto& photo = (*loaded)->assets.at(oxv::fs::canonical(workspace / "photo.png")->string());
  // The item asked for a crop with crop_safe false, which ends as regenerate. Its "contain" does
  // not survive either: the unprotected photo is stored with cover.
  EXPECT_EQ(photo.treatment, asset_library::AssetTreatment::regenerate);
  EXPECT_EQ(photo.fit, asset_library::AssetFit::cover);
  // A list of reasons is joined with " | " into one string. The other way round, a single
  // visible_text string is trimmed and becomes a list of one.
  EXPECT_EQ(photo.inspection.reason, "a | b");
  EXPECT_EQ(photo.inspection.visible_text, (std::vector<std::string>{"shore"}));
  EXPECT_FALSE(photo.protected_evidence);

  // Applying: an unprotected photo record stays what the index says; a protected logo record keeps its role.
  std::vector<asset_library::AssetRecord> records{
      aidx_record("a", AssetRole::logo, AssetSource::user, 8, 8, "x"),
      aidx_record("b", AssetRole::photo, AssetSource::user, 8, 8, "y")};
  // The helper gave these records paths under /nowhere. They need the real files' paths, since the
  // index is matched by path.
  records[0].path = (workspace / "logo.png").string();
  records[1].path = (workspace / "photo.png").string();
  asset_library::apply_inspection_index(**loaded, records);
  EXPECT_EQ(records[0].role, AssetRole::logo);
  EXPECT_TRUE(records[0].protected_evidence);
  // The helper sets neither treatment nor inspection, so both values must have been copied in from
  // the index.
  EXPECT_EQ(records[1].treatment, asset_library::AssetTreatment::regenerate);
  ASSERT_TRUE(records[1].inspection);
}

TEST(AssetIndex, PersistErrorsAndLimits) {
  oxv::testing::TempHome home;
  const fsys::path workspace = home.root() / "ws";
  const fsys::path index_path = asset_library::inspection_index_path(workspace);
  const std::string png = oxv::testing::png_of(oxv::testing::pattern_pixels(4, 4, 3), 4, 4, 3);
  aidx_write(workspace / "a.png", png);
  // Unlike a folder, which is skipped, an input that cannot be resolved makes the whole call fail.
  // The message quotes the path as given, and only its start is compared because a
  // system-dependent detail follows.
  const std::vector<oxv::Json> gone{oxv::Json{{"path", (workspace / "gone.png").string()}}};
  auto result = asset_library::persist_inspection_results(workspace, gone, oxv::Json::parse(R"([{"index":1}])"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("asset inspection path inaccessible " + (workspace / "gone.png").string() + ": "));
  // Each row pairs an index text with the start of its error. The role and fit rows show that the
  // strict enumeration readers also apply to stored entries: "Logo" with a capital and an empty
  // object both fail the load.
  const std::pair<const char*, const char*> bad_indexes[] = {
      {R"({"schema_version":2,"updated_at_epoch_ms":0,"assets":{}})", "asset inspection schema unsupported: 2, expected 1"},
      {R"({"updated_at_epoch_ms":0})", "asset inspection schema_version missing"},
      {R"({"schema_version":1,"updated_at_epoch_ms":0,"assets":{"k":{"path":"k","updated_at_epoch_ms":1,"role":"Logo","protected_evidence":true,"inspection":{}}}})",
       "asset inspection schema invalid: "},
      {R"({"schema_version":1,"updated_at_epoch_ms":0,"assets":{"k":{"path":"k","updated_at_epoch_ms":1,"fit":{},"protected_evidence":true,"inspection":{}}}})",
       "asset inspection schema invalid: "},
      {"{not json", "asset inspection decode: "}};
  const std::vector<oxv::Json> one{oxv::Json{{"path", (workspace / "a.png").string()}}};
  for (const auto& [text, error] : bad_indexes) {
    aidx_write(index_path, text);
    auto persisted = asset_library::persist_inspection_results(workspace, one, oxv::Json::parse(R"([{"index":1}])"));
    ASSERT_FALSE(persisted) << text;
    EXPECT_TRUE(persisted.error().starts_with(error)) << persisted.error();
    // An index that cannot be read must stay byte for byte as it was. Starting afresh and
    // overwriting it would lose its entries.
    EXPECT_EQ(*oxv::fs::read_file(index_path), text);
  }
  // An index of 1000 entries loses its oldest when one new path comes in.
  oxv::Json full{{"schema_version", 1}, {"updated_at_epoch_ms", 5}, {"assets", oxv::Json::object()}};
  // Timestamps run from 100 to 1099, so /k/0 is the single oldest entry and the one to be evicted
  // is known. None of these paths exist on disk, and the index keeps them regardless.
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "/k/" + std::to_string(i);
    full["assets"][key] = {{"path", key}, {"updated_at_epoch_ms", 100 + i}, {"protected_evidence", false},
                           {"inspection", oxv::Json::object()}};
  }
  aidx_write(index_path, oxv::json::pretty(full));
  // 1001 items naming one input: only the first 1000 are read, all of one key.
  oxv::Json items = oxv::Json::array();
  for (int i = 0; i < 1001; ++i) items.push_back({{"index", 1}});
  // The return value counts the items handled, not distinct entries: 1000 is reported although a
  // single key was written.
  EXPECT_EQ(*asset_library::persist_inspection_results(workspace, one, items), 1000u);
  std::lock_guard guard(asset_library::inspection_index_lock());
  auto loaded = asset_library::load_inspection_index(*asset_library::open_workspace_dir(workspace));
  ASSERT_TRUE(loaded && *loaded);
  // 1000 old entries plus a.png make 1001, and dropping /k/0 brings that back to 1000. Hence all
  // other old entries are still present.
  EXPECT_EQ((*loaded)->assets.size(), 1000u);
  EXPECT_FALSE((*loaded)->assets.contains("/k/0"));
  EXPECT_TRUE((*loaded)->assets.contains("/k/1"));
  // Only the index itself sits in its folder: no temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fsys::directory_iterator(index_path.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

// Both threads update one index file but never the same key. Each persist call reads, changes and
// rewrites that file, so without mutual exclusion one thread could overwrite entries the other had
// just added, leaving fewer than 40.
TEST(AssetIndex, TwoThreadsPersistWithoutLosingEntries) {
  oxv::testing::TempHome home;
  const fsys::path workspace = home.root() / "ws";
  const std::string png = oxv::testing::png_of(oxv::testing::pattern_pixels(4, 4, 3), 4, 4, 3);
  std::vector<oxv::Json> left, right;
  for (int i = 0; i < 20; ++i) {
    aidx_write(workspace / ("l" + std::to_string(i) + ".png"), png);
    aidx_write(workspace / ("r" + std::to_string(i) + ".png"), png);
    left.push_back(oxv::Json{{"path", (workspace / ("l" + std::to_string(i) + ".png")).string()}});
    right.push_back(oxv::Json{{"path", (workspace / ("r" + std::to_string(i) + ".png")).string()}});
  }
  // The returned closure holds a reference to left or right, not a copy. Both vectors live in the
  // test's scope and must outlast the threads, which the joins below ensure.
  auto body = [&workspace](const std::vector<oxv::Json>& inputs) {
    return [&workspace, &inputs] {
      // One call per input, counting from 1, gives each thread 20 separate updates and so many
      // chances to interleave. A single call with 20 items would hardly test this.
      for (std::size_t i = 1; i <= inputs.size(); ++i) {
        oxv::Json results = oxv::Json::array();
        // An item with only a subject is still stored: a missing asset_type does not cause it to
        // be skipped.
        results.push_back({{"index", i}, {"subject", "x"}});
        (void)asset_library::persist_inspection_results(workspace, inputs, results);
      }
    };
  };
  auto a = oxv::runtime::spawn_named("asset-persist-a", body(left));
  auto b = oxv::runtime::spawn_named("asset-persist-b", body(right));
  // Both threads must have finished before the index is loaded, or the count could be taken
  // midway.
  ASSERT_TRUE(a.join());
  ASSERT_TRUE(b.join());
  std::lock_guard guard(asset_library::inspection_index_lock());
  auto loaded = asset_library::load_inspection_index(*asset_library::open_workspace_dir(workspace));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->assets.size(), 40u);
}
