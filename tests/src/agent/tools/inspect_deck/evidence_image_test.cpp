// Page images as the vision model is shown them, and the receipts and format checks of evidence images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/tools/inspect_deck/evidence/evidence_image.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "deck_render/render.h"
#include "support/review_evidence.h"

namespace {

namespace stdfs = std::filesystem;
namespace evidence = agent::tools::inspect_deck::evidence;

// The pixel size of the JPEG inside a data URL.
std::pair<uint32_t, uint32_t> evimgtest_url_size(const std::string& url) {
  EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  auto bytes = oxv::crypto::base64_decode(url.substr(23));
  EXPECT_TRUE(bytes.has_value());
  auto image = evidence::detail::decode_rgb(*bytes);
  EXPECT_TRUE(image.has_value());
  return {image->width, image->height};
}

TEST(EvidenceImage, PagesAreFittedInto1400Square) {
  oxv::testing::TempHome home;
  struct Case {
    int width, height;
    uint32_t fitted_width, fitted_height;
  } cases[] = {
      {960, 540, 1400, 788},   // enlarged
      {2000, 1500, 1400, 1050},  // reduced
      {1400, 1400, 1400, 1400},
      {3000, 2, 1400, 1},      // never below one pixel
  };
  for (const auto& c : cases) {
    const auto png = home.tmp_dir() / ("page-" + std::to_string(c.width) + ".png");
    oxv::testing::write_file(png, inspect_deck_testing::evsup_png(c.width, c.height));
    auto url = evidence::page_jpeg_data_url(png);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_LE(url->size(), 262'144u);
    EXPECT_EQ(evimgtest_url_size(*url), std::make_pair(c.fitted_width, c.fitted_height)) << c.width << "x" << c.height;
  }
}

// A page of one colour crossed by a one-pixel dark rule each way, at `rule_x` and `rule_y`.
deck_render::PixelImage evimgtest_ruled_page(uint32_t width, uint32_t height, uint32_t rule_x, uint32_t rule_y) {
  deck_render::PixelImage page{width, height, 3, {}};
  page.pixels.reserve(std::size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const bool rule = x == rule_x || y == rule_y;
      page.pixels.insert(page.pixels.end(), {uint8_t(rule ? 20 : 200), uint8_t(rule ? 20 : 120), uint8_t(rule ? 60 : 40)});
    }
  return page;
}

TEST(EvidenceImage, FittedPagesKeepTheirColourAndThinRules) {
  oxv::testing::TempHome home;
  struct Case {
    const char* name;
    uint32_t width, height;
    uint32_t fitted_width, fitted_height;
  } cases[] = {
      {"wide page, reduced", 1467, 825, 1400, 787},
      {"tall page, enlarged a little", 600, 1000, 840, 1400},
      {"small page, enlarged several times", 300, 160, 1400, 747},
  };
  for (const auto& c : cases) {
    const uint32_t rule_x = c.width / 3, rule_y = c.height / 2;
    const deck_render::PixelImage page = evimgtest_ruled_page(c.width, c.height, rule_x, rule_y);
    const auto png = home.tmp_dir() / (std::string("ruled-") + std::to_string(c.width) + ".png");
    oxv::testing::write_file(png, *deck_render::encode_png(page));
    auto url = evidence::page_jpeg_data_url(png);
    ASSERT_TRUE(url.has_value()) << c.name << ": " << url.error().message;
    auto bytes = oxv::crypto::base64_decode(url->substr(23));
    ASSERT_TRUE(bytes.has_value()) << c.name;
    ASSERT_EQ(*evidence::guess_image_format(*bytes), evidence::ImageFormat::jpeg) << c.name;
    auto shown = evidence::detail::decode_rgb(*bytes);
    ASSERT_TRUE(shown.has_value()) << c.name;
    ASSERT_EQ(std::make_pair(shown->width, shown->height), std::make_pair(c.fitted_width, c.fitted_height)) << c.name;
    const auto pixel = [&](uint32_t x, uint32_t y) { return shown->pixels.data() + (std::size_t(y) * shown->width + x) * 3; };
    // Away from the rules the page keeps its colour within a few levels.
    for (const auto& [x, y] : {std::pair{2u, 2u}, std::pair{shown->width - 3, shown->height - 3},
                              std::pair{shown->width * 2 / 3, shown->height / 4}}) {
      const uint8_t* p = pixel(x, y);
      EXPECT_NEAR(int(p[0]), 200, 4) << c.name << " at " << x << "," << y;
      EXPECT_NEAR(int(p[1]), 120, 4) << c.name << " at " << x << "," << y;
      EXPECT_NEAR(int(p[2]), 40, 4) << c.name << " at " << x << "," << y;
    }
    // Each rule is still a dark line across the page where it was: the darkest pixel near its scaled
    // place, at several points along it, is far darker than the page.
    const double sx = double(c.fitted_width) / c.width, sy = double(c.fitted_height) / c.height;
    const auto darkest_green = [&](bool across, uint32_t along) {
      const uint32_t centre = across ? uint32_t((rule_y + 0.5) * sy) : uint32_t((rule_x + 0.5) * sx);
      int darkest = 255;
      for (uint32_t d = centre > 3 ? centre - 3 : 0; d <= centre + 3; ++d)
        darkest = std::min<int>(darkest, across ? pixel(along, d)[1] : pixel(d, along)[1]);
      return darkest;
    };
    for (const double at : {0.1, 0.6, 0.9}) {
      EXPECT_LT(darkest_green(true, uint32_t(at * shown->width)), 75) << c.name << ": the horizontal rule";
      EXPECT_LT(darkest_green(false, uint32_t(at * shown->height)), 75) << c.name << ": the vertical rule";
    }
  }
}

// Thin coloured detail keeps its colour in the best image: a one-pixel red line on white stays red at
// the first quality of the ladder, where the lower ones may halve the colour resolution.
TEST(EvidenceImage, TheFirstQualityKeepsThinColouredLines) {
  deck_render::PixelImage page{64, 32, 3, std::vector<uint8_t>(64 * 32 * 3, 255)};
  for (uint32_t y = 0; y < page.height; ++y) {
    uint8_t* p = page.pixels.data() + (std::size_t(y) * page.width + 31) * 3;
    p[1] = p[2] = 0;
  }
  auto jpeg = evidence::detail::encode_jpeg(page, 92);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  auto shown = evidence::detail::decode_rgb(*jpeg);
  ASSERT_TRUE(shown.has_value());
  for (const uint32_t y : {4u, 16u, 28u}) {
    const uint8_t* line = shown->pixels.data() + (std::size_t(y) * shown->width + 31) * 3;
    EXPECT_GT(int(line[0]), 200) << y;
    EXPECT_LT(int(line[1]), 60) << y;
    EXPECT_LT(int(line[2]), 60) << y;
  }
}

TEST(EvidenceImage, QualityLadderAndBudget) {
  const std::string noise = inspect_deck_testing::evsup_rgb_pixels(300, 200, 5, true);
  const evidence::detail::RgbImage image{300, 200, 3, {noise.begin(), noise.end()}};
  const auto url_length = [&](int quality) {
    return 23 + oxv::crypto::base64_encode(*evidence::detail::encode_jpeg(image, quality)).size();
  };
  const std::size_t at92 = url_length(92), at85 = url_length(85), at65 = url_length(65);
  ASSERT_GT(at92, at85);
  // Too long at 92, within budget at 85: sent at 85.
  auto fitted = evidence::detail::jpeg_data_url_within(image, (at92 + at85) / 2);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(fitted->quality, 85);
  EXPECT_EQ(fitted->data_url.size(), at85);
  EXPECT_EQ(evidence::detail::jpeg_data_url_within(image, at92)->quality, 92);
  // Too long even at 65: refused, never shrunk.
  auto refused = evidence::detail::jpeg_data_url_within(image, at65 - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "单页审校图超过请求预算；保留原图并返回未审校，不以低分辨率伪造验收");
  // An image the encoder refuses (wider than JPEG allows) gives the page step's text with the encoder's
  // reason, and the process goes on.
  const evidence::detail::RgbImage too_wide{70'000, 1, 3, std::vector<uint8_t>(70'000 * 3, 128)};
  auto unencodable = evidence::detail::jpeg_data_url_within(too_wide, 262'144);
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_TRUE(unencodable.error().message.starts_with("渲染页缩放失败：")) << unencodable.error().message;
  EXPECT_NE(unencodable.error().message.find("65500"), std::string::npos) << unencodable.error().message;
  // A noisy page of full size exceeds the real budget at every quality.
  oxv::testing::TempHome home;
  const auto noisy = home.tmp_dir() / "noisy.png";
  oxv::testing::write_file(noisy, inspect_deck_testing::evsup_png(1400, 1400, 3, true));
  auto too_big = evidence::page_jpeg_data_url(noisy);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message, "单页审校图超过请求预算；保留原图并返回未审校，不以低分辨率伪造验收");
}

TEST(EvidenceImage, PageFailuresAndDecodeCaps) {
  oxv::testing::TempHome home;
  const auto dir = home.tmp_dir();
  oxv::testing::write_file(dir / "broken.png", "\x89PNG\r\n\x1a\n garbage");
  // A PNG header claiming 20000 × 10 pixels: refused from the header, before any pixel is allocated.
  std::string wide = inspect_deck_testing::evsup_png(10, 10);
  wide[16] = 0, wide[17] = 0, wide[18] = char(0x4e), wide[19] = char(0x20);
  oxv::testing::write_file(dir / "wide.png", wide);
  // 15000 × 15000 pixels: within the side cap, over the memory cap.
  std::string huge = inspect_deck_testing::evsup_png(10, 10);
  huge[18] = char(0x3a), huge[19] = char(0x98), huge[22] = char(0x3a), huge[23] = char(0x98);
  oxv::testing::write_file(dir / "huge.png", huge);
  struct Case {
    const char* name;
    stdfs::path path;
    std::string prefix;
  } cases[] = {
      {"missing", dir / "absent.png", "渲染页读取失败："},
      {"not an image", dir / "broken.png", "渲染页解码失败："},
      {"too wide", dir / "wide.png", "渲染页解码失败："},
      {"too much memory", dir / "huge.png", "渲染页解码失败："},
  };
  for (const auto& c : cases) {
    auto url = evidence::page_jpeg_data_url(c.path);
    ASSERT_FALSE(url.has_value()) << c.name;
    EXPECT_TRUE(url.error().message.starts_with(c.prefix)) << c.name << ": " << url.error().message;
  }
  EXPECT_NE(evidence::page_jpeg_data_url(dir / "huge.png").error().message.find("200000000"), std::string::npos);
}

TEST(EvidenceImage, ReceiptsAndFormatChecks) {
  oxv::testing::TempHome home;
  const auto dir = home.tmp_dir();
  const std::string png = inspect_deck_testing::evsup_png(33, 21);
  const std::string jpeg = inspect_deck_testing::evsup_jpeg(17, 9);
  oxv::testing::write_file(dir / "a.png", png);
  oxv::testing::write_file(dir / "b.jpg", jpeg);
  oxv::testing::write_file(dir / "text.png", "plain text");
  auto receipt = evidence::image_receipt(dir / "a.png");
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(receipt->path, stdfs::canonical(dir / "a.png").string());
  EXPECT_EQ(receipt->sha256, oxv::crypto::sha256_hex(png));
  EXPECT_EQ(receipt->bytes, png.size());
  EXPECT_EQ(receipt->width, 33u);
  EXPECT_EQ(receipt->height, 21u);
  auto jpeg_receipt = evidence::image_receipt(dir / "b.jpg");
  ASSERT_TRUE(jpeg_receipt.has_value());
  EXPECT_EQ(jpeg_receipt->width, 17u);

  EXPECT_TRUE(evidence::check_image_format(dir / "a.png", evidence::ImageFormat::png));
  EXPECT_TRUE(evidence::check_image_format(dir / "b.jpg", evidence::ImageFormat::jpeg));
  EXPECT_EQ(evidence::check_image_format(dir / "b.jpg", evidence::ImageFormat::png).error(), "视觉证据图片格式与PNG/JPEG合同不符");
  EXPECT_FALSE(evidence::check_image_format(dir / "text.png", evidence::ImageFormat::png));
  EXPECT_FALSE(evidence::image_receipt(dir / "text.png"));

  // The header-read receipt is the decoded one, and refuses what is no image.
  for (const char* name : {"a.png", "b.jpg"}) {
    auto from_header = evidence::image_receipt_from_header(dir / name);
    ASSERT_TRUE(from_header.has_value()) << name << ": " << from_header.error();
    EXPECT_EQ(from_header->to_json(), evidence::image_receipt(dir / name)->to_json()) << name;
  }
  EXPECT_FALSE(evidence::image_receipt_from_header(dir / "text.png"));
}

TEST(EvidenceImage, OneDecodeGivesThePageStepsImage) {
  oxv::testing::TempHome home;
  const auto dir = home.tmp_dir();
  // An RGB page, and an RGBA one whose alpha varies: the page step drops alpha without blending.
  oxv::testing::write_file(dir / "rgb.png", inspect_deck_testing::evsup_png(300, 170, 5));
  deck_render::RgbaImage rgba{260, 150, {}};
  for (uint32_t i = 0; i < rgba.width * rgba.height; ++i)
    rgba.pixels.insert(rgba.pixels.end(), {uint8_t(i * 7), uint8_t(i / 3), uint8_t(200 - i % 50), uint8_t(i % 256)});
  ASSERT_TRUE(deck_render::write_png(dir / "rgba.png", rgba));
  for (const char* name : {"rgb.png", "rgba.png"}) {
    auto bytes = oxv::fs::read_regular_file(dir / name);
    ASSERT_TRUE(bytes.has_value());
    auto decoded = evidence::detail::decode_rgba(*bytes);
    ASSERT_TRUE(decoded.has_value()) << name << ": " << decoded.error();
    // The page writer's PNG holds exactly the pixels it was given.
    if (std::string_view(name) == "rgba.png") {
      EXPECT_EQ(decoded->pixels, rgba.pixels);
    }
    auto page = evidence::detail::decode_page(*bytes);
    ASSERT_TRUE(page.has_value()) << name << ": " << page.error();
    auto shared = evidence::page_jpeg_data_url_of(*page);
    auto alone = evidence::page_jpeg_data_url(dir / name);
    ASSERT_TRUE(shared.has_value() && alone.has_value()) << name;
    EXPECT_EQ(*shared, *alone) << name;
    // Four channels given as they are: alpha dropped the same way.
    auto four = evidence::page_jpeg_data_url_of(deck_render::PixelImage{decoded->width, decoded->height, 4, decoded->pixels});
    ASSERT_TRUE(four.has_value()) << name;
    EXPECT_EQ(*four, *alone) << name;
  }
  // The four-channel decode refuses what the page step refuses, with its texts.
  std::string wide = inspect_deck_testing::evsup_png(10, 10);
  wide[16] = 0, wide[17] = 0, wide[18] = char(0x4e), wide[19] = char(0x20);
  for (const std::string& bytes : {std::string("\x89PNG\r\n\x1a\n garbage"), wide}) {
    auto three = evidence::detail::decode_rgb(bytes);
    auto four = evidence::detail::decode_rgba(bytes);
    auto page = evidence::detail::decode_page(bytes);
    ASSERT_FALSE(three.has_value() || four.has_value() || page.has_value());
    EXPECT_EQ(four.error(), three.error());
    EXPECT_EQ(page.error(), three.error());
  }
}

}  // namespace
