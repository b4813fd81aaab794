// The catalog build over a prepared workspace: read roots, the library folder, research runs with their
// origin and containment checks, generated images of resolved sidecars, stored inspections and the final
// order.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "asset_library/asset_catalog.h"
#include "asset_library/asset_index.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "support/image_files.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using asset_library::AssetRole;
using asset_library::AssetSource;

// Creates missing parent folders, then writes the bytes unchanged in binary mode. The stream
// closes within the statement, so a catalog built afterwards reads a finished file.
void acat_write(const fsys::path& path, const std::string& bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string acat_png(int w, int h, int seed) {
  return oxv::testing::png_of(oxv::testing::noise_pixels(w, h, 3, static_cast<std::uint32_t>(seed)), w, h, 3);
}

// Compares the whole text, so a warning whose ending the test cannot know needs a prefix search
// instead.
bool acat_has(const std::vector<std::string>& warnings, const std::string& text) {
  return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

// A null result means the catalog does not list the path, which is how the tests show that an
// image was refused.
const asset_library::AssetRecord* acat_find(const asset_library::AssetCatalog& catalog, const fsys::path& path) {
  return catalog.find_by_path(path);
}

void acat_manifest(const fsys::path& run, const oxv::Json& manifest) {
  acat_write(run / "research-manifest.json", oxv::json::pretty(manifest));
}

}  // namespace

// One workspace feeds every source at once, so the assertions cover how the sources combine as
// well as how each is read. All fixtures and the stored inspection must be in place before the
// first build, because the later builds reuse them with other options.
TEST(AssetCatalog, BuildsFromEverySourceInOrder) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  const fsys::path ws = *oxv::fs::canonical(home.root()) / "ws";
  const fsys::path refs = ws / "refs";
  acat_write(refs / "Company-LOGO_final.png", acat_png(60, 30, 1));
  acat_write(refs / "harbour.png", acat_png(64, 36, 2));
  acat_write(ws / "anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  // The library sits beside the workspace, not in it, and is not passed as a read root. Its
  // brochure can be found only through the environment setting.
  const fsys::path library = home.root() / "library";
  acat_write(library / "brochure.png", acat_png(20, 20, 3));
  env.set("OXVANTIS_ASSET_LIBRARY", library.string());
  // The office home follows OXVANTIS_HOME elsewhere; deck jobs still write under HOME.
  env.set("OXVANTIS_HOME", (home.root() / "elsewhere").string());

  const fsys::path runs = ws / ".oxvantis" / "research";
  // The bytes are kept so that the manifest can state their real digest. This asset has to match
  // its metadata completely, unlike `liar.png`.
  const std::string cert = acat_png(50, 40, 4);
  acat_write(runs / "run-new" / "images" / "cert.png", cert);
  acat_write(runs / "run-new" / "images" / "partner.png", acat_png(30, 30, 5));
  acat_write(runs / "run-new" / "images" / "canvas.png", acat_png(30, 30, 6));
  acat_write(runs / "run-new" / "images" / "other.png", acat_png(30, 30, 7));
  acat_write(runs / "run-new" / "images" / "liar.png", acat_png(30, 30, 8));
  // Inside the workspace but outside the run folder: being in the workspace is not enough for a
  // research asset.
  acat_write(ws / "loose.png", acat_png(30, 30, 9));
  const fsys::path img = runs / "run-new" / "images";
  // Six assets, each testing one rule. `img-001` is correct throughout; `img-002` comes from the
  // second listed page's host; `img-003` has a file URL; `img-004` comes from a host that neither
  // the seed nor a page names; `img-005` declares a wrong digest and width 31 for a 30-pixel
  // image; `img-006` points outside its run.
  acat_manifest(runs / "run-new",
                {{"schema_version", 2},
                 {"seed_url", "https://acme.test/"},
                 {"retrieved_at_epoch_ms", 2000},
                 {"pages",
                  {{{"id", "p001"}, {"url", "https://acme.test/about"}, {"source_role", "primary"}},
                   {{"id", "p002"}, {"url", "https://partner.test/news"}, {"source_role", "corroborating"}}}},
                 {"assets",
                  {{{"id", "img-001"}, {"url", "https://acme.test/cert.png"}, {"local_path", (img / "cert.png").string()},
                    {"source_page", "p001"}, {"alt", "ISO9001 certificate"}, {"asset_role", "brand"},
                    {"sha256", oxv::crypto::sha256_hex(cert)}, {"width", 50}, {"height", 40}, {"mime", "image/png"}},
                   {{"id", "img-002"}, {"url", "https://partner.test/p.png"}, {"local_path", (img / "partner.png").string()},
                    {"source_page", "https://partner.test/news"}, {"asset_role", "brand"}},
                   {{"id", "img-003"}, {"url", "file:///tmp/canvas.png"}, {"local_path", (img / "canvas.png").string()},
                    {"source_page", "p001"}},
                   {{"id", "img-004"}, {"url", "https://evil.test/o.png"}, {"local_path", (img / "other.png").string()},
                    {"source_page", "p001"}},
                   {{"id", "img-005"}, {"url", "https://acme.test/l.png"}, {"local_path", (img / "liar.png").string()},
                    {"source_page", "p001"}, {"sha256", std::string(64, '0')}, {"width", 31}},
                   {{"id", "img-006"}, {"url", "https://acme.test/x.png"}, {"local_path", (ws / "loose.png").string()},
                    {"source_page", "p001"}}}}});
  // Same seed as `run-new` but retrieved at 1000 instead of 2000, so the default build passes over
  // it and only a build with history reads it. It also covers schema 1 and a source page given
  // directly as a URL.
  acat_write(runs / "run-old" / "images" / "old.png", acat_png(30, 30, 10));
  acat_manifest(runs / "run-old", {{"schema_version", 1},
                                   {"seed_url", "https://acme.test/"},
                                   {"retrieved_at_epoch_ms", 1000},
                                   {"assets", {{{"local_path", (runs / "run-old" / "images" / "old.png").string()},
                                                {"source_page", "https://acme.test/"}}}}});
  // Schemas 1 and 2 are used by the readable runs, so 3 is the first number past them. The
  // manifest needs no assets, because it is refused before they would matter.
  acat_manifest(runs / "run-three", {{"schema_version", 3}, {"seed_url", "https://acme.test/"}});
  acat_manifest(runs / "run-ftp", {{"schema_version", 2}, {"seed_url", "ftp://acme.test/"}});
  acat_write(runs / "run-bad" / "research-manifest.json", "not json");
  // One byte over 8 MiB, that is 8,388,609 bytes. The content is only spaces, yet the expected
  // warning is about size and not about invalid JSON, so the size check has to come before
  // parsing.
  acat_write(runs / "run-big" / "research-manifest.json", std::string(8 * 1024 * 1024 + 1, ' '));

  // Shares its file name with `refs/harbour.png`, so a lookup has to use the full path to tell the
  // two apart.
  const fsys::path generated = home.home() / ".oxvantis" / "office" / "generated-images" / "ab" / "harbour.png";
  acat_write(generated, acat_png(96, 54, 11));
  // Both slides name the same file, but only the first has the status `generated`. The label
  // expected later is the first slide's title, so the failed entry must not supply it.
  acat_write(ws / "decks" / "deck.resolved.json",
             oxv::json::pretty({{"outline",
                                 {{{"title", "Harbour at dusk"},
                                   {"visual", {{"status", "generated"}, {"path", generated.string()},
                                               {"prompt", "a harbour at dusk"}, {"asset_id", "visual-1"}}}},
                                  {{"title", "Skipped"}, {"visual", {{"status", "failed"}, {"path", generated.string()}}}}}}}));

  // An earlier inspection called the logo a photo: it stays a protected logo.
  const std::vector<oxv::Json> inputs{oxv::Json{{"path", (refs / "Company-LOGO_final.png").string()}}};
  // `index` counts from 1, so 1 refers to `inputs[0]`, the logo. The returned value is the number
  // of inspections stored. This has to run before the build, which merges the stored subject into
  // the logo's record.
  ASSERT_EQ(*asset_library::persist_inspection_results(
                ws, inputs, oxv::Json::parse(R"([{"index":1,"asset_type":"photo","subject":"the company mark"}])")),
            1u);

  // The roots are a folder, a single file and a path that does not exist, so the build has to
  // accept all three. Default options leave history off, which keeps `run-old` out.
  const auto catalog = asset_library::build_catalog_with_options(
      ws, {refs, ws / "anim.gif", ws / "missing"}, asset_library::AssetCatalogOptions{});
  const auto& w = catalog.warnings;
  const auto* logo = acat_find(catalog, refs / "Company-LOGO_final.png");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->role, AssetRole::logo);
  EXPECT_TRUE(logo->protected_evidence);
  ASSERT_TRUE(logo->inspection);
  EXPECT_EQ(logo->inspection->subject, "the company mark");
  ASSERT_NE(acat_find(catalog, library / "brochure.png"), nullptr);

  const auto* certificate = acat_find(catalog, img / "cert.png");
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(certificate->source, AssetSource::official_website);
  // The manifest declares the role `brand`, while the alt text and the file name both speak of a
  // certificate. The certificate reading has to win, since the record must also count as protected
  // evidence.
  EXPECT_EQ(certificate->role, AssetRole::certificate);
  EXPECT_TRUE(certificate->protected_evidence);
  EXPECT_EQ(certificate->source_url, "https://acme.test/cert.png");
  // The manifest holds `p001` here, and the record must carry the URL of that page.
  EXPECT_EQ(certificate->source_page, "https://acme.test/about");
  EXPECT_EQ(certificate->source_asset_id, "img-001");
  EXPECT_EQ(certificate->label, "ISO9001 certificate");
  const auto* partner = acat_find(catalog, img / "partner.png");
  ASSERT_NE(partner, nullptr);
  // This asset also declares `brand`, but its page is `corroborating` and on another host than the
  // seed. The declared role is not taken over and the image stays a plain photo.
  EXPECT_EQ(partner->role, AssetRole::photo);
  EXPECT_EQ(acat_find(catalog, img / "canvas.png"), nullptr);
  EXPECT_EQ(acat_find(catalog, img / "other.png"), nullptr);
  // Absent because of its age, not because of a fault in the run: the build with history below
  // does find it.
  EXPECT_EQ(acat_find(catalog, runs / "run-old" / "images" / "old.png"), nullptr);
  // False metadata costs the asset its metadata, not its place in the catalog. Refusal is kept for
  // a wrong origin or location.
  EXPECT_NE(acat_find(catalog, img / "liar.png"), nullptr);
  EXPECT_TRUE(acat_has(w, "research asset source origin rejected: file:///tmp/canvas.png"));
  EXPECT_TRUE(acat_has(w, "research asset source origin rejected: https://evil.test/o.png"));
  EXPECT_TRUE(acat_has(w, "research asset outside workspace/direct run ignored: " + (ws / "loose.png").string()));
  // The digest and the dimensions are reported separately, so this one image yields two warnings.
  EXPECT_TRUE(acat_has(w, "research asset hash mismatch ignored manifest metadata: " + (img / "liar.png").string()));
  EXPECT_TRUE(acat_has(
      w, "research asset dimensions or MIME mismatch ignored manifest metadata: " + (img / "liar.png").string()));
  // The number found in the manifest ends the message, after the path.
  EXPECT_TRUE(acat_has(w, "research manifest schema unsupported " +
                              (runs / "run-three" / "research-manifest.json").string() + ": 3"));
  EXPECT_TRUE(acat_has(w, "asset index size rejected: " + (runs / "run-big" / "research-manifest.json").string()));
  // Only the beginning is compared, because the text after the path describes the parse error and
  // its wording is not fixed here.
  EXPECT_TRUE(std::any_of(w.begin(), w.end(), [&](const std::string& t) {
    return t.starts_with("invalid research manifest " + (runs / "run-bad" / "research-manifest.json").string() + ": ");
  }));

  const auto* visual = acat_find(catalog, generated);
  ASSERT_NE(visual, nullptr) << "generated images under HOME are read while OXVANTIS_HOME points elsewhere";
  EXPECT_EQ(visual->source, AssetSource::generated);
  EXPECT_EQ(visual->role, AssetRole::concept_visual);
  EXPECT_EQ(visual->label, "Harbour at dusk");
  EXPECT_EQ(visual->source_asset_id, "visual-1");
  ASSERT_TRUE(visual->inspection);
  EXPECT_EQ(visual->inspection->prompt_seed, "a harbour at dusk");
  // The id given by the sidecar, not one made by the catalog, has to reach the JSON form of the
  // visual.
  EXPECT_EQ(asset_library::visual_json(*visual)["asset_id"], "visual-1");

  // Final order: user (protected first), then website, then generated.
  ASSERT_GE(catalog.assets.size(), 6u);
  EXPECT_EQ(catalog.assets[0].path, logo->path);
  // Starts at 1 because each record is compared with the one before it. Equal priorities are
  // allowed, so several records of one source may follow each other, but a higher priority must
  // never come after a lower one.
  for (std::size_t i = 1; i < catalog.assets.size(); ++i)
    EXPECT_GE(asset_library::source_priority(catalog.assets[i - 1].source),
              asset_library::source_priority(catalog.assets[i].source));
  EXPECT_EQ(catalog.assets.back().source, AssetSource::generated);
  std::vector<std::string> sorted = w;
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());

  // Selection runs on the finished catalog, and the logo has to rank first although the stored
  // inspection called it a photo.
  const auto chosen = asset_library::select(catalog, {.intent = "company logo for the cover"});
  ASSERT_FALSE(chosen.empty());
  EXPECT_EQ(chosen[0].path, logo->path);

  // With history, the older run is read as well; an origin scope naming another site reads no run.
  const auto history = asset_library::build_catalog_with_options(ws, {}, {.include_history = true});
  // The read roots are empty this time: the workspace's research runs are read without being named
  // as roots.
  EXPECT_NE(acat_find(history, runs / "run-old" / "images" / "old.png"), nullptr);
  EXPECT_TRUE(acat_has(history.warnings,
                       "research manifest seed URL rejected: " + (runs / "run-ftp" / "research-manifest.json").string()));
  const auto scoped = asset_library::build_catalog_with_options(ws, {}, {.origin_scope = {"https://other.test/x", "mailto:a"}});
  EXPECT_EQ(acat_find(scoped, img / "cert.png"), nullptr);
  // The prefix covers asset warnings only. A run outside the scope must not have its assets
  // examined, so the bad origins and the false digest seen above go unreported, while warnings
  // about manifests stay possible.
  EXPECT_FALSE(std::any_of(scoped.warnings.begin(), scoped.warnings.end(),
                           [](const std::string& t) { return t.starts_with("research asset"); }));
  // The workspace only ever gains its inspection index.
  EXPECT_TRUE(fsys::exists(asset_library::inspection_index_path(ws)));
}

TEST(AssetCatalog, LinksAndEntryBudget) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_ASSET_LIBRARY", "");
  const fsys::path ws = *oxv::fs::canonical(home.root()) / "ws";
  // The folder lies outside the workspace and serves both links: the file is the target of the
  // sidecar link, the folder that of the run link.
  acat_write(home.root() / "out" / "x.resolved.json", "{}");
  // No file has been written into the workspace yet, and creating a symlink does not create its
  // parent folder.
  fsys::create_directories(ws);
  fsys::create_symlink(home.root() / "out" / "x.resolved.json", ws / "link.resolved.json");
  fsys::create_directories(ws / ".oxvantis" / "research");
  fsys::create_directory_symlink(home.root() / "out", ws / ".oxvantis" / "research" / "linked-run");
  const fsys::path many = ws / "many";
  fsys::create_directories(many);
  // One more than 20,000 empty files. They are not images, yet they have to use up the scan's
  // entry budget, so entries count whatever their type.
  for (int i = 0; i < 20'001; ++i) std::ofstream(many / ("f" + std::to_string(i) + ".txt")) << "";
  const auto catalog = asset_library::build_catalog_with_options(ws, {many}, {});
  // The scan stops at the entry budget, unless a slow machine (sanitizers, a loaded core) reaches the
  // time budget first; either way it stops with its warning.
  const bool out_of_time = acat_has(catalog.warnings, "asset scan time budget exhausted");
  EXPECT_TRUE(out_of_time || acat_has(catalog.warnings, "asset scan entry budget exhausted"));
  // The link may go unreported in this build, because the scan can run out of entries or time
  // before reaching it. Each of the three outcomes is therefore accepted.
  EXPECT_TRUE(acat_has(catalog.warnings, "asset scan symlink ignored: " + (ws / "link.resolved.json").string()) ||
              acat_has(catalog.warnings, "asset scan entry budget exhausted") || out_of_time);
  // Without `many` as a read root, both link warnings are required, with no budget warning
  // accepted in their place.
  const auto fresh = asset_library::build_catalog_with_options(ws, {}, {});
  EXPECT_TRUE(acat_has(fresh.warnings, "asset scan symlink ignored: " + (ws / "link.resolved.json").string()));
  EXPECT_TRUE(acat_has(fresh.warnings,
                       "research run symlink ignored: " + (ws / ".oxvantis" / "research" / "linked-run").string()));
}

TEST(AssetCatalog, FileRootsAndLinkedIndexStayInside) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_ASSET_LIBRARY", "");
  const fsys::path ws = *oxv::fs::canonical(home.root()) / "ws";
  acat_write(ws / "cover.png", acat_png(12, 12, 21));
  acat_write(ws / "anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  // Three roots give one asset: the PNG file is listed itself, while the GIF and the missing path
  // are dropped without a warning.
  const auto catalog = asset_library::build_catalog_with_options(ws, {ws / "cover.png", ws / "anim.gif", ws / "nope"}, {});
  // Stops the test on any other count, since the next line reads the first element.
  ASSERT_EQ(catalog.assets.size(), 1u);
  EXPECT_EQ(catalog.assets[0].path, (ws / "cover.png").string());
  EXPECT_TRUE(catalog.warnings.empty());

  // The index planted as a link to a file outside: neither read nor written through, and named.
  const fsys::path outside = home.root() / "outside.json";
  // A valid, empty index. Reading it through the link would succeed, so the failure expected below
  // can only come from refusing the link.
  const std::string kept = R"({"schema_version":1,"updated_at_epoch_ms":0,"assets":{}})";
  acat_write(outside, kept);
  const fsys::path index = asset_library::inspection_index_path(ws);
  fsys::create_directories(index.parent_path());
  fsys::create_symlink(outside, index);
  const std::vector<oxv::Json> inputs{oxv::Json{{"path", (ws / "cover.png").string()}}};
  // The link is met while the existing index is read, before anything is stored, which is why the
  // error speaks of reading although the call is meant to write.
  auto persisted = asset_library::persist_inspection_results(ws, inputs, oxv::Json::parse(R"([{"index":1}])"));
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error(), "asset inspection read: symlink ignored: " + index.string());
  EXPECT_EQ(*oxv::fs::read_file(outside), kept);
  // `symlink_status` looks at the link itself, where `status` would follow it to the target. The
  // link must still be there, not replaced by a regular file.
  EXPECT_TRUE(fsys::is_symlink(fsys::symlink_status(index)));
  // For a build the same refusal is only a warning with the same text: the catalog is still
  // returned, without stored inspections.
  EXPECT_TRUE(acat_has(asset_library::build_catalog_with_options(ws, {}, {}).warnings,
                       "asset inspection read: symlink ignored: " + index.string()));
}
