/*
 * These tests drive compare_pages and load_page_image through real files in a temporary home and
 * check both the returned values and what is left on disk. Small helpers build RGBA pixels in
 * memory and write them as PNGs, whose paths are then handed to the comparison. The cases run from
 * refused arguments, through file limits and the per-pixel rule, to a full run over several pages.
 * A comparison needs an output folder that does not exist yet inside a parent that does, so tests
 * that compare more than once must pick their paths with care.
 */
#include "deck_render/visual_diff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>

#include "common/crypto.h"
#include "common/fs.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
using deck_render::RgbaImage;
using deck_render::visual_diff::compare_pages;
using oxv::Json;

using VdRgba = std::array<uint8_t, 4>;

RgbaImage vd_filled(uint32_t w, uint32_t h, VdRgba colour) {
  RgbaImage image{w, h, {}};
  for (uint32_t i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
  return image;
}

// Pixels lie row by row, four bytes each, so (10, 5) in a 40-wide image starts at byte (5 * 40 +
// 10) * 4 = 840. Nothing checks the bounds: x and y must lie inside the image.
void vd_paint(RgbaImage& image, uint32_t x, uint32_t y, VdRgba colour) {
  std::copy(colour.begin(), colour.end(), image.pixels.begin() + (std::size_t(y) * image.width + x) * 4);
}

// Returns the path so that a page can be written and named in one expression. A failed write is
// recorded without stopping the test, so later failures may stem from it.
stdfs::path vd_png(const stdfs::path& path, const RgbaImage& image) {
  EXPECT_TRUE(deck_render::write_png(path, image));
  return path;
}

// The signature and an IHDR chunk claiming this size (8-bit RGB); nothing to decode behind it.
std::string vd_png_header(uint32_t w, uint32_t h) {
  // The explicit length keeps the zero bytes, which would otherwise end the string early: 8 for
  // the signature, 4 for the chunk length and 4 for the chunk name.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG stores width, then height, each with the highest byte first: 6666667 becomes 00 65 B9 AB.
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char((v >> shift) & 0xff));
  // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace at zero. With the 8
  // size bytes this makes the 13 (0x0d) announced above.
  bytes.append(std::string("\x08\x02\0\0\0", 5));
  bytes.append(4, '\0');  // CRC
  return bytes;
}

// The temporary stream closes at the end of the statement, so the bytes are written out before a
// test reads the file. Binary mode keeps them unaltered.
void vd_write_bytes(const stdfs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(VisualDiff, RefusesBadInputBeforeTouchingAnyFile) {
  oxv::testing::TempHome home;
  const auto a = vd_png(home.root() / "a.png", vd_filled(4, 4, {255, 255, 255, 255}));
  const auto b = vd_png(home.root() / "b.png", vd_filled(4, 4, {255, 255, 255, 255}));
  // NaN compares false with everything, so a range check that only looks for values below 0 or
  // above 1 would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Map = std::optional<std::vector<uint64_t>>;
  // Map entries are baseline page numbers counted from 1, one for each current page. With two
  // baseline pages, 0 and 3 are both refused. The "no baseline" case also has a map that is too
  // short, which pins the missing-pages error as the one that wins.
  struct Case {
    const char* name;
    std::vector<stdfs::path> current, baseline;
    Map map;
    double threshold;
    std::string error;
  } cases[] = {
      {"nan", {a}, {b}, {}, nan, "visual_diff_threshold_out_of_range"},
      {"negative", {a}, {b}, {}, -0.1, "visual_diff_threshold_out_of_range"},
      {"above one", {a}, {b}, {}, 1.0000001, "visual_diff_threshold_out_of_range"},
      {"no current", {}, {b}, {}, 0.1, "visual_diff_missing_pages"},
      {"no baseline", {a}, {}, Map{std::vector<uint64_t>{}}, 0.1, "visual_diff_missing_pages"},
      {"three on two", {a, a, a}, {b, b}, {}, 0.1, "visual_diff_page_count_mismatch: 请明确提供逐页映射"},
      {"map beyond baseline", {a}, {b, b}, Map{{3}}, 0.1, "visual_diff_invalid_page_mapping"},
      {"map of zero", {a}, {b, b}, Map{{0}}, 0.1, "visual_diff_invalid_page_mapping"},
      {"map too short", {a, a}, {b, b}, Map{{1}}, 0.1, "visual_diff_invalid_page_mapping"},
  };
  for (const auto& c : cases) {
    const stdfs::path out = home.root() / "out";
    auto result = compare_pages(c.current, c.baseline, c.map, c.threshold, out, 16);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // The cases share one output path, so a folder left behind by any of them would show here.
    EXPECT_FALSE(stdfs::exists(out)) << c.name;
  }

  // Threshold 1.0 is in range; the second call finds the folder made by the first.
  const stdfs::path out = home.root() / "out";
  auto first = compare_pages({a}, {b}, {}, 1.0, out, 16);
  ASSERT_TRUE(first) << first.error();
  auto second = compare_pages({a}, {b}, {}, 1.0, out, 16);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "visual_diff_output_exists_or_unwritable: File exists");
  // Missing parents are not created.
  auto deep = compare_pages({a}, {b}, {}, 0.5, home.root() / "none" / "out", 16);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("visual_diff_output_exists_or_unwritable: ")) << deep.error();
}

// An output folder whose parent cannot be opened is refused only once the arguments pass.
TEST(VisualDiff, ArgumentErrorsComeBeforeAnUnopenableParent) {
  oxv::testing::TempHome home;
  const auto a = vd_png(home.root() / "a.png", vd_filled(4, 4, {255, 255, 255, 255}));
  using Map = std::optional<std::vector<uint64_t>>;
  // The first four cases combine a bad argument with the bad parent and must report the argument.
  // Only the last has valid arguments and gets as far as the folder.
  struct Case { std::vector<stdfs::path> current, baseline; Map map; double threshold; std::string error; } cases[] = {
      {{a}, {a}, {}, 2.0, "visual_diff_threshold_out_of_range"},
      {{}, {a}, {}, 0.1, "visual_diff_missing_pages"},
      {{a, a}, {a}, {}, 0.1, "visual_diff_page_count_mismatch: 请明确提供逐页映射"},
      {{a}, {a}, Map{{2}}, 0.1, "visual_diff_invalid_page_mapping"},
      {{a}, {a}, {}, 0.1, "visual_diff_output_exists_or_unwritable: "},
  };
  const stdfs::path out = home.root() / "none" / "out";
  for (const auto& c : cases) {
    auto result = compare_pages(c.current, c.baseline, c.map, c.threshold, out, 16);
    ASSERT_FALSE(result) << c.error;
    // An expected text ending in ": " is a prefix, because the system's own reason follows it. The
    // other texts must match in full.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
  }
  EXPECT_FALSE(stdfs::exists(home.root() / "none"));
}

TEST(VisualDiff, PageFilesAreBoundedBeforeDecoding) {
  oxv::testing::TempHome home;
  const stdfs::path dir = home.root();
  // A real page padded with bytes after its end: 32 MiB exactly is read, one byte more is not.
  std::string page = oxv::fs::read_file(vd_png(dir / "p.png", vd_filled(8, 8, {10, 20, 30, 255}))).value();
  page.resize(deck_render::visual_diff::kMaxPageFileBytes, '\0');
  vd_write_bytes(dir / "at-cap.png", page);
  page.push_back('\0');
  vd_write_bytes(dir / "over-cap.png", page);
  vd_write_bytes(dir / "over-pixels.png", vd_png_header(6666667, 3));  // 20,000,001 pixels
  vd_write_bytes(dir / "not-png.png", "GIF89a");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The loader has to refuse it without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  stdfs::create_directory(dir / "folder.png");

  auto ok = deck_render::visual_diff::load_page_image(dir / "at-cap.png");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->image.width, 8u);
  struct Case {
    const char* file;
    std::string error;
  } cases[] = {{"over-cap.png", "visual_diff_image_too_large"},
               {"over-pixels.png", "visual_diff_pixel_limit"},
               {"fifo.png", std::string(oxv::fs::kNotRegularFile)},
               {"folder.png", "Is a directory"},
               {"missing.png", "No such file or directory"}};
  for (const auto& c : cases) {
    auto loaded = deck_render::visual_diff::load_page_image(dir / c.file);
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_EQ(loaded.error(), c.error) << c.file;
  }
  EXPECT_FALSE(deck_render::visual_diff::load_page_image(dir / "not-png.png"));

  // A refused current page ends the comparison; the folder made before stays.
  auto result = compare_pages({dir / "fifo.png"}, {dir / "p.png"}, {}, 0.0, dir / "out", 16);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), oxv::fs::kNotRegularFile);
  EXPECT_TRUE(stdfs::is_directory(dir / "out"));
}

TEST(VisualDiff, PixelsAreComparedOnWhiteWithTheTolerance) {
  oxv::testing::TempHome home;
  // A channel may differ by the tolerance itself: 100 against 116 passes at 16, 100 against 117
  // does not. Half-transparent red becomes (255, 127, 127) on white, 128 away from white in two
  // channels. Fully transparent pixels both become white, whatever colour they hold.
  struct Case {
    const char* name;
    VdRgba current, baseline;
    uint8_t tolerance;
    bool changed;
  } cases[] = {
      {"transparent colours", {255, 0, 0, 0}, {0, 0, 255, 0}, 0, false},
      {"half red on white", {255, 0, 0, 128}, {255, 255, 255, 255}, 16, true},
      {"at tolerance", {100, 100, 100, 255}, {116, 100, 100, 255}, 16, false},
      {"one above", {100, 100, 100, 255}, {100, 100, 117, 255}, 16, true},
      {"blue only", {0, 0, 0, 255}, {0, 0, 255, 255}, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, since a second comparison into the same "out" would be
    // refused.
    const stdfs::path dir = home.root() / std::to_string(n++);
    stdfs::create_directory(dir);
    const auto now = vd_png(dir / "now.png", vd_filled(1, 1, c.current));
    const auto before = vd_png(dir / "before.png", vd_filled(1, 1, c.baseline));
    // A one-pixel page has a changed ratio of either 0 or 1, so a threshold of 0.5 makes the
    // status follow that single pixel.
    auto result = compare_pages({now}, {before}, {}, 0.5, dir / "out", c.tolerance);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ((*result)["pages"][0]["changed_pixels"], c.changed ? 1 : 0) << c.name;
    EXPECT_EQ((*result)["pages"][0]["status"], c.changed ? "changed" : "within_threshold") << c.name;
  }
  EXPECT_EQ(deck_render::visual_diff::composite_on_white(255, 128), 255);
  // Black at alpha 128 keeps 127/255 of the white behind it, which gives 127.
  EXPECT_EQ(deck_render::visual_diff::composite_on_white(0, 128), 127);
}

TEST(VisualDiff, ChangedAndUnchangedPagesOfRealImages) {
  oxv::testing::TempHome home;
  const stdfs::path dir = home.root();
  const RgbaImage blank = vd_filled(40, 20, {250, 250, 250, 255});
  RgbaImage marked = blank;
  for (uint32_t y = 5; y < 10; ++y)
    for (uint32_t x = 10; x < 30; ++x) vd_paint(marked, x, y, {20, 40, 60, 255});
  const auto base1 = vd_png(dir / "base-1.png", blank), base2 = vd_png(dir / "base-2.png", blank);
  const auto cur1 = vd_png(dir / "cur-1.png", marked), cur2 = vd_png(dir / "cur-2.png", blank);
  const auto small = vd_png(dir / "small.png", vd_filled(20, 10, {250, 250, 250, 255}));

  const stdfs::path out = dir / "diff";
  // Three current pages against two baselines need a map. Baseline page 2 is used twice, the
  // second time for a page of another size.
  auto result = compare_pages({cur1, cur2, small}, {base1, base2}, std::vector<uint64_t>{1, 2, 2}, 0.01, out, 16);
  ASSERT_TRUE(result) << result.error();
  const Json& summary = *result;
  EXPECT_EQ(summary["schema"], "oxvantis.visual_diff.v1");
  EXPECT_EQ(summary["method"], "RGB_on_white_max_channel");
  EXPECT_EQ(summary["visual_qa_passed"], false);
  const Json& pages = summary["pages"];
  ASSERT_EQ(pages.size(), 3u);

  EXPECT_EQ(pages[0]["status"], "changed");
  // The painted block is 20 by 5 pixels out of 40 by 20, so 100 of 800 change and the ratio 0.125
  // exceeds 0.01.
  EXPECT_EQ(pages[0]["changed_pixels"], 100);
  EXPECT_DOUBLE_EQ(pages[0]["changed_ratio"].get<double>(), 100.0 / 800.0);
  // Left, top, width and height as fractions of the page: 10/40, 5/20, 20/40 and 5/20.
  EXPECT_EQ(pages[0]["region"], Json::array({0.25, 0.25, 0.5, 0.25}));
  // The hash covers the PNG file's bytes, not the decoded pixels.
  EXPECT_EQ(pages[0]["current_sha256"], oxv::crypto::sha256_hex(oxv::fs::read_file(cur1).value()));

  EXPECT_EQ(pages[1]["status"], "within_threshold");
  EXPECT_EQ(pages[1]["changed_pixels"], 0);
  EXPECT_TRUE(pages[1]["region"].is_null());

  // A size mismatch is a result for that page, not an error for the call: the other pages are
  // still compared, and this one gets no difference image.
  EXPECT_EQ(pages[2]["status"], "size_mismatch");
  EXPECT_EQ(pages[2]["baseline_page"], 2);
  EXPECT_EQ(pages[2]["current_size"], Json::array({20, 10}));
  EXPECT_FALSE(pages[2].contains("diff_path"));
  EXPECT_FALSE(stdfs::exists(out / "page-3.diff.png"));

  // The difference images decode: painted where the page changed, the current page elsewhere.
  auto diff1 = deck_render::visual_diff::load_page_image(out / "page-1.diff.png");
  ASSERT_TRUE(diff1) << diff1.error();
  const auto at = [](const RgbaImage& image, uint32_t x, uint32_t y) {
    const uint8_t* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
    return VdRgba{p[0], p[1], p[2], p[3]};
  };
  // (10, 5) is the top-left corner of the painted block, and (0, 0) lies outside it.
  EXPECT_EQ(at(diff1->image, 10, 5), (VdRgba{255, 0, 80, 255}));
  EXPECT_EQ(at(diff1->image, 0, 0), (VdRgba{250, 250, 250, 255}));
  auto diff2 = deck_render::visual_diff::load_page_image(out / "page-2.diff.png");
  ASSERT_TRUE(diff2) << diff2.error();
  EXPECT_EQ(diff2->image.pixels, blank.pixels);
  EXPECT_EQ(pages[1]["diff_path"], (out / "page-2.diff.png").string());

  auto written = oxv::json::parse(oxv::fs::read_file(out / "visual-diff.json").value());
  ASSERT_TRUE(written) << written.error();
  // Both sides are put in compact form, so the file's whitespace does not matter, only its
  // content.
  EXPECT_EQ(oxv::json::compact(*written), oxv::json::compact(summary));
}

}  // namespace
