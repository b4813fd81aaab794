// Asset records: role and source tables, the role inference and tokens, the scan budget, the walk for
// image files, the build of one record from a real image file, the catalog's de-duplication and look-ups,
// and the visual JSON.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "asset_library/asset_records.h"
#include "common/fs.h"
#include "support/image_files.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using asset_library::AssetRole;
using asset_library::AssetSource;

// Replaces a file that already exists, which the probe cache check relies on when it writes a
// second logo under the same name.
void arec_write(const fsys::path& path, const std::string& bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Makes a PNG of three-channel noise. The seed lets a caller ask for other pixels, so a rewritten
// file can differ in content and not just in size.
std::string arec_png(int w, int h, int seed = 1) {
  return oxv::testing::png_of(oxv::testing::noise_pixels(w, h, 3, static_cast<std::uint32_t>(seed)), w, h, 3);
}

}  // namespace

// Every role is checked in both directions, from role to name and back, so a name that is written
// can be read again.
TEST(AssetRecords, RoleTablesAndParsers) {
  struct Row {
    AssetRole role;
    std::string_view name, type;
    bool protected_role;
  };
  // The type is coarser than the role: certificate and evidence share "evidence", and unknown is
  // shown as "photo". A type therefore cannot be turned back into its role.
  const Row rows[] = {{AssetRole::logo, "logo", "logo", true},
                      {AssetRole::certificate, "certificate", "evidence", true},
                      {AssetRole::screenshot, "screenshot", "screenshot", true},
                      {AssetRole::product_render, "product-render", "product-render", false},
                      {AssetRole::photo, "photo", "photo", false},
                      {AssetRole::evidence, "evidence", "evidence", true},
                      {AssetRole::diagram, "diagram", "diagram", true},
                      {AssetRole::concept_visual, "concept-visual", "concept-visual", false},
                      {AssetRole::unknown, "unknown", "photo", false}};
  for (const auto& row : rows) {
    EXPECT_EQ(asset_library::role_name(row.role), row.name);
    EXPECT_EQ(asset_library::asset_type(row.role), row.type) << row.name;
    EXPECT_EQ(asset_library::is_protected(row.role), row.protected_role) << row.name;
    EXPECT_EQ(asset_library::parse_role(row.name), row.role);
  }
  // Words are trimmed, matched without regard to case, and may be synonyms. An unfamiliar word
  // such as "banner" gives no value, which is different from the role unknown, itself a valid
  // name.
  const std::pair<std::string_view, std::optional<AssetRole>> words[] = {
      {"  GENERATED ", AssetRole::concept_visual}, {"banner", std::nullopt}, {"credential", AssetRole::certificate},
      {"UI", AssetRole::screenshot},               {"render", AssetRole::product_render}, {"Logo", AssetRole::logo}};
  for (const auto& [word, role] : words) EXPECT_EQ(asset_library::parse_role(word), role) << word;
  EXPECT_EQ(asset_library::parse_role(std::nullopt), std::nullopt);
  // Sources follow the same rules: "Upload" and "local" both mean user, and a word outside the
  // table gives no value.
  const std::pair<std::string_view, std::optional<AssetSource>> sources[] = {
      {"Upload", AssetSource::user},          {"local", AssetSource::user},
      {" website", AssetSource::official_website}, {"gpt-image", AssetSource::generated},
      {"camera", std::nullopt}};
  for (const auto& [word, source] : sources) EXPECT_EQ(asset_library::parse_source(word), source) << word;
  // A higher number wins. The catalog test below depends on this order when a user record and a
  // generated one share a path.
  EXPECT_EQ(asset_library::source_priority(AssetSource::user), 300);
  EXPECT_EQ(asset_library::source_priority(AssetSource::generated), 100);
}

TEST(AssetRecords, InferRoleAndTokens) {
  // The second argument of infer_role is the fallback: "beach" holds no hint and comes back as
  // photo. Chinese phrases are recognised as well as English words.
  const std::pair<std::string_view, AssetRole> cases[] = {
      {"Company-LOGO_final", AssetRole::logo},   {"ISO9001 cert", AssetRole::certificate},
      {"产品渲染图", AssetRole::product_render}, {"admin dashboard", AssetRole::screenshot},
      {"system architecture", AssetRole::diagram}, {"检测报告", AssetRole::evidence},
      {"beach", AssetRole::photo}};
  for (const auto& [text, role] : cases) EXPECT_EQ(asset_library::infer_role(text, AssetRole::photo), role) << text;
  // Text is lower-cased and split at hyphen, underscore, dot and space. The lone "a" is dropped,
  // and so is the second "company"; the rest stay in order of first appearance.
  EXPECT_EQ(asset_library::tokens("Company-LOGO_final.png a company"),
            (std::vector<std::string>{"company", "logo", "final", "png"}));
  // Full-width punctuation separates words just as ASCII punctuation does.
  EXPECT_EQ(asset_library::tokens("产品，方案：平台"), (std::vector<std::string>{"产品", "方案", "平台"}));
}

// Each limit returns its own text, and no value means the charge was accepted. Separate budgets
// are used so that one exhausted limit does not hide another.
TEST(AssetRecords, ScanBudgetLimitsAndTexts) {
  asset_library::ScanBudget budget;
  // The 20,000th entry is still allowed and the next one fails. ASSERT ends the test at the first
  // early refusal instead of reporting thousands.
  for (int i = 0; i < 20'000; ++i) ASSERT_EQ(budget.tick(), std::nullopt);
  EXPECT_EQ(budget.tick(), "asset scan entry budget exhausted");
  asset_library::ScanBudget pixels;
  // 100 million pixels in one image, or a side of 0, is refused for its dimensions and not
  // charged. The ten images of 50 million that follow therefore all fit, 500 million in total; had
  // the refused image counted, the ninth would have failed.
  EXPECT_EQ(pixels.charge_pixels(10'000, 10'000), "asset pixel dimensions rejected");
  EXPECT_EQ(pixels.charge_pixels(0, 10), "asset pixel dimensions rejected");
  for (int i = 0; i < 10; ++i) ASSERT_EQ(pixels.charge_pixels(10'000, 5'000), std::nullopt);
  // The total now stands exactly at the limit, so even one more pixel is too many.
  EXPECT_EQ(pixels.charge_pixels(1, 1), "asset scan pixel budget exhausted");
  // One byte more than 256 MiB (268,435,456). The byte count is kept apart from the pixels, so
  // this budget reports bytes although its pixels are already used up.
  EXPECT_EQ(pixels.charge_bytes(268'435'457), "asset scan byte budget exhausted");
  asset_library::ScanBudget late;
  // Moves the budget's clock by 3.1 seconds so the time limit can be tested without waiting. The
  // very first tick then fails, long before the entry limit.
  late.age_by(std::chrono::milliseconds(3100));
  EXPECT_EQ(late.tick(), "asset scan time budget exhausted");
}

// Covers PNG, JPEG and WebP with real encoded files, since the type and size come from the
// content. One budget is shared by all builds, and these small images stay far below its limits.
TEST(AssetRecords, BuildRecordClassifiesRealImages) {
  oxv::testing::TempHome home;
  const fsys::path dir = home.root() / "imgs";
  arec_write(dir / "Company-LOGO_final.png", arec_png(40, 20));
  arec_write(dir / "team photo.jpg", oxv::testing::jpeg_of(oxv::testing::pattern_pixels(30, 30, 3), 30, 30));
  // The WebP file is converted from the JPEG. An empty result is required before hall.webp is
  // used.
  ASSERT_EQ(oxv::testing::run_convert({(dir / "team photo.jpg").string(), (dir / "hall.webp").string()}), "");
  asset_library::ScanBudget budget;
  // Without a given role, the file name decides: "LOGO" makes it a logo, which brings protection,
  // preserve and contain with it.
  auto logo = asset_library::build_record(dir / "Company-LOGO_final.png", AssetSource::user, std::nullopt, budget);
  ASSERT_TRUE(logo.record) << logo.message;
  EXPECT_EQ(logo.record->role, AssetRole::logo);
  EXPECT_TRUE(logo.record->protected_evidence);
  EXPECT_EQ(logo.record->treatment, asset_library::AssetTreatment::preserve);
  EXPECT_EQ(logo.record->fit, asset_library::AssetFit::contain);
  // The extension is removed before the name is split, so there is no "png" tag here, unlike when
  // tokens is given the full file name.
  EXPECT_EQ(logo.record->tags, (std::vector<std::string>{"company", "logo", "final"}));
  EXPECT_EQ(logo.record->width, 40u);
  EXPECT_EQ(logo.record->mime, "image/png");
  // The id is the source's prefix plus the first 16 characters of the content hash. Equal files
  // from the same source thus share an id, wherever they lie.
  EXPECT_EQ(logo.record->id, "user-" + logo.record->sha256.substr(0, 16));
  EXPECT_EQ(logo.record->label, "Company-LOGO_final");

  // An unprotected photo gets the opposite handling, crop and cover, and a generated source
  // changes the id prefix to "gen-".
  auto photo = asset_library::build_record(dir / "team photo.jpg", AssetSource::generated, std::nullopt, budget);
  ASSERT_TRUE(photo.record) << photo.message;
  EXPECT_EQ(photo.record->mime, "image/jpeg");
  EXPECT_EQ(photo.record->role, AssetRole::photo);
  EXPECT_EQ(photo.record->treatment, asset_library::AssetTreatment::crop);
  EXPECT_EQ(photo.record->fit, asset_library::AssetFit::cover);
  EXPECT_TRUE(photo.record->id.starts_with("gen-"));
  auto webp = asset_library::build_record(dir / "hall.webp", AssetSource::official_website, AssetRole::unknown, budget);
  ASSERT_TRUE(webp.record) << webp.message;
  EXPECT_EQ(webp.record->mime, "image/webp");
  // With the role given as unknown the image is preserved, yet it does not count as protected. So
  // preserve alone does not mean that a record is protected evidence.
  EXPECT_EQ(webp.record->treatment, asset_library::AssetTreatment::preserve);
  EXPECT_FALSE(webp.record->protected_evidence);

  // A second build of an unchanged file reuses the probe; a changed file is read again.
  const auto cached = asset_library::probe_cache_size();
  auto again = asset_library::build_record(dir / "Company-LOGO_final.png", AssetSource::user, std::nullopt, budget);
  // An unchanged cache size means the second build added no entry of its own.
  EXPECT_EQ(asset_library::probe_cache_size(), cached);
  EXPECT_EQ(again.record->sha256, logo.record->sha256);
  // Same path, new content: 41 pixels wide instead of 40. Getting the old width back would mean
  // the cache looked at the path alone.
  arec_write(dir / "Company-LOGO_final.png", arec_png(41, 20, 2));
  auto changed = asset_library::build_record(dir / "Company-LOGO_final.png", AssetSource::user, std::nullopt, budget);
  EXPECT_EQ(changed.record->width, 41u);
}

// Each file breaks one rule, and the exact message shows which check stopped it. Most messages
// carry the canonical path, so callers can tell which file was refused.
TEST(AssetRecords, BuildRecordRejections) {
  oxv::testing::TempHome home;
  const fsys::path dir = home.root() / "bad";
  arec_write(dir / "wide.png", oxv::testing::png_claiming(16385, 10));
  // 10,000 a side passes the check on single sides but makes 100 million pixels. That refusal
  // comes from the scan budget, which knows no file, so its message has no path.
  arec_write(dir / "huge.png", oxv::testing::png_claiming(10'000, 10'000));
  {
    // A JPEG whose frame header claims 16,385 pixels a side.
    std::string jpeg = oxv::testing::jpeg_of(oxv::testing::pattern_pixels(8, 8, 3), 8, 8);
    // FF C0 marks a baseline frame header. After it come two bytes of length, one of precision,
    // two of height and two of width, which puts the width at offsets 7 and 8.
    const auto sof = jpeg.find("\xff\xc0");
    // Without this check a missing marker would leave npos, and the writes below would land at a
    // wrong position.
    ASSERT_NE(sof, std::string::npos);
    // Sizes are stored high byte first: 0x40 then 0x01 is 0x4001, or 16,385. The compressed data
    // still belongs to an 8x8 image, so the claim has to be refused from the header.
    jpeg[sof + 7] = '\x40';
    jpeg[sof + 8] = '\x01';
    arec_write(dir / "wide.jpg", jpeg);
  }
  arec_write(dir / "empty.png", "");
  // 21 MiB of text is turned down for its size, while the short text.png is turned down for its
  // format. The size is therefore checked before the content is examined.
  arec_write(dir / "big.png", std::string(21 * 1024 * 1024, 'x'));
  // The content decides, not the extension: this is recognised as a GIF and refused as a format,
  // whereas text.png is not recognised at all.
  arec_write(dir / "anim.png", "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  arec_write(dir / "text.png", "not an image at all");
  // The first 60 bytes still hold the complete PNG header, so type and dimensions can be read. The
  // failure comes only when the pixels are decoded.
  arec_write(dir / "broken.png", arec_png(20, 20).substr(0, 60));
  // Opening a FIFO for reading normally blocks until a writer appears. A build that simply opened
  // it would hang the test instead of reporting a rejected size.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  const auto key = [&](const char* name) { return oxv::fs::canonical(dir / name)->string(); };
  const std::pair<const char*, std::string> cases[] = {
      {"wide.png", "asset dimensions rejected: " + key("wide.png")},
      {"huge.png", "asset pixel dimensions rejected"},
      {"wide.jpg", "asset dimensions rejected: " + key("wide.jpg")},
      {"empty.png", "asset size rejected: " + key("empty.png")},
      {"big.png", "asset size rejected: " + key("big.png")},
      {"anim.png", "asset format rejected: " + key("anim.png")},
      {"text.png", "asset format " + key("text.png") + ": The image format could not be determined"},
      {"pipe.png", "asset size rejected: " + key("pipe.png")},
  };
  for (const auto& [name, message] : cases) {
    // A fresh budget for each case keeps the charges of one file from changing the outcome of the
    // next.
    asset_library::ScanBudget budget;
    auto built = asset_library::build_record(dir / name, AssetSource::user, std::nullopt, budget);
    EXPECT_FALSE(built.record) << name;
    EXPECT_EQ(built.message, message) << name;
  }
  asset_library::ScanBudget budget;
  auto broken = asset_library::build_record(dir / "broken.png", AssetSource::user, std::nullopt, budget);
  // The decoder's own wording follows the prefix, so only the start is compared.
  EXPECT_TRUE(broken.message.starts_with("asset decode " + key("broken.png") + ": ")) << broken.message;
  auto missing = asset_library::build_record(dir / "none.png", AssetSource::user, std::nullopt, budget);
  // A file that does not exist has no canonical path, so this message quotes the path as the
  // caller gave it.
  EXPECT_TRUE(missing.message.starts_with("asset inaccessible " + (dir / "none.png").string() + ": ")) << missing.message;
}

// The walk picks files by extension without regard to case. a.JPG really holds PNG data and is
// still listed; judging the content is left to build_record.
TEST(AssetRecords, WalkImagesRefusesLinksAndSkipsFolders) {
  oxv::testing::TempHome home;
  const fsys::path root = home.root() / "root";
  const std::string png = arec_png(4, 4);
  arec_write(root / "b.png", png);
  arec_write(root / "a.JPG", png);
  arec_write(root / "notes.txt", "x");
  arec_write(root / "node_modules" / "x.png", png);
  arec_write(root / ".git" / "x.png", png);
  arec_write(root / "target" / "x.png", png);
  // Depth is counted from 0 at the root. An image five folders down is found, one in the sixth is
  // not, and neither that folder nor the skipped ones leave a warning.
  arec_write(root / "a" / "b" / "c" / "d" / "e" / "deep5.png", png);
  arec_write(root / "a" / "b" / "c" / "d" / "e" / "f" / "deep6.png", png);
  arec_write(home.root() / "outside" / "o.png", png);
  // The link points to a valid image outside the root. Following it would let the walk leave the
  // folder it was given, so it is ignored with a warning.
  fsys::create_symlink(home.root() / "outside" / "o.png", root / "link.png");
  // Results are built on the root passed in. Using the canonical form keeps the expected paths
  // equal even if the temporary folder is itself reached through a link.
  const fsys::path canonical_root = *oxv::fs::canonical(root);
  asset_library::ScanBudget budget;
  std::vector<fsys::path> files;
  std::vector<std::string> warnings;
  asset_library::walk_images(canonical_root, canonical_root, 0, 500, budget, files, warnings);
  // Order matters here: entries are visited by name, so everything under "a" comes before "a.JPG",
  // and "b.png" is last.
  EXPECT_EQ(files, (std::vector<fsys::path>{canonical_root / "a" / "b" / "c" / "d" / "e" / "deep5.png",
                                            canonical_root / "a.JPG", canonical_root / "b.png"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{"asset symlink ignored: " + (canonical_root / "link.png").string()}));
  // The walk appends to the list, so it is emptied before the run with a limit of 1, which must
  // stop after the first image.
  files.clear();
  asset_library::walk_images(canonical_root, canonical_root, 0, 1, budget, files, warnings);
  EXPECT_EQ(files.size(), 1u);
}

// The two files have identical bytes but different paths, which separates what the catalog treats
// as a duplicate (the path) from what the id expresses (source and content).
TEST(AssetRecords, CatalogDeduplicatesAndFindsRecords) {
  oxv::testing::TempHome home;
  const std::string png = arec_png(8, 8);
  arec_write(home.root() / "one" / "x.png", png);
  arec_write(home.root() / "two" / "x.png", png);
  asset_library::ScanBudget budget;
  asset_library::AssetCatalog catalog;
  auto generated = asset_library::build_record(home.root() / "one" / "x.png", AssetSource::generated, std::nullopt, budget);
  generated.record->source_asset_id = "visual-7";
  catalog.add_record(*generated.record);
  auto user_one = asset_library::build_record(home.root() / "one" / "x.png", AssetSource::user, std::nullopt, budget);
  // Same path as the generated record already there. The user source ranks 300 against 100, so it
  // takes that record's place instead of adding a second one.
  catalog.add_record(*user_one.record);
  catalog.add_record(*generated.record);  // lower priority: dropped
  ASSERT_EQ(catalog.assets.size(), 1u);
  EXPECT_EQ(catalog.assets[0].source, AssetSource::user);
  auto user_two = asset_library::build_record(home.root() / "two" / "x.png", AssetSource::user, std::nullopt, budget);
  // Same content and source, but another path, so the record is added.
  catalog.add_record(*user_two.record);
  ASSERT_EQ(catalog.assets.size(), 2u);
  // Both user records share one id because their hashes are equal, so a look-up must be able to
  // return several. Spaces around the identifier are ignored, and a blank one matches nothing.
  EXPECT_EQ(catalog.find_by_identifier(" " + user_one.record->id + " ").size(), 2u);
  EXPECT_TRUE(catalog.find_by_identifier("  ").empty());
  // The path is resolved before comparing, so the detour through ".." still matches. The result
  // points into the catalog's own list and may dangle once more records are added.
  EXPECT_EQ(catalog.find_by_path(home.root() / "two" / ".." / "two" / "x.png"), &catalog.assets[1]);
  EXPECT_EQ(catalog.find_by_path(home.root() / "three.png"), nullptr);
  EXPECT_TRUE(asset_library::asset_for_path((home.root() / "one" / "x.png").string(), catalog));
  // Every copy gets its own path, so none is dropped as a duplicate. With two records present, 498
  // copies fit and the other 102 are ignored at the cap of 500.
  for (int i = 0; i < 600; ++i) {
    auto copy = *user_two.record;
    copy.path = "/nowhere/" + std::to_string(i) + ".png";
    catalog.add_record(copy);
  }
  EXPECT_EQ(catalog.assets.size(), 500u);
  catalog.warn("w");
  // Repeating the same warning must not lengthen the list.
  catalog.warn("w");
  EXPECT_EQ(catalog.warnings.size(), 1u);
}

TEST(AssetRecords, VisualJsonKeyOrder) {
  asset_library::AssetRecord record;
  record.id = "web-0123456789abcdef";
  record.path = "/w/a.png";
  record.role = AssetRole::certificate;
  record.treatment = asset_library::AssetTreatment::crop;
  record.fit = asset_library::AssetFit::cover;
  record.source_url = "https://example.com/a.png";
  // Comparing the whole compact text fixes the key order, not only the values. The certificate
  // appears as "evidence", and with no source_asset_id the library id fills both id fields.
  EXPECT_EQ(oxv::json::compact(asset_library::visual_json(record)),
            R"({"asset_id":"web-0123456789abcdef","library_asset_id":"web-0123456789abcdef","asset_type":"evidence",)"
            R"("asset_treatment":"crop","fit":"cover","focal_point":"center","protected_evidence":false,)"
            R"("source":"local","path":"/w/a.png","source_url":"https://example.com/a.png"})");
  // With regenerate the file is only a model for a new image: its path moves to reference_path,
  // "path" disappears and the source reads "generated".
  record.treatment = asset_library::AssetTreatment::regenerate;
  record.source_asset_id = "img-3";
  // Members are set by position, so reordering the struct would change this test's meaning. The
  // fourth one supplies the prompt checked below.
  record.inspection = asset_library::AssetInspection{"s", {}, std::nullopt, "a harbour at dusk", ""};
  const auto json = asset_library::visual_json(record);
  // Once a source_asset_id is set, it takes the place of the library id as asset_id.
  EXPECT_EQ(json["asset_id"], "img-3");
  EXPECT_EQ(json["source"], "generated");
  EXPECT_EQ(json["reference_path"], "/w/a.png");
  EXPECT_EQ(json["prompt"], "a harbour at dusk");
  EXPECT_FALSE(json.contains("path"));
  // This record's label was never filled in, and the full record JSON then has no label key at
  // all.
  EXPECT_EQ(oxv::json::compact(asset_library::record_to_json(record)).find("\"label\""), std::string::npos);
}
