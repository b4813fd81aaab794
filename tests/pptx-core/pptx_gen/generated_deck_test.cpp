// A deck drawn entirely with the theme, master ornaments, shape builders and icons, packaged by the
// PackageBuilder, must open in LibreOffice, convert to PDF with its texts, and render page 1 through
// pdftoppm into a PNG that shows the ornaments in the theme's colours.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "pptx_gen/icon.h"
#include "pptx_gen/master.h"
#include "pptx_gen/package.h"
#include "pptx_gen/shape.h"
#include "pptx_gen/theme.h"
#include "pptx_gen/xml_static.h"
#include "pptx_test_deck.h"
#include "pptx_test_office.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;

// Wraps ready-made shape XML in a slide. Shapes are painted in list order, later ones on top. The
// background is written into the slide itself, so the page colour does not depend on what the
// master paints.
std::string gendeck_slide(const pptx_gen::Theme& theme, const std::vector<std::string>& shapes) {
  std::string tree;
  for (const auto& s : shapes) tree += s + "\n";
  return std::string(pptx_test::kDecl) + "<p:sld " + pptx_test::kPmlNs + "><p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"" +
         std::string(theme.background.as_hex()) + "\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg><p:spTree>" +
         pptx_test::empty_tree() + tree +
         "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

// Builds a cover and a content slide and returns the zipped package. A packaging error is recorded
// as a test failure and gives an empty string, so the caller has to check for that before using
// the bytes.
std::string gendeck_bytes(const pptx_gen::Master& master) {
  const pptx_gen::Theme& t = master.theme;
  // The ornaments go into the list first, so the title and icon added afterwards are drawn over
  // them.
  std::vector<std::string> cover = master.cover_ornaments(50);
  cover.push_back(pptx_gen::text_box_with_font(2, "OXVANTIS_TITLE", {853440, 1600200, 9144000, 1143000},
                                               "Launch Review 发布复盘", t.title_size, true, t.title, t.heading_latin,
                                               t.heading_ea, pptx_gen::TextAlign::Left));
  // The optional is dereferenced directly, so this text must contain a word that has an icon.
  cover.push_back(pptx_gen::render_icon(*pptx_gen::icon_slug_for_text("营收增长"), 3, {853440, 3429000, 685800, 685800},
                                        t.highlight));

  std::vector<std::string> content = master.content_ornaments(50);
  // The title is passed as plain text with & and < in it. The same characters are looked for in
  // the PDF, which proves the builder escapes them.
  content.push_back(pptx_gen::text_box(2, "OXVANTIS_TITLE", {670560, 685800, 10850880, 914400}, "Costs & <risks>",
                                       t.title_size, true, t.title));
  content.push_back(pptx_gen::decor_card(3, {670560, 1920240, 5029200, 4023360}, t.background.darken(0.04)));
  content.push_back(pptx_gen::bullets_box_with_font(4, "OXVANTIS_BODY", {762000, 2011680, 4846320, 3840480},
                                                    {"Churn down 12%", "交付周期缩短"}, t.body_size, t.text,
                                                    t.body_latin, t.body_ea));
  pptx_gen::TableStyle style{t.body_latin, t.body_ea, 1400, t.primary, t.background, t.background, t.text, true};
  // Positions are in EMU, 914400 to the inch. The card ends at 670560 + 5029200 = 5699760, left of
  // the table at 6096000. Three rows of 457200 end at 1920240 + 1371600 = 3291840, above the ring
  // at 4114800, so these shapes do not overlap.
  content.push_back(pptx_gen::table_with_row_heights(5, 6096000, 1920240, {2438400, 2438400}, {457200, 457200, 457200},
                                                     {{"Metric", "Value"}, {"Revenue", "12.4"}, {"Margin", "31%"}},
                                                     style));
  content.push_back(pptx_gen::decor_ring(6, {6096000, 4114800, 914400, 914400}, t.secondary));
  content.push_back(pptx_gen::footer(7, 8, 670560, 10850880, 2, 2, t.faint));

  pptx_gen::PackageBuilder b;
  const char* ct = pptx_test::kCt;
  // The 2 given to the frame matches the two slides added below; change them together.
  pptx_test::add_deck_frame(b, 2, t.to_xml());
  const std::vector<std::string> slides = {gendeck_slide(t, cover), gendeck_slide(t, content)};
  for (size_t i = 0; i < slides.size(); ++i) {
    const std::string name = "ppt/slides/slide" + std::to_string(i + 1) + ".xml";
    b.add_xml(name, slides[i]);
    // A slide needs its relationship part and a content type override besides its own XML.
    b.add_xml("ppt/slides/_rels/slide" + std::to_string(i + 1) + ".xml.rels", pptx_gen::SlideRels().finish());
    b.set_ct_override(name, fmt::format("{}presentationml.slide+xml", ct));
  }
  // Building consumes the builder, so b must not be used after this line.
  auto bytes = std::move(b).build_zip();
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  return bytes ? *bytes : std::string();
}

// The RGB pixels of an 8-bit greyscale, RGB or RGBA PNG, as pdftoppm writes them.
struct GendeckImage {
  // Pixels are stored row by row from the top, so (x, y) is at y * width + x.
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<std::array<uint8_t, 3>> pixels;
};

// PNG numbers are big-endian. The bytes pass through uint8_t first because char may be signed, and
// a byte of 0x80 or more would otherwise spread its sign over the higher bits. The caller must
// make sure that four bytes exist at this offset.
uint32_t gendeck_be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// Walks the chunks, joins the compressed data, inflates it and undoes the row filters. Input of
// another format, or cut short, gives nullopt instead of a partial image.
std::optional<GendeckImage> gendeck_decode_png(std::string_view png) {
  if (png.size() < 8 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
  GendeckImage img;
  uint8_t depth = 0, color_type = 0, interlace = 0;
  std::string idat;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, which makes 12 + len
  // bytes. The CRC is stepped over without being compared.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = gendeck_be32(png, at);
    if (at + 12 + len > png.size()) return std::nullopt;
    const std::string_view type = png.substr(at + 4, 4);
    const std::string_view data = png.substr(at + 8, len);
    if (type == "IHDR" && len >= 13) {
      img.width = gendeck_be32(data, 0);
      img.height = gendeck_be32(data, 4);
      depth = uint8_t(data[8]);
      color_type = uint8_t(data[9]);
      interlace = uint8_t(data[12]);
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of one zlib stream, so they must be joined before inflating.
      idat += data;
    }
    at += 12 + len;
  }
  // Palette and grey-with-alpha images map to 0 channels and are refused below.
  const size_t channels = color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 6 ? 4 : 0;
  // The size limit bounds the allocation: 8000 x 8000 RGBA needs (32000 + 1) * 8000 = 256008000
  // bytes. Interlaced files are refused because their rows are laid out differently.
  if (depth != 8 || channels == 0 || interlace != 0 || img.width == 0 || img.height == 0 || img.width > 8000 ||
      img.height > 8000)
    return std::nullopt;
  const size_t stride = img.width * channels;
  std::string raw((stride + 1) * img.height, '\0');
  uLongf raw_len = raw.size();
  // raw_len goes in as the capacity and comes out as the length written. A stream that is too
  // short can still return Z_OK, so the length is compared as well.
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(idat.data()),
                 idat.size()) != Z_OK ||
      raw_len != raw.size())
    return std::nullopt;
  // The row above the first one counts as zeros.
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  img.pixels.reserve(size_t(img.width) * img.height);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t filter = uint8_t(raw[y * (stride + 1)]);
    const auto* line = reinterpret_cast<const uint8_t*>(raw.data() + y * (stride + 1) + 1);
    for (size_t i = 0; i < stride; ++i) {
      // The neighbours are the byte to the left, above, and above left. "Left" is one whole pixel
      // back, so red is predicted from red; at the left edge it is 0.
      const int a = i >= channels ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= channels ? prev[i - channels] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        // The Paeth filter picks the neighbour closest to a + b - c, with ties going to a, then b.
        // For a = 100, b = 110, c = 105 the estimate is 105, the distances are 5, 5 and 0, and c
        // is chosen.
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: return std::nullopt;
      }
      // The sum wraps modulo 256, as the format requires: 250 + 10 gives 4.
      cur[i] = uint8_t(line[i] + pred);
    }
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* p = &cur[x * channels];
      // Grey is copied to three channels, and alpha is dropped.
      img.pixels.push_back(channels == 1 ? std::array<uint8_t, 3>{p[0], p[0], p[0]}
                                         : std::array<uint8_t, 3>{p[0], p[1], p[2]});
    }
    // The finished row becomes the "above" row of the next one; the other buffer is fully
    // overwritten.
    std::swap(prev, cur);
  }
  return img;
}

// Allows a difference of 12 per channel, so a wanted 0x40 (64) accepts 52 to 76.
bool gendeck_near(const std::array<uint8_t, 3>& px, const pptx_gen::Color& c) {
  const std::string_view hex = c.as_hex();
  for (int i = 0; i < 3; ++i) {
    const int want = std::stoi(std::string(hex.substr(i * 2, 2)), nullptr, 16);
    if (std::abs(int(px[i]) - want) > 12) return false;
  }
  return true;
}

}  // namespace

TEST(LibreOffice, GeneratedDeckRendersToNonBlankPng) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  if (!office.available() || !pdftoppm || !pdftotext) return;

  const pptx_gen::Master master = pptx_gen::Master::preset("showcase", "");
  const stdfs::path deck = home.root() / "generated.pptx";
  const std::string bytes = gendeck_bytes(master);
  ASSERT_FALSE(bytes.empty());
  pptx_test::write_file(deck, bytes);

  const stdfs::path pdf = office.convert(deck, "pdf", home.root() / "out");
  ASSERT_TRUE(pptx_test::read_file(pdf).starts_with("%PDF-"));
  const std::string text = pptx_test::run({*pdftotext, "-layout", pdf.string(), "-"}).out;
  EXPECT_NE(text.find("Launch Review"), std::string::npos) << text;
  EXPECT_NE(text.find("Costs & <risks>"), std::string::npos) << text;
  EXPECT_NE(text.find("Revenue"), std::string::npos) << text;
  // The footer's "2 / 2"; text extraction does not keep the blanks of a short run.
  std::string squeezed = text;
  std::erase(squeezed, ' ');
  EXPECT_NE(squeezed.find("2/2"), std::string::npos) << text;

  const stdfs::path prefix = home.root() / "page1";
  // With -singlefile pdftoppm adds no page number, so the output is the prefix plus ".png", the
  // name read next.
  pptx_test::run({*pdftoppm, "-png", "-r", "40", "-f", "1", "-l", "1", "-singlefile", pdf.string(), prefix.string()});
  auto image = gendeck_decode_png(pptx_test::read_file(prefix.string() + ".png"));
  ASSERT_TRUE(image) << "page 1 is not a readable PNG";
  ASSERT_GT(image->width, 100u);

  // Not blank: a good share of the page differs from the background, and the big cover block in the
  // lower right is the theme's primary colour.
  size_t off_background = 0;
  for (const auto& px : image->pixels) off_background += !gendeck_near(px, master.theme.background);
  EXPECT_GT(off_background, image->pixels.size() / 10) << off_background << " of " << image->pixels.size();
  // Takes fractions of the page, which must stay below 1. The row is truncated before it is
  // multiplied by the width: for a 200 x 100 image, (0.5, 0.25) gives 25 * 200 + 100 = 5100.
  auto at = [&](double fx, double fy) {
    return image->pixels[size_t(fy * image->height) * image->width + size_t(fx * image->width)];
  };
  const auto block = at(0.8, 0.85);
  EXPECT_TRUE(gendeck_near(block, master.theme.primary))
      << int(block[0]) << "," << int(block[1]) << "," << int(block[2]);
  // A page flooded with the primary colour would pass the checks above but fail here.
  EXPECT_TRUE(gendeck_near(at(0.3, 0.1), master.theme.background));
}
