// Page images as the vision model is shown them, and the receipts and format checks of evidence images.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

TEST(EvidenceImage, QualityLadderAndBudget) {
  evidence::detail::RgbImage image;
  image.width = 300;
  image.height = 200;
  image.pixels = inspect_deck_testing::evsup_rgb_pixels(300, 200, 5, true);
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
    auto shared = evidence::page_jpeg_data_url_of(evidence::detail::rgb_of(*decoded));
    auto alone = evidence::page_jpeg_data_url(dir / name);
    ASSERT_TRUE(shared.has_value() && alone.has_value()) << name;
    EXPECT_EQ(*shared, *alone) << name;
  }
  // The four-channel decode refuses what the page step refuses, with its texts.
  std::string wide = inspect_deck_testing::evsup_png(10, 10);
  wide[16] = 0, wide[17] = 0, wide[18] = char(0x4e), wide[19] = char(0x20);
  for (const std::string& bytes : {std::string("\x89PNG\r\n\x1a\n garbage"), wide}) {
    auto three = evidence::detail::decode_rgb(bytes);
    auto four = evidence::detail::decode_rgba(bytes);
    ASSERT_FALSE(three.has_value() || four.has_value());
    EXPECT_EQ(four.error(), three.error());
  }
}

}  // namespace
