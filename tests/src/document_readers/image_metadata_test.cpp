/*
 * Checks that a local image's format and size are read from its leading bytes, whatever its file
 * name says. The fixture has ImageMagick write real files into a workspace and runs the tool on
 * them by path, while cut or handwritten bytes go straight to the inspector. Its error text
 * separates a format refused by name, bytes nobody recognises and a header that cannot be read.
 * The last test holds the signature check and the acceptance check to the same view of what is
 * known.
 */
#include "document_readers/image_metadata.h"

#include <gtest/gtest.h>

#include "agent/tools/document/document_tools.h"
#include "common/process.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace doc_tools = agent::tools::document;
using oxv::Json;

namespace {

// The path has no extension and the bytes come from memory, so the format can be found only in the
// bytes themselves.
document_readers::InputDocument img_image_input(std::string bytes) {
  document_readers::InputDocument input;
  input.path = "/ws/x";
  input.bytes = std::move(bytes);
  input.sha256 = "ab";
  return input;
}

// Folds success and failure into one string, so that a test can compare the whole message or,
// where it ends in a decoder's own detail, just its start.
std::string img_inspect_error(std::string bytes) {
  auto out = document_readers::inspect_local_image(img_image_input(std::move(bytes)));
  return out ? std::string("ok") : out.error().message;
}

}  // namespace

// The workspace base supplies the folder ws and the context passed to the tool. The tests stop as
// soon as convert returns false, because the file they would read next is not there.
class LocalImage : public ::testing::Test, public oxv::testing::ToolWorkspace {
 protected:
  // ImageMagick writes the image `spec` in `format` to ws/name.
  bool convert(const std::string& spec, const std::string& format, const std::string& name) {
    auto program = oxv::process::find_in_path("convert");
    if (!program) {
      // ADD_FAILURE records the failure and carries on, which a function returning bool needs: the
      // fatal macros work only in functions returning void.
      ADD_FAILURE() << "convert is missing: apt-get install imagemagick";
      return false;
    }
    oxv::process::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    // The format prefix decides what ImageMagick writes, over the extension of the name. This is
    // how looks.jpg comes to hold a PNG.
    auto out = oxv::process::run({program->string(), spec, format + ":" + (ws / name).string()}, options);
    EXPECT_TRUE(out && out->success()) << (out ? out->err : out.error());
    return out && out->success();
  }
};

TEST_F(LocalImage, ReportsAcceptedFormatsFromTheirHeaders) {
  // The first row gives a PNG a .jpg name and expects png back. The exclamation mark in a size
  // makes ImageMagick use exactly that width and height.
  const struct {
    std::string spec, format, name;
    std::string want_format, mime;
    uint32_t width, height;
  } cases[] = {
      {"xc:red[1920x1080!]", "png", "looks.jpg", "png", "image/png", 1920, 1080},
      {"xc:blue[1x3!]", "jpeg", "tall.jpeg", "jpeg", "image/jpeg", 1, 3},
      {"xc:green[33x20!]", "webp", "w.webp", "webp", "image/webp", 33, 20},
  };
  const doc_tools::ImageInspectLocalTool tool;
  for (const auto& c : cases) {
    if (!convert(c.spec, c.format, c.name)) return;
    auto out = tool.execute(Json{{"path", c.name}}, context);
    ASSERT_TRUE(out) << out.error().message;
    const Json& v = out->structured;
    EXPECT_TRUE(out->blocks.empty());
    EXPECT_EQ(v["format"], c.want_format);
    EXPECT_EQ(v["mime"], c.mime);
    EXPECT_EQ(v["width"], c.width);
    EXPECT_EQ(v["height"], c.height);
    // One side is widened first, as two 32-bit factors would be multiplied in 32 bits and wrap for
    // very large images.
    EXPECT_EQ(v["pixel_count"], uint64_t{c.width} * c.height);
    EXPECT_EQ(v["source"]["path"], (ws / c.name).string());
    EXPECT_EQ(v["source"]["read_only"], true);
  }
  auto wide = tool.execute(Json{{"path", "looks.jpg"}}, context);
  // 1920 / 1080 written in full shows that the ratio is stored as an unrounded double. The 1 by 3
  // image below checks a ratio under one.
  EXPECT_EQ(oxv::json::compact(wide->structured["aspect_ratio"]), "1.7777777777777777");
  std::vector<std::string> keys;
  for (const auto& [key, value] : wide->structured.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "kind", "source", "format", "mime", "width", "height", "pixel_count",
                                            "aspect_ratio", "metadata_only"}));
  EXPECT_EQ(oxv::json::compact(tool.execute(Json{{"path", "tall.jpeg"}}, context)->structured["aspect_ratio"]),
            "0.3333333333333333");

  // A PNG has 8 bytes of signature and then a header chunk of 25, so 33 bytes end right after it.
  // Cut at 20 bytes, the signature and the width are there but the height is not, which must be a
  // metadata error and not an unknown format.
  const std::string png = oxv::testing::read_file(ws / "looks.jpg");
  EXPECT_TRUE(img_inspect_error(png.substr(0, 20)).starts_with("image_metadata_invalid: 图片尺寸读取失败 (")) << img_inspect_error(png.substr(0, 20));
  EXPECT_EQ(img_inspect_error(png.substr(0, 33)), "ok");  // the header alone is enough
}

TEST_F(LocalImage, RefusesOtherFormatsByName) {
  const struct {
    std::string format, name;
  } others[] = {{"gif", "Gif"}, {"tiff", "Tiff"}, {"bmp", "Bmp"}};
  for (const auto& o : others) {
    if (!convert("xc:red[4x4!]", o.format, "i." + o.format)) return;
    EXPECT_EQ(img_inspect_error(oxv::testing::read_file(ws / ("i." + o.format))),
              "image_format_unsupported: 当前构建不支持 " + o.name);
  }
  // Nothing usable follows the four signature bytes, so the refusal by name has to come before any
  // attempt to read a size.
  EXPECT_EQ(img_inspect_error("qoif...."), "image_format_unsupported: 当前构建不支持 Qoi");
  EXPECT_EQ(img_inspect_error(std::string("\x76\x2f\x31\x01", 4)), "image_format_unsupported: 当前构建不支持 OpenExr");
  EXPECT_TRUE(img_inspect_error("just some text").starts_with("image_format_unsupported: 无法识别本地图片 ("));
  EXPECT_TRUE(img_inspect_error("\xFF\xD8\xFF\xE0\x00\x10JFIF").starts_with("image_metadata_invalid: 图片尺寸读取失败 ("));
}

// A known signature is one the format is accepted or refused by name for; anything else is unknown.
TEST(LocalImageSignature, KnownSignaturesMatchTheRefusals) {
  // The explicit lengths keep the zero bytes inside the RIFF rows, where a plain literal would end
  // at the first one. The WAVE row shows that RIFF alone is not enough: the four letters at offset
  // 8 decide.
  struct Case { std::string bytes; bool known; } cases[] = {
      {std::string("\x89PNG\r\n\x1A\n", 8), true},
      {"\xFF\xD8\xFF\xE0", true},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {"GIF89a", true},
      {"qoif....", true},
      {std::string("\x76\x2f\x31\x01", 4), true},
      {"just some text", false},
      {"", false},
      {std::string("RIFF\x10\0\0\0WAVE", 12), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(document_readers::has_known_image_signature(c.bytes), c.known) << c.bytes;
    auto accepted = document_readers::accepted_local_image(c.bytes);
    // A refusal alone does not mean unknown. GIF89a is refused too, but by name, so only the
    // message for unidentified bytes counts here.
    const bool unrecognised =
        !accepted && accepted.error().message.starts_with("image_format_unsupported: 无法识别本地图片");
    EXPECT_EQ(unrecognised, !c.known) << c.bytes;
  }
}
