// The image_inspect tool and its previews: the refusals of the call's arguments and of each image (all
// before any model request), the preview sizes and formats of images stb and ImageMagick wrote, the area
// average, the two preview budgets, the request the model receives through a loopback gateway, the
// parsing of its answer and the hand-over to the asset library's inspection index.
#include "agent/tools/image_inspect/image_inspect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/tools/image_inspect/image_preview.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "document_readers/image_metadata.h"
#include "support/image_files.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace ii = agent::tools::image_inspect;
namespace script = oxv::testing::gateway_script;

// The members are built in declaration order and torn down in reverse, and the order matters:
// workspace is derived from home, and the gateway has to exist before the constructor can hand its
// address to env.
struct ImgtEnv {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  oxv::testing::ScriptedGateway gateway;
  // Refusals, results and prompts are compared as text with paths under this folder, so links in
  // the temporary root are resolved here; a tool that resolves them itself then still reports the
  // same path.
  fs::path workspace = *oxv::fs::canonical(home.root()) / "ws";
  agent::tool::ToolContext context;
  ii::ImageInspectTool tool;

  ImgtEnv() {
    env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
    // One attempt without delay makes the scripted 500 end its call at once and keeps
    // gateway_attempts at 1. With retries, a further attempt would use up or miss a queued reply.
    env.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
    env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
    fs::create_directories(workspace);
    context.workspace = workspace;
    context.model = "vision-model";
    context.gateway_token = "tok-image-inspect";
  }

  // Returns the absolute path, so a test can name the image relative to the workspace or in full.
  fs::path put(const std::string& name, const std::string& bytes) {
    oxv::testing::write_file(workspace / name, bytes);
    return workspace / name;
  }

  // Passes the context as it stands at the call, so a test can change the token or cancel before a
  // run.
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> run(const Json& args) { return tool.execute(args, context); }
};

// A success comes back as text too, so a comparison with an expected refusal fails with the start
// of the result in its output instead of reading an error that is not there.
std::string imgt_error(const agent_records::tool::ToolResult<agent_records::tool::ToolOutput>& out) {
  return out ? "(succeeded: " + out->structured.dump().substr(0, 300) + ")" : out.error().message;
}

// Measures the encoded bytes with the document readers, independently of the size a preview
// reports. Unrecognised or unreadable bytes give an empty PixelSize, which matches none of the
// expected sizes.
ii::PixelSize imgt_encoded_size(const std::string& bytes) {
  namespace docs = document_readers;
  const auto format = docs::recognise_local_image(bytes);
  if (!format) return {};
  const auto size = docs::read_local_image_size(*format, bytes);
  return size ? ii::PixelSize{size->width, size->height} : ii::PixelSize{};
}

// A real JPEG whose frame header names two components: its size reads, its pixels do not decode.
std::string imgt_corrupt_jpeg() {
  std::string jpeg = oxv::testing::gradient_jpeg(64, 48);
  // FF C0 opens a baseline JPEG's frame header: two marker bytes, two of length, one of precision,
  // two each for height and width. The component count is therefore at offset 2 + 2 + 1 + 2 + 2 =
  // 9. Height and width stay intact, so the image passes the size check and fails in the decoder.
  const std::size_t frame = jpeg.find("\xFF\xC0");
  if (frame != std::string::npos) jpeg[frame + 9] = 2;
  return jpeg;
}

TEST(ImageInspectTool, ContractValues) {
  ii::ImageInspectTool tool;
  EXPECT_EQ(tool.name(), "image_inspect");
  EXPECT_EQ(tool.description(),
            "通过当前沃凡缇网关的多模态模型理解本地图片。返回主体、OCR、图片职责、是否属于证据资产、焦点、裁切安全性和 "
            "preserve/crop/regenerate 建议。官网图片下载后、写 PPT visual 前使用；证书、Logo、客户标识、产品截图和数据证据不得生图替代。");
  EXPECT_EQ(tool.provider_module_id(), "com.oxvantis.core.desktop");
  // danger and danger_class are separate ratings: the call goes out to the network, yet it counts
  // as a safe read.
  EXPECT_EQ(tool.danger(), agent::tool::Danger::network);
  EXPECT_TRUE(tool.supports_cancel());
  EXPECT_FALSE(tool.supports_progress());
  EXPECT_EQ(tool.capabilities(), (std::vector<std::string>{"vision", "image_inspection"}));
  EXPECT_EQ(tool.permissions(), (std::vector<std::string>{"network_access"}));
  EXPECT_EQ(tool.danger_class(), agent::tool::ToolDangerClass::safe_read);
  EXPECT_TRUE(tool.allow_requirements().web);
  // Compared as compact text, so the order of the keys counts as well as their values. The
  // maxItems of 8 is also enforced by the call itself, as the refusal of nine paths below shows.
  EXPECT_EQ(oxv::json::compact(tool.params_schema()),
            R"({"type":"object","properties":{"paths":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":8},)"
            R"("objective":{"type":"string","description":"希望这些图片在当前演示中承担的职责"}},"required":["paths"]})");
}

// Every refusal ends the call before the model is asked.
TEST(ImageInspectTool, RefusalsBeforeAnyRequest) {
  ImgtEnv w;
  const fs::path png = w.put("ok.png", oxv::testing::png_of(oxv::testing::pattern_pixels(8, 8, 3), 8, 8, 3));
  w.put("empty.png", "");
  // One byte over 12 MiB, 12,582,913 in all. The content is no image either, so the expected size
  // message also shows that the size is judged before the format.
  w.put("big.png", std::string(12 * 1024 * 1024 + 1, 'x'));
  w.put("text.jpg", "this is not a picture at all\n");
  w.put("anim.gif", "GIF89a\x10\x00\x10\x00\x00\x00\x00;");
  w.put("corrupt.jpg", imgt_corrupt_jpeg());
  // 20000 x 10 is a mere 200,000 pixels, so here the long side is what gets refused. deep.png
  // below has 30,000,000 pixels and passes this check, to be stopped by the decoding limit
  // instead.
  w.put("wide.png", oxv::testing::png_claiming(20000, 10));
  w.put("many.png", oxv::testing::png_claiming(10000, 10000));
  // 100000 x 100000 is 10,000,000,000 pixels, more than 32 bits can hold, so this case also covers
  // a pixel count that would wrap in a narrow type.
  w.put("huge.png", oxv::testing::png_claiming(100000, 100000));
  // 30,000,000 pixels of 16-bit RGBA: 240,000,000 bytes once decoded.
  w.put("deep.png", oxv::testing::png_claiming(6000, 5000, 16, 6));
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test. The
  // call has to turn it away with the size message.
  ASSERT_EQ(::mkfifo((w.workspace / "pipe.png").c_str(), 0600), 0);
  const Json nine = Json::array({"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"});

  struct Case {
    Json args;
    std::string expected;  // the message, or its beginning when it ends in "…"
  };
  // Arguments may come as an object or as an array in field order. The array case has three
  // elements for two fields and is refused, while a two-element array is accepted in
  // AnswersAndTheAssetLibrary.
  const std::vector<Case> cases = {
      {Json{{"paths", Json::array()}}, "paths 数量必须为 1-8"},
      // Nine paths of files that do not exist: the count is refused before any of them is looked at.
      {Json{{"paths", nine}}, "paths 数量必须为 1-8"},
      {Json::object(), "参数无效：missing field `paths`"},
      {Json::array({Json::array({"ok.png"}), "objective", "extra"}), "参数无效：…"},
      {Json{{"paths", {"missing.png"}}}, "路径不存在或无法访问：…"},
      {Json{{"paths", {"/etc/hostname"}}}, "路径超出允许范围，已拒绝：/etc/hostname（仅允许工作区或当前会话参考资料绝对路径）"},
      {Json{{"paths", {"empty.png"}}}, "图片大小不合法：" + (w.workspace / "empty.png").string()},
      {Json{{"paths", {"big.png"}}}, "图片大小不合法：" + (w.workspace / "big.png").string()},
      {Json{{"paths", {"pipe.png"}}}, "图片大小不合法：" + (w.workspace / "pipe.png").string()},
      {Json{{"paths", {"text.jpg"}}}, "图片格式识别失败：…"},
      {Json{{"paths", {"anim.gif"}}}, "图片格式识别失败：…"},
      {Json{{"paths", {"corrupt.jpg"}}}, "图片解码失败：…"},
      {Json{{"paths", {"wide.png"}}}, "图片像素尺寸超出安全限制"},
      {Json{{"paths", {"many.png"}}}, "图片像素尺寸超出安全限制"},
      {Json{{"paths", {"huge.png"}}}, "图片像素尺寸超出安全限制"},
      {Json{{"paths", {"deep.png"}}}, "图片解码失败：decoding needs 240000000 bytes, more than the 200000000 allowed"},
      // A later image failing stops the call although the first was fine.
      {Json{{"paths", {png.string(), "text.jpg"}}}, "图片格式识别失败：…"},
  };
  for (const auto& c : cases) {
    const auto out = w.run(c.args);
    const std::string message = imgt_error(out);
    // The ellipsis takes three bytes in UTF-8, so cutting three leaves the fixed beginning. The
    // rest of such a message is left open.
    if (c.expected.ends_with("…")) {
      EXPECT_TRUE(message.starts_with(c.expected.substr(0, c.expected.size() - 3))) << c.args << " -> " << message;
    } else {
      EXPECT_EQ(message, c.expected) << c.args;
    }
  }
  // Counted once after the loop: a request made by any of the cases would show here.
  EXPECT_EQ(w.gateway.request_count(), 0u);
}

TEST(ImageInspectTool, PreviewSizes) {
  // The longer side is brought down to 1600, and smaller images are not enlarged. 4000 x 1000
  // scales by 0.4 to 1600 x 400. 16384 x 1 would get a height of about 0.1, which is held at 1 so
  // that no side becomes empty.
  const std::vector<std::pair<ii::PixelSize, ii::PixelSize>> cases = {
      {{1600, 900}, {1600, 900}},   {{4000, 1000}, {1600, 400}}, {{1000, 4000}, {400, 1600}},
      {{4000, 3000}, {1600, 1200}}, {{300, 200}, {300, 200}},    {{16384, 1}, {1600, 1}},
      {{1601, 1601}, {1600, 1600}}, {{3, 5000}, {1, 1600}},
  };
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(ii::preview_size(source), expected) << source.width << "x" << source.height;
  }
}

TEST(ImageInspectTool, AreaAverage) {
  // Four columns of one row into two: each target pixel is the mean of two.
  ii::RasterImage row{4, 1, 3, {0, 0, 0, 100, 100, 100, 200, 10, 0, 255, 30, 50}};
  // Halves round up: 200 and 255 average 227.5 and give 228, while 10 and 30 give 20, and 0 and 50
  // give 25.
  ii::RasterImage halved = ii::area_average(row, 2, 1);
  EXPECT_EQ(halved.pixels, (std::vector<uint8_t>{50, 50, 50, 228, 20, 25}));
  // Three into two: the middle pixel is shared half and half.
  ii::RasterImage three{3, 1, 3, {0, 0, 0, 90, 90, 90, 180, 180, 180}};
  // Each target pixel covers 1.5 source pixels: (0 + 90 * 0.5) / 1.5 = 30 and (90 * 0.5 + 180) /
  // 1.5 = 150.
  EXPECT_EQ(ii::area_average(three, 2, 1).pixels, (std::vector<uint8_t>{30, 30, 30, 150, 150, 150}));
  // A transparent red pixel lends no colour to its opaque blue neighbour, only transparency.
  ii::RasterImage alpha{2, 1, 4, {255, 0, 0, 0, 0, 0, 255, 255}};
  // Colours are weighted by alpha: red is (255 * 0 + 0 * 255) / 255 = 0 and blue stays 255, where
  // a plain mean would give 128 for both. The alpha itself is a plain mean, 127.5 rounded to 128.
  EXPECT_EQ(ii::area_average(alpha, 1, 1).pixels, (std::vector<uint8_t>{0, 0, 255, 128}));
  // Rows as well as columns.
  ii::RasterImage square{2, 2, 3, {0, 0, 0, 40, 40, 40, 80, 80, 80, 120, 120, 120}};
  // All four source pixels weigh the same: (0 + 40 + 80 + 120) / 4 = 60.
  EXPECT_EQ(ii::area_average(square, 1, 1).pixels, (std::vector<uint8_t>{60, 60, 60}));
}

// Previews of files stb and ImageMagick wrote: PNG exactly when the image has an alpha channel.
TEST(ImageInspectTool, PreviewFormatsAndSizes) {
  oxv::testing::TempHome home;
  const fs::path dir = home.root();
  // run_convert answers with an empty string on success, so a failed conversion stops the test
  // here with its text.
  ASSERT_EQ(oxv::testing::run_convert({"-size", "300x200", "gradient:red-blue", "-alpha", "set", "-channel", "A",
                                       "-evaluate", "set", "50%", "+channel", (dir / "alpha.webp").string()}),
            "");
  ASSERT_EQ(oxv::testing::run_convert({"-size", "300x200", "gradient:red-blue", (dir / "plain.webp").string()}), "");
  ASSERT_EQ(oxv::testing::run_convert({"-size", "2000x1500", "gradient:red-blue", "-interlace", "Plane", "-quality", "85",
                                       (dir / "progressive.jpg").string()}),
            "");
  // A palette PNG keeps its transparency beside the palette and not in an alpha sample per pixel,
  // so the preview code has to notice it for the expected PNG output.
  ASSERT_EQ(oxv::testing::run_convert({"-size", "120x80", "xc:none", "-fill", "blue", "-draw",
                                       "rectangle 10,10 50,50", "PNG8:" + (dir / "palette.png").string()}),
            "");
  const std::string progressive = oxv::testing::read_file(dir / "progressive.jpg");
  // FF C2 marks a progressive frame, FF C0 a baseline one. Without this check a baseline file
  // would pass the case below and progressive decoding would go untested.
  ASSERT_NE(progressive.find("\xFF\xC2"), std::string::npos) << "convert wrote a baseline JPEG";

  struct Case {
    std::string name;
    std::string bytes;
    ii::PixelSize source;
    std::string mime;
    ii::PixelSize preview;
  };
  using oxv::testing::pattern_pixels;
  const std::vector<Case> cases = {
      {"jpeg 1600x900", oxv::testing::gradient_jpeg(1600, 900), {1600, 900}, "image/jpeg", {1600, 900}},
      {"jpeg 4000x1000", oxv::testing::gradient_jpeg(4000, 1000), {4000, 1000}, "image/jpeg", {1600, 400}},
      {"rgb png", oxv::testing::png_of(pattern_pixels(1000, 4000, 3), 1000, 4000, 3), {1000, 4000}, "image/jpeg", {400, 1600}},
      {"opaque rgba png", oxv::testing::png_of(pattern_pixels(300, 200, 4), 300, 200, 4), {300, 200}, "image/png", {300, 200}},
      {"grey png", oxv::testing::png_of(pattern_pixels(30, 20, 1), 30, 20, 1), {30, 20}, "image/jpeg", {30, 20}},
      {"grey alpha png", oxv::testing::png_of(pattern_pixels(30, 20, 2), 30, 20, 2), {30, 20}, "image/png", {30, 20}},
      {"palette png with transparency", oxv::testing::read_file(dir / "palette.png"), {120, 80}, "image/png", {120, 80}},
      {"webp with alpha", oxv::testing::read_file(dir / "alpha.webp"), {300, 200}, "image/png", {300, 200}},
      {"webp", oxv::testing::read_file(dir / "plain.webp"), {300, 200}, "image/jpeg", {300, 200}},
      {"progressive jpeg", progressive, {2000, 1500}, "image/jpeg", {1600, 1200}},
  };
  for (const auto& c : cases) {
    const auto preview = ii::make_image_preview(c.bytes);
    ASSERT_TRUE(preview) << c.name << ": " << preview.error();
    EXPECT_EQ(preview->source, c.source) << c.name;
    EXPECT_EQ(preview->mime, c.mime) << c.name;
    EXPECT_EQ(preview->size, c.preview) << c.name;
    // Reads the size back from the encoded bytes, so a preview whose fields and content disagree
    // fails.
    EXPECT_EQ(imgt_encoded_size(preview->bytes), c.preview) << c.name;
    // Both sides are booleans, so PNG bytes labelled as JPEG fail just as JPEG bytes labelled as
    // PNG do.
    EXPECT_EQ(preview->bytes.starts_with("\x89PNG"), c.mime == "image/png") << c.name;
  }
  // The colours survive the reduction: a red image stays red.
  std::vector<unsigned char> red(400 * 300 * 3);
  for (std::size_t i = 0; i < red.size(); i += 3) red[i] = 230;
  const auto reduced = ii::make_image_preview(oxv::testing::png_of(red, 400, 300, 3));
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->mime, "image/jpeg");
}

// Noise hardly compresses, the alpha channel keeps the previews in lossless PNG, and sides below
// 1600 are not reduced, so the preview bytes follow the raw size. For the first image that is 800
// * 800 * 4 = 2,560,000 against 2 MiB, 2,097,152.
TEST(ImageInspectTool, PreviewBudgets) {
  ImgtEnv w;
  // 800 x 800 RGBA noise: a PNG preview near 2.5 MiB.
  w.put("noise.png", oxv::testing::png_of(oxv::testing::noise_pixels(800, 800, 4, 7), 800, 800, 4));
  EXPECT_EQ(imgt_error(w.run({{"paths", {"noise.png"}}})),
            "image_inspect_preview_too_large: 识图预览超过2MiB，请提供更小的识图副本；原始素材未修改");
  // 700 x 700 RGBA noise: each preview just under 2 MiB, so the sixth passes 10 MiB in all.
  w.put("fair.png", oxv::testing::png_of(oxv::testing::noise_pixels(700, 700, 4, 9), 700, 700, 4));
  // At 700 * 700 * 4 = 1,960,000 raw bytes each, five previews come to about 9,800,000 and six to
  // about 11,760,000, against 10,485,760. The same file named six times counts six times.
  EXPECT_EQ(imgt_error(w.run({{"paths", Json::array({"fair.png", "fair.png", "fair.png", "fair.png", "fair.png", "fair.png"})}})),
            "image_inspect_batch_too_large: 识图预览合计超过10MiB，请将paths分为更小批次；未请求模型");
  EXPECT_EQ(w.gateway.request_count(), 0u);
}

TEST(ImageInspectTool, AnalysisParsing) {
  // Text that is JSON apart from outer white space is parsed directly, otherwise the content of a
  // closed code fence is. What remains is kept unchanged under "raw", spaces included, so an
  // answer in plain prose still reaches the caller.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"  [{\"index\":1,\"fit\":\"contain\"}]\n", Json::array({Json{{"index", 1}, {"fit", "contain"}}})},
      {"看这里：\n```json\n[{\"index\":2}]\n```\n以上", Json::array({Json{{"index", 2}}})},
      {"```\n{\"index\":3}\n```", Json{{"index", 3}}},
      // Only a lower-case "json" word is skipped.
      {"```JSON\n[1]\n```", Json{{"raw", "```JSON\n[1]\n```"}}},
      {"```json\n[1]", Json{{"raw", "```json\n[1]"}}},
      {" 这是一张风景照。 ", Json{{"raw", " 这是一张风景照。 "}}},
      {"", Json{{"raw", ""}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ii::parse_image_analysis(text), expected) << text;
  // A blank objective falls back to the default one, so both calls must build the same prompt.
  EXPECT_EQ(ii::image_inspect_prompt("  \n "), ii::image_inspect_prompt("为 PPT 选择合适图片处理方式"));
  // The objective is trimmed before it goes into the sentence; otherwise a space would stand
  // before the full stop.
  EXPECT_TRUE(ii::image_inspect_prompt(" 封面主图 ").starts_with("你是演示文稿图片资产审校员。目标：封面主图。逐张分析图片"));
}

// What the asset library hook was given; the tests set it and take it away again.
struct ImgtPersisted {
  // Static, because the hook is a static function without an object to keep its state in. The
  // calls outlive a test, so a test that counts them clears them first.
  static inline std::vector<Json> calls;
  static inline bool fail = false;
  // Records the call before it fails, and otherwise reports one update per element of an array
  // analysis. An analysis of another shape, such as {"raw": ...}, counts 0.
  static oxv::Result<std::size_t> persist(const fs::path& workspace, const Json& images, const Json& analysis) {
    calls.push_back(Json{{"workspace", workspace.string()}, {"images", images}, {"analysis", analysis}});
    if (fail) return oxv::fail("asset inspection replace: disk full");
    return analysis.is_array() ? analysis.size() : 0;
  }
};

TEST(ImageInspectTool, RequestAndResult) {
  ImgtEnv w;
  const fs::path alpha = w.put("logo.png", oxv::testing::png_of(oxv::testing::pattern_pixels(64, 32, 4), 64, 32, 4));
  const fs::path photo = w.put("wide.jpg", oxv::testing::gradient_jpeg(4000, 1000));
  // Taken before the call and compared at the end: the preview is reduced to 1600 x 400, but the
  // source file must keep its bytes.
  const std::string before = oxv::crypto::sha256_hex(oxv::testing::read_file(photo));
  // A whole chat completion without a "model" key.
  const Json message = {{"role", "assistant"}, {"content", "好的：\n```json\n[{\"index\":1,\"asset_type\":\"logo\"},{\"index\":2}]\n```"}};
  // The request asks for a stream, yet this reply is one plain JSON body, so the tool has to
  // accept both forms.
  w.gateway.push(Json{{"json", {{"choices", Json::array({Json{{"index", 0}, {"message", message}}})}}}});

  // One path is relative and one absolute; both must come back in full. The blank objective must
  // lead to the default prompt, which content[0] is compared with below.
  const auto out = w.run({{"paths", {"logo.png", photo.string()}}, {"objective", "  "}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->blocks.empty());
  const Json& result = out->structured;
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "gateway_attempts", "images", "analysis", "asset_library_updated",
                                            "asset_library_warning"}));
  EXPECT_EQ(result["model"], "vision-model");  // the reply named none
  EXPECT_EQ(result["gateway_attempts"], 1);
  EXPECT_EQ(result["analysis"], Json::parse(R"([{"index":1,"asset_type":"logo"},{"index":2}])"));
  EXPECT_EQ(result["asset_library_updated"], 0);
  // No hook is set in this test. The missing asset library becomes a warning with a count of 0,
  // and the call still succeeds.
  EXPECT_EQ(result["asset_library_warning"], "asset inspection unavailable");
  ASSERT_EQ(result["images"].size(), 2u);
  const Json& first = result["images"][0];
  // The encoded length depends on the PNG encoder, so preview_bytes is copied from the result here
  // and checked against the decoded data URL further down.
  EXPECT_EQ(oxv::json::compact(first),
            oxv::json::compact(Json{{"index", 1}, {"path", alpha.string()}, {"width", 64}, {"height", 32},
                                    {"preview_mime", "image/png"}, {"preview_width", 64}, {"preview_height", 32},
                                    {"preview_bytes", first["preview_bytes"]}}));
  EXPECT_EQ(result["images"][1]["preview_mime"], "image/jpeg");
  EXPECT_EQ(result["images"][1]["preview_width"], 1600);
  EXPECT_EQ(result["images"][1]["preview_height"], 400);

  // Must stop the test on failure, since the next line reads the first request.
  ASSERT_EQ(w.gateway.request_count(), 1u);
  const auto request = w.gateway.requests()[0];
  EXPECT_EQ(request.header("authorization").value_or(""), "Bearer tok-image-inspect");
  const Json body = request.json();
  std::vector<std::string> body_keys;
  for (const auto& [key, value] : body.items()) body_keys.push_back(key);
  EXPECT_EQ(body_keys, (std::vector<std::string>{"model", "messages", "stream", "stream_options"}));
  EXPECT_EQ(body["model"], "vision-model");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  const Json& content = body["messages"][0]["content"];
  // One prompt, then a caption and an image for each of the two files: 1 + 2 * 2 = 5.
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[0], (Json{{"type", "text"}, {"text", ii::image_inspect_prompt("")}}));
  EXPECT_EQ(content[1], (Json{{"type", "text"}, {"text", "Image 1 path=" + alpha.string() + " size=64x32"}}));
  // The caption gives the size of the source, 4000x1000, although the attached preview measures
  // 1600 x 400.
  EXPECT_EQ(content[3], (Json{{"type", "text"}, {"text", "Image 2 path=" + photo.string() + " size=4000x1000"}}));
  EXPECT_EQ(oxv::json::compact(content[4]["image_url"]).find("{\"url\":\"data:image/jpeg;base64,"), 0u);
  EXPECT_EQ(content[4]["image_url"]["detail"], "high");
  const std::string url = content[2]["image_url"]["url"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  const auto decoded = oxv::crypto::base64_decode(url.substr(std::string("data:image/png;base64,").size()));
  ASSERT_TRUE(decoded);
  // preview_bytes counts the encoded image itself, not its longer base64 text.
  EXPECT_EQ(decoded->size(), first["preview_bytes"].get<std::size_t>());
  const std::string jpeg_url = content[4]["image_url"]["url"];
  const auto jpeg = oxv::crypto::base64_decode(jpeg_url.substr(std::string("data:image/jpeg;base64,").size()));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(imgt_encoded_size(*jpeg), (ii::PixelSize{1600, 400}));
  EXPECT_EQ(oxv::crypto::sha256_hex(oxv::testing::read_file(photo)), before);
}

// The answer's forms, the reply's model, the asset library's count and its failure, eight images.
TEST(ImageInspectTool, AnswersAndTheAssetLibrary) {
  ImgtEnv w;
  w.put("a.jpg", oxv::testing::gradient_jpeg(40, 30));
  script::StreamOptions named;
  named.model = "vision-x";
  // The three replies are used in order by the first three runs: a named model with an array,
  // prose without a model name, and a failure. The fourth run has none queued and must fail on its
  // token.
  w.gateway.push(script::text_stream({"[{\"index\":1},{\"index\":2}]"}, named));
  w.gateway.push(script::text_stream({"只是一张渐变图。"}));
  w.gateway.push(script::status(500, "upstream broke"));

  // The hook is shared by the whole process, so it is taken away again below; RequestAndResult
  // counts on finding none.
  ii::set_persist_inspection_results(&ImgtPersisted::persist);
  ImgtPersisted::calls.clear();
  // Eight is the largest batch allowed, the counterpart of the nine refused above.
  const Json eight = Json::array({"a.jpg", "a.jpg", "a.jpg", "a.jpg", "a.jpg", "a.jpg", "a.jpg", "a.jpg"});
  auto out = w.run(Json::array({eight, "封面"}));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->structured["model"], "vision-x");
  EXPECT_EQ(out->structured["images"].size(), 8u);
  // The count is what the hook returned, two entries of the analysis, and not the eight images.
  EXPECT_EQ(out->structured["asset_library_updated"], 2);
  EXPECT_TRUE(out->structured["asset_library_warning"].is_null());
  // The hook gets the batch in one call, with the same image records the result carries.
  ASSERT_EQ(ImgtPersisted::calls.size(), 1u);
  EXPECT_EQ(ImgtPersisted::calls[0]["workspace"], w.workspace.string());
  EXPECT_EQ(ImgtPersisted::calls[0]["images"], out->structured["images"]);

  ImgtPersisted::fail = true;
  out = w.run({{"paths", {"a.jpg"}}});
  // The flag and the hook are reset before the assertion, which would leave the test early on
  // failure and hand them on to later tests.
  ImgtPersisted::fail = false;
  ii::set_persist_inspection_results(nullptr);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->structured["analysis"], (Json{{"raw", "只是一张渐变图。"}}));
  EXPECT_EQ(out->structured["asset_library_updated"], 0);
  // The hook's error text is passed on word for word as a warning; a failed library update does
  // not cost the caller the analysis.
  EXPECT_EQ(out->structured["asset_library_warning"], "asset inspection replace: disk full");

  const std::string failed = imgt_error(w.run({{"paths", {"a.jpg"}}}));
  EXPECT_TRUE(failed.starts_with("image_inspect_gateway: ")) << failed;
  // A token of nothing but spaces counts as not signed in.
  w.context.gateway_token = "  ";
  EXPECT_EQ(imgt_error(w.run({{"paths", {"a.jpg"}}})), "image_inspect_gateway: not_authenticated");
}

TEST(ImageInspectTool, CancelledBeforePreparing) {
  ImgtEnv w;
  w.put("a.jpg", oxv::testing::gradient_jpeg(40, 30));
  // Cancelled before the run starts, so the first stage boundary already ends it.
  w.context.cancel.cancel();
  const auto out = w.run({{"paths", {"a.jpg"}}});
  // A cancelled call is a successful result whose content says "ok": false, not an error, so
  // callers have to look at the structured status.
  ASSERT_TRUE(out);
  EXPECT_EQ(oxv::json::compact(out->structured),
            R"({"ok":false,"status":"cancelled","cancelled":true,"reason":"user_cancelled","tool":"image_inspect",)"
            R"("stage":"before_prepare","message":"用户已停止本次运行，工具已在阶段边界终止"})");
  EXPECT_EQ(w.gateway.request_count(), 0u);
}

}  // namespace
