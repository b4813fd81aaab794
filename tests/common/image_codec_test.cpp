// The shared image decoder: PNG and JPEG written here decode back, sizes over a caller's caps are refused
// from the header, formats a caller does not read and damaged data are refused with the decoder's text.
#include "common/image_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace codec = oxv::image_codec;

std::vector<uint8_t> imgct_gradient(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgb(std::size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
      p[0] = uint8_t(x * 255 / (width - 1));
      p[1] = uint8_t(y * 255 / (height - 1));
      p[2] = 128;
    }
  return rgb;
}

// A PNG whose header claims `width` × `height`, with no image data after it.
std::string imgct_png_claiming(uint32_t width, uint32_t height) {
  const auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  std::string ihdr = be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += be32(13) + "IHDR" + ihdr + be32(0);
  return png;
}

constexpr codec::DecodeCaps kPngJpeg{.formats = codec::kPng | codec::kJpeg, .max_side = 16384};

TEST(ImageCodec, WrittenPngAndJpegDecodeBack) {
  const std::vector<uint8_t> rgb = imgct_gradient(40, 30);
  const auto png = codec::write_png(rgb.data(), 40, 30, 3);
  ASSERT_TRUE(png);
  auto decoded = codec::decode(*png, kPngJpeg, 0);
  ASSERT_TRUE(decoded) << decoded.error().reason;
  EXPECT_EQ(decoded->width, 40u);
  EXPECT_EQ(decoded->height, 30u);
  EXPECT_EQ(decoded->channels, 3u);
  EXPECT_EQ(decoded->pixels, rgb);  // lossless
  auto rgba = codec::decode(*png, kPngJpeg, 4);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->channels, 4u);
  EXPECT_EQ(rgba->pixels[3], 255);

  const auto jpeg = codec::write_jpeg(rgb.data(), 40, 30, 3, 90);
  ASSERT_TRUE(jpeg);
  auto header = codec::read_header(*jpeg, kPngJpeg);
  ASSERT_TRUE(header) << header.error().reason;
  EXPECT_EQ(header->width, 40u);
  EXPECT_EQ(header->height, 30u);
  auto photo = codec::decode(*jpeg, kPngJpeg, 3);
  ASSERT_TRUE(photo) << photo.error().reason;
  ASSERT_EQ(photo->pixels.size(), rgb.size());
  for (std::size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(int(photo->pixels[i]), int(rgb[i]), 24) << i;

  // Resizing keeps a flat picture flat.
  std::vector<uint8_t> flat(40 * 30 * 3, 77), half(20 * 15 * 3);
  ASSERT_TRUE(codec::resize(flat.data(), 40, 30, half.data(), 20, 15, 3));
  for (uint8_t v : half) EXPECT_NEAR(int(v), 77, 1);
}

TEST(ImageCodec, CapsAreCheckedFromTheHeader) {
  // No image data follows these headers: a refusal can only have come from the header.
  struct Case {
    std::string bytes;
    codec::DecodeCaps caps;
    std::string decode_error;
    std::string header_error;
    bool over_pixels;
  } cases[] = {
      // The side a caller allows, refused in the decoder's own words.
      {imgct_png_claiming(16385, 10), kPngJpeg, "too large", "unknown image type", false},
      {imgct_png_claiming(10, 20000), kPngJpeg, "too large", "unknown image type", false},
      // The pixel count, left for the caller to name.
      {imgct_png_claiming(5000, 5000), {.formats = codec::kPng, .max_pixels = 20'000'000}, "too many pixels",
       "too many pixels", true},
  };
  for (const auto& c : cases) {
    auto decoded = codec::decode(c.bytes, c.caps, 4);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().reason, c.decode_error);
    EXPECT_EQ(decoded.error().over_pixel_cap, c.over_pixels);
    auto header = codec::read_header(c.bytes, c.caps);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().reason, c.header_error);
    EXPECT_EQ(header.error().over_pixel_cap, c.over_pixels);
  }
  // Within the caps the same header reads; decoding then fails on the missing data, not on a cap.
  auto header = codec::read_header(imgct_png_claiming(16384, 10), kPngJpeg);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 16384u);
  auto decoded = codec::decode(imgct_png_claiming(16384, 10), kPngJpeg, 4);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().reason, "too large");
}

TEST(ImageCodec, DamagedDataAndOtherFormatsAreRefused) {
  const std::vector<uint8_t> rgb = imgct_gradient(16, 16);
  const std::string png = codec::write_png(rgb.data(), 16, 16, 3).value();
  const std::string jpeg = codec::write_jpeg(rgb.data(), 16, 16, 3, 80).value();
  const std::string gif = std::string("GIF89a") + std::string{1, 0, 1, 0, 0, 0, 0} + ",";
  struct Case {
    std::string name;
    std::string bytes;
    codec::DecodeCaps caps;
  } cases[] = {
      {"garbage", "not an image at all", kPngJpeg},
      {"empty", "", kPngJpeg},
      {"png cut short", png.substr(0, png.size() / 2), kPngJpeg},
      {"jpeg cut in its header", jpeg.substr(0, 20), kPngJpeg},
      {"jpeg to a png reader", jpeg, {.formats = codec::kPng}},
      {"gif to a png and jpeg reader", gif, kPngJpeg},
  };
  for (const auto& c : cases) {
    auto decoded = codec::decode(c.bytes, c.caps, 0);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_FALSE(decoded.error().reason.empty()) << c.name;
    EXPECT_FALSE(decoded.error().over_pixel_cap) << c.name;
  }
  // A format the caller does not read is named as data the decoder does not know.
  EXPECT_EQ(codec::decode(jpeg, {.formats = codec::kPng}, 0).error().reason, "unknown image type");
  EXPECT_EQ(codec::read_header(jpeg, {.formats = codec::kPng}).error().reason, "unknown image type");
  EXPECT_EQ(codec::decode("not an image at all", kPngJpeg, 0).error().reason, "unknown image type");
}

}  // namespace
