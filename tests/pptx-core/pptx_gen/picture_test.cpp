/*
 * Checks how pictures are placed on a slide and how image bytes are recognised before use. The
 * placement tests go from the crop and frame arithmetic of fit_picture to the XML that
 * place_picture, place_logo and draw_fallback_visual append to a string, with a shape id counter
 * passed along by reference where one is used. The probe tests feed whole, cut and altered images
 * to probe_image and compare format and size or the start of the error text, then repeat the
 * essentials through a file on disk.
 */
#include "pptx_gen/picture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "pptx_gen/image_probe.h"
#include "pptx_test_images.h"
#include "support/temp_home.h"

namespace {

using pptx_gen::PictureFit;
using pptx_gen::PictureFocus;
using pptx_gen::Rect;

// x and y matter to the Normalized case, the one call that passes them; the named positions leave
// them at zero.
PictureFocus picture_focus(PictureFocus::Kind kind, uint32_t x = 0, uint32_t y = 0) { return {kind, x, y}; }

// Returns the value of each name attribute in document order, repeats included, so callers can
// count shapes by name.
std::vector<std::string> picture_names(const std::string& xml) {
  std::vector<std::string> names;
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote, which would end a plain one.
  static const std::regex name_re(R"re(name="([^"]*)")re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), name_re); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

}  // namespace

TEST(Picture, CoverCropsAndContainLetterboxes) {
  // Crops are in 1/100000 of the picture's side. A 1600x900 picture covering a square shows
  // 900/1600 = 56.25 % of its width, so 43750 is cut: 21875 a side when centred, all from the left
  // for a right focus, and 20 % of it, 8750, from the left at x = 20000. When the cut is odd,
  // 68359, the top takes the extra unit. The extremely wide picture stops at 99999, so something
  // stays visible.
  struct Case {
    uint32_t w, h;
    Rect frame;
    PictureFit fit;
    PictureFocus focus;
    std::optional<pptx_gen::Crop> crop;
    // Cover fills the frame as given. Contain shrinks and centres instead: a square in a
    // 4000000x2000000 frame at x = 10 becomes 2000000 wide, leaving 1000000 on each side, hence x
    // = 1000010.
    Rect placed;
  } cases[] = {
      {1600, 900, {0, 0, 1000, 1000}, PictureFit::Cover, picture_focus(PictureFocus::Center),
       pptx_gen::Crop{21875, 0, 21875, 0}, {0, 0, 1000, 1000}},
      {1600, 900, {0, 0, 1000, 1000}, PictureFit::Cover, picture_focus(PictureFocus::Right),
       pptx_gen::Crop{43750, 0, 0, 0}, {0, 0, 1000, 1000}},
      {1600, 900, {0, 0, 1000, 1000}, PictureFit::Cover, picture_focus(PictureFocus::Normalized, 20000, 0),
       pptx_gen::Crop{8750, 0, 35000, 0}, {0, 0, 1000, 1000}},
      {900, 1600, {0, 0, 1600, 900}, PictureFit::Cover, picture_focus(PictureFocus::Center),
       pptx_gen::Crop{0, 34180, 0, 34179}, {0, 0, 1600, 900}},
      {900, 1600, {0, 0, 1600, 900}, PictureFit::Cover, picture_focus(PictureFocus::Top),
       pptx_gen::Crop{0, 0, 0, 68359}, {0, 0, 1600, 900}},
      {4000000000u, 1, {0, 0, 1600, 900}, PictureFit::Cover, picture_focus(PictureFocus::Left),
       pptx_gen::Crop{0, 0, 99999, 0}, {0, 0, 1600, 900}},
      {1600, 900, {5, 5, 1600, 900}, PictureFit::Cover, picture_focus(PictureFocus::Center), pptx_gen::Crop{}, {5, 5, 1600, 900}},
      {1000, 1000, {10, 20, 4000000, 2000000}, PictureFit::Contain, {}, std::nullopt, {1000010, 20, 2000000, 2000000}},
      {2000, 1000, {0, 0, 1000, 1000}, PictureFit::Contain, {}, std::nullopt, {0, 250, 1000, 500}},
  };
  for (const auto& c : cases) {
    auto placed = pptx_gen::fit_picture(c.w, c.h, c.frame, c.fit, c.focus);
    ASSERT_TRUE(placed) << c.w << "x" << c.h;
    EXPECT_EQ(placed->rect, c.placed) << c.w << "x" << c.h;
    // An exact fit under Cover still reports a crop, of all zeros, while Contain reports none, so
    // presence is compared before the values. The assertion also guards the dereferences below.
    ASSERT_EQ(placed->crop.has_value(), c.crop.has_value());
    if (c.crop) {
      EXPECT_EQ(placed->crop->left, c.crop->left) << c.w << "x" << c.h;
      EXPECT_EQ(placed->crop->top, c.crop->top);
      EXPECT_EQ(placed->crop->right, c.crop->right);
      EXPECT_EQ(placed->crop->bottom, c.crop->bottom);
    }
  }
  // A zero side on either the picture or the frame leaves no ratio to work with, so no placement
  // is returned.
  EXPECT_FALSE(pptx_gen::fit_picture(0, 10, {0, 0, 10, 10}, PictureFit::Cover, {}));
  EXPECT_FALSE(pptx_gen::fit_picture(10, 10, {0, 0, 0, 10}, PictureFit::Contain, {}));
}

// A refusal must leave no trace: three refused calls in a row, and then both the output and the id
// counter are as they started. Otherwise a skipped picture would leave partial XML or a gap in the
// ids.
TEST(Picture, PlacesOnlyRegisteredPicturesAndTheLogo) {
  pptx_gen::SlidePage page;
  std::string out;
  uint32_t id = 7;
  page.image_rel_id = "rId3";
  EXPECT_FALSE(pptx_gen::place_picture(out, id, page, {0, 0, 100, 100}));  // no pixel size
  page.image_size = std::pair{uint32_t{0}, uint32_t{5}};
  EXPECT_FALSE(pptx_gen::place_picture(out, id, page, {0, 0, 100, 100}));
  page.image_size = std::pair{uint32_t{1600}, uint32_t{900}};
  EXPECT_FALSE(pptx_gen::place_picture(out, id, page, {0, 0, 100, 0}));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(id, 7u);
  page.fit = PictureFit::Cover;
  ASSERT_TRUE(pptx_gen::place_picture(out, id, page, {0, 0, 1000, 1000}));
  EXPECT_EQ(id, 8u);
  EXPECT_NE(out.find(R"(r:embed="rId3")"), std::string::npos);
  // The same numbers as the centred 1600x900 case of fit_picture, now written out as a source
  // rectangle.
  EXPECT_NE(out.find(R"(<a:srcRect l="21875" t="0" r="21875" b="0"/>)"), std::string::npos) << out;

  std::string logo;
  pptx_gen::place_logo(logo, page);
  EXPECT_TRUE(logo.empty());
  page.logo_rel_id = "rId9";
  page.logo_size = std::pair{uint32_t{400}, uint32_t{100}};
  // No id counter is passed in, so the logo carries the fixed id 65500; counted ids on the same
  // slide have to stay clear of it. The 400x100 logo keeps its 4:1 shape: 1371600 / 4 = 342900.
  pptx_gen::place_logo(logo, page);
  EXPECT_NE(logo.find(R"(id="65500")"), std::string::npos);
  EXPECT_NE(logo.find(R"(<a:off x="10454640" y="274320"/><a:ext cx="1371600" cy="342900"/>)"), std::string::npos) << logo;
}

// Each composition must give its shapes one of two names, its own or the label name, and use one
// id per shape. ProductShell, for example, draws 8 + 5 shapes, so a counter that starts at 2 ends
// at 15. An unnamed or misnamed shape would make the counts and the counter disagree.
TEST(Picture, FallbackCompositionsNameEveryShape) {
  const pptx_gen::Theme theme = pptx_gen::Theme::preset("");
  struct Case {
    pptx_gen::VisualFallbackKind kind;
    std::size_t rects, labels;
    const char* word;
  } cases[] = {{pptx_gen::VisualFallbackKind::BrandGeometry, 4, 0, nullptr},
               {pptx_gen::VisualFallbackKind::ProductShell, 8, 5, "产品工作台"},
               {pptx_gen::VisualFallbackKind::WorkflowCanvas, 4 + 9, 4, "可追踪的创作链路"},
               {pptx_gen::VisualFallbackKind::CtaEmblem, 3 + 4, 1 + 8, "发布路径"}};
  for (const auto& c : cases) {
    std::string out;
    uint32_t id = 2;
    pptx_gen::draw_fallback_visual(out, id, theme, {100, 200, 3000000, 2000000}, c.kind);
    std::size_t rects = 0, labels = 0;
    for (const auto& name : picture_names(out)) {
      // The comparison adds 1 when true and 0 when false.
      rects += name == c.kind.shape_name();
      labels += name == "OXVANTIS_FALLBACK_LABEL";
    }
    EXPECT_EQ(rects, c.rects) << c.kind.as_slug();
    EXPECT_EQ(labels, c.labels) << c.kind.as_slug();
    EXPECT_EQ(id, 2 + c.rects + c.labels) << c.kind.as_slug();
    if (c.word) {
      EXPECT_NE(out.find(c.word), std::string::npos);
    }
  }
  // Tiny frames still give shapes at least 1 EMU wide and high.
  std::string tiny;
  uint32_t id = 2;
  pptx_gen::draw_fallback_visual(tiny, id, theme, {0, 0, 3, 3}, pptx_gen::VisualFallbackKind::BrandGeometry);
  EXPECT_EQ(tiny.find(R"(cx="0")"), std::string::npos) << tiny;
  EXPECT_EQ(tiny.find(R"(cy="0")"), std::string::npos) << tiny;
}

TEST(ImageProbe, RecognisesFormatsAndRefusesDamagedOrHostileFiles) {
  const std::string png = pptx_test::solid_png(30, 20, 200, 40, 40);
  std::string bad_crc = png;
  // A PNG has an 8-byte signature, then IHDR's length (4), type (4) and data (13), so bytes 29 to
  // 32 hold its stored checksum. Flipping a bit in byte 30 leaves width and height readable but no
  // longer matching that checksum.
  bad_crc[30] ^= 0x01;  // inside IHDR's width/height bytes region's checksum coverage
  std::string bad_data = png;
  bad_data[png.size() - 20] ^= 0x55;  // inside the compressed rows
  // The same rows with their compressed stream cut across two IDAT chunks.
  const std::string big = pptx_test::solid_png(300, 200, 10, 120, 240);
  // A chunk starts with its 4-byte length, just before the type name, so this steps back to the
  // chunk's first byte.
  const std::size_t idat = big.find("IDAT") - 4;
  // The length is big-endian. Each char goes through uint8_t first, because where char is signed a
  // byte of 0x80 or more would otherwise spread its sign over the upper bits.
  const uint32_t idat_size = (uint32_t(uint8_t(big[idat])) << 24) | (uint32_t(uint8_t(big[idat + 1])) << 16) |
                             (uint32_t(uint8_t(big[idat + 2])) << 8) | uint32_t(uint8_t(big[idat + 3]));
  const std::string stream = big.substr(idat + 8, idat_size);
  // The cut falls at half the byte count, with no regard for rows, so the probe has to treat the
  // data of both chunks as one stream.
  const std::string split = big.substr(0, idat) + pptx_test::png_chunk("IDAT", stream.substr(0, stream.size() / 2)) +
                            pptx_test::png_chunk("IDAT", stream.substr(stream.size() / 2)) + pptx_test::png_chunk("IEND", "");
  // The explicit lengths, 21 and 9, keep the zero bytes; built from a bare literal, the string
  // would end at the first one.
  const std::string webp_lossless = std::string("RIFF\x16\x00\x00\x00WEBPVP8L\x0a\x00\x00\x00\x2f", 21) +
                                    std::string("\x31\xc0\x04\x00\x00\x00\x00\x00\x00", 9);
  // Failing cases leave format and size at their defaults, which are not compared. The error is
  // matched as a prefix, so "png bad rows" accepts either truncated or corrupt data.
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // prefix; empty when the probe succeeds
    pptx_gen::ImageFormat format = pptx_gen::ImageFormat::Png;
    uint32_t w = 0, h = 0;
  } cases[] = {
      {"png", png, "", pptx_gen::ImageFormat::Png, 30, 20},
      {"png cut short", png.substr(0, png.size() - 16), "image data is truncated"},
      {"png bad checksum", bad_crc, "image data is corrupt"},
      {"png bad rows", bad_data, "image data is"},
      {"png claims more rows than it has", pptx_test::solid_png(4, 4, 1, 2, 3, 4, 400), "image data is truncated"},
      {"png claims fewer rows than it has", pptx_test::solid_png(4, 4, 1, 2, 3, 4, 2),
       "image data is corrupt: more pixel data than the header allows"},
      {"png rows across two chunks", split, "", pptx_gen::ImageFormat::Png, 300, 200},
      {"png claims a huge canvas", pptx_test::solid_png(4, 4, 1, 2, 3, 100000, 100000), "image is too large"},
      {"png claims zero width", pptx_test::solid_png(4, 4, 1, 2, 3, 0x80000000u, 4), "image data is corrupt"},
      {"jpeg", pptx_test::tiny_jpeg(640, 480), "", pptx_gen::ImageFormat::Jpeg, 640, 480},
      {"jpeg without end", pptx_test::tiny_jpeg(640, 480, false), "image data is truncated"},
      {"jpeg zero size", pptx_test::tiny_jpeg(0, 480), "image data is corrupt"},
      {"jpeg header only", std::string("\xFF\xD8\xFF", 3), "image data is truncated"},
      {"gif", std::string("GIF89a\x40\x01\xF0\x00\x00\x00\x00", 13), "", pptx_gen::ImageFormat::Gif, 320, 240},
      {"webp lossless", webp_lossless, "", pptx_gen::ImageFormat::WebP, 50, 20},
      {"webp truncated riff", std::string("RIFF\xff\x00\x00\x00WEBPVP8 ", 16), "image data is truncated"},
      {"text", "hello, world", "image format not recognised"},
      {"empty", "", "image format not recognised"},
  };
  for (const auto& c : cases) {
    auto info = pptx_gen::probe_image(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(info) << c.name << ": " << info.error();
      EXPECT_EQ(info->format, c.format) << c.name;
      EXPECT_EQ(info->width, c.w) << c.name;
      EXPECT_EQ(info->height, c.h) << c.name;
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_TRUE(info.error().starts_with(c.error)) << c.name << ": " << info.error();
    }
  }
  // Every prefix of a valid file is refused cleanly, never read past its end.
  for (std::size_t n = 0; n < png.size(); ++n) EXPECT_FALSE(pptx_gen::probe_image(png.substr(0, n))) << n;
  pptx_gen::ImageLimits small;
  // The picture has 30 x 20 = 600 pixels, so a limit of 100 refuses a file that passed above with
  // the default limits.
  small.max_pixels = 100;
  EXPECT_TRUE(pptx_gen::probe_image(png, small).error().starts_with("image is too large"));
}

TEST(ImageProbe, ReadsFilesWithinTheByteCap) {
  oxv::testing::TempHome home;
  const auto path = home.root() / "photo.jpg";  // a PNG under a JPEG name is still a PNG
  {
    std::ofstream out(path, std::ios::binary);
    out << pptx_test::solid_png(8, 6, 0, 0, 0);
  }
  auto info = pptx_gen::probe_image_file(path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->extension(), "png");
  pptx_gen::ImageLimits tight;
  // Sixteen bytes is less than a PNG's signature and IHDR chunk together, so the cap must refuse
  // the very file that was just accepted.
  tight.max_file_bytes = 16;
  EXPECT_TRUE(pptx_gen::probe_image_file(path, tight).error().starts_with("image is too large"));
  // A missing file is reported as a read failure, distinct from an unrecognised format.
  EXPECT_TRUE(pptx_gen::probe_image_file(home.root() / "missing.png").error().starts_with("failed to read"));
}
