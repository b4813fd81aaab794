// The reference style analysis on pictures and decks the tests write, against the in-process scripted
// gateway: the vision request it sends, the answers it accepts, the local fallback and the refusals.
#include <sys/stat.h>
#include <webp/encode.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/zip.h"
#include "office_engine/ppt_reference_style.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/image_files.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace rs = ppt_reference_style;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

// Packed RGB rows without padding, three bytes a pixel. The cast comes first so that the product
// is computed in size_t rather than int.
std::vector<unsigned char> rsa_solid(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
  }
  return pixels;
}

// PNG is lossless, so the colour survives exactly; the palette checks rely on this, as 128 must
// come back as hex 80.
std::string rsa_png(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
  return oxv::testing::png_of(rsa_solid(width, height, r, g, b), width, height, 3);
}

// The encoder allocates the output buffer, so the bytes are copied into the string before WebPFree
// releases it. The stride is width * 3 because the rows have no padding. WebP is lossy here, so
// callers check sizes and not colours.
std::string rsa_webp(int width, int height) {
  const auto pixels = rsa_solid(width, height, 40, 90, 200);
  uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGB(pixels.data(), width, height, width * 3, 90, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// next line reads them. Opening truncates, which lets a test reuse one path for several pictures.
void rsa_write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A complete answer that the analysis accepts. Tests copy it and change single members, so a
// refusal can be traced to that change. Its colour is written "#1a2b3c" to show the clean-up to
// "1A2B3C".
Json rsa_answer() {
  return Json::parse(R"({"palette_direction":"深灰蓝底，暖金强调","typography_profile":"stage-display","density":"spacious",
    "recommended_master":"stage","image_treatment":"主体保留","composition":"一页一个中心","layout_bias":["metric-focus","hero-right"],
    "avoid":["随机配色"],"primary_color":"#1a2b3c"})");
}

// Members are destroyed in reverse order: the gateway goes first, then the setting overrides are
// undone, and the temporary home goes last. Each instance has its own gateway, so request counts
// start at zero.
struct RsaEnv {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  oxv::testing::ScriptedGateway gateway;
  fs::path ws;
  fs::path outside;
  rs::ReferenceRun run;

  RsaEnv() {
    env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
    // No delay and a single attempt: a test that scripts one failing reply reaches the fallback at
    // once instead of asking again.
    env.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
    env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
    // The root is made canonical because the vision request names pictures by path, and a
    // symlinked temporary folder would otherwise make the expected text differ. The folder
    // `outside` is a sibling of the workspace, for files that exist but lie beyond it.
    ws = *oxv::fs::canonical(home.root()) / "ws";
    outside = *oxv::fs::canonical(home.root()) / "outside";
    fs::create_directories(ws);
    fs::create_directories(outside);
    run.workspace = ws;
  }

  // The reference is passed on as given, so tests can hand over a string, an array or a value of
  // the wrong type.
  std::optional<rs::ReferenceStyleProfile> analyze(const Json& style_reference) {
    return rs::analyze_style_references(Json{{"style_reference", style_reference}}, "tok-ref", run, nullptr);
  }
};

// The package holds the theme part alone, which is enough for the analysis. A failed ASSERT leaves
// only this helper; the calling test goes on.
void rsa_theme_deck(const fs::path& path, const std::string& theme) {
  auto written =
      oxv::zip::write_atomic(path, [&](oxv::zip::Writer& w) { return w.add_file("ppt/theme/theme1.xml", theme); });
  ASSERT_TRUE(written);
}

// The accent 1 content is inserted as raw markup, so a case can choose between srgbClr and sysClr.
// Accent 2 is fixed at ED7D31 and shows up when accent 1 has no usable value.
std::string rsa_theme(std::string_view accent, std::string_view major_font) {
  return "<a:theme><a:clrScheme><a:dk1><a:sysClr val=\"windowText\"/></a:dk1><a:accent1>" + std::string(accent) +
         "</a:accent1><a:accent2><a:srgbClr val=\"ED7D31\"/></a:accent2></a:clrScheme><a:fontScheme><a:majorFont>" +
         std::string(major_font) + "</a:majorFont></a:fontScheme></a:theme>";
}

TEST(ReferenceStyleImage, DecodeChecksFormatsAndLimitsBeforeDecoding) {
  auto png = rs::decode_reference_image(rsa_png(30, 20, 128, 128, 128));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->width, 30u);
  EXPECT_EQ(png->height, 20u);
  EXPECT_EQ(png->rgb.size(), 30u * 20 * 3);
  // JPEG is lossy, so only the dimensions are compared.
  auto jpeg = rs::decode_reference_image(oxv::testing::jpeg_of(rsa_solid(40, 10, 200, 100, 50), 40, 10));
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->width, 40u);
  auto webp = rs::decode_reference_image(rsa_webp(24, 12));
  ASSERT_TRUE(webp) << webp.error();
  EXPECT_EQ(webp->height, 12u);

  const std::string good = rsa_png(30, 20, 1, 2, 3);
  struct Case {
    std::string bytes;
    std::string error_prefix;
  };
  // The error text tells at which stage a picture was refused. A side of 16385 is too long even at
  // height 1, while 16384 x 3052 has acceptable sides but too many pixels. Twenty bytes of a PNG
  // end before its height field, so the size cannot be read; half the file still has the header
  // and fails in decoding. The 4000 x 3000 claim passes the limits and also fails there.
  const Case cases[] = {
      {oxv::testing::png_claiming(20000, 10), "图片像素尺寸超出安全限制"},
      {oxv::testing::png_claiming(16385, 1), "图片像素尺寸超出安全限制"},
      {oxv::testing::png_claiming(16384, 3052), "图片像素尺寸超出安全限制"},  // 50,003,968 pixels
      {oxv::testing::png_claiming(0, 10), "图片像素尺寸超出安全限制"},
      {"GIF89a\x01\x00\x01\x00\x00\x00\x00;", "图片尺寸读取失败："},
      {"", "图片尺寸读取失败："},
      {good.substr(0, 20), "图片尺寸读取失败："},
      {good.substr(0, good.size() / 2), "图片解码失败："},
      {oxv::testing::png_claiming(4000, 3000), "图片解码失败："},
  };
  for (const Case& c : cases) {
    auto decoded = rs::decode_reference_image(c.bytes);
    ASSERT_FALSE(decoded);
    // Only the start is compared, since what follows the prefix can depend on the decoder.
    EXPECT_TRUE(decoded.error().starts_with(c.error_prefix)) << decoded.error();
  }
}

// The offset counts characters, so 0, 2 and 4 select red, green and blue. A character that is not
// an upper-case digit adds zero: "1a" gives 0x10, not 0x1A. Colours must therefore be put in upper
// case before they are read this way.
TEST(ReferenceStyleImage, HexByteAtReadsUpperCaseDigitsOnly) {
  EXPECT_EQ(rs::hex_byte_at("1A2B3C", 0), 0x1A);
  EXPECT_EQ(rs::hex_byte_at("1A2B3C", 2), 0x2B);
  EXPECT_EQ(rs::hex_byte_at("1A2B3C", 4), 0x3C);
  EXPECT_EQ(rs::hex_byte_at("1a2b3c", 0), 0x10);
  EXPECT_EQ(rs::hex_byte_at("ZZFFFF", 0), 0);
  EXPECT_EQ(rs::hex_byte_at("FFFFFF", 4), 255);
}

// One solid colour for each class: neutral grey, near black, warm (red well above blue) and cool
// (blue well above red). The dark row 20, 20, 30 leans to blue and is still classed by its
// darkness.
TEST(ReferenceStyleImage, LocalAnalysisClassesAndRefusals) {
  RsaEnv e;
  struct Case {
    unsigned char r, g, b;
    const char* master;
    const char* palette;
    const char* first_layout;
  };
  const Case cases[] = {
      {128, 128, 128, "professional", "以参考图主色 #808080 为基准，中性底色，主色只承担品牌强调与状态层级", "metric-focus"},
      {20, 20, 30, "stage", "以参考图主色 #14141E 为基准，近黑底色，主色只承担结构与关键宣言", "stage-statement"},
      {230, 180, 120, "editorial", "以参考图主色 #E6B478 为基准，暖白或白底，暖色只作为少量编辑标记", "story-left"},
      {100, 150, 220, "technical", "以参考图主色 #6496DC 为基准，低饱和中性底，冷色只用于图表与结构", "data-conclusion"},
  };
  for (const Case& c : cases) {
    const fs::path path = e.ws / "pic.png";
    // Each pass overwrites the same file, so a result kept by path would fail from the second row
    // on. After the loop the file holds the last colour: 100, 150, 220 is 6496DC.
    rsa_write(path, rsa_png(300, 100, c.r, c.g, c.b));
    auto profile = rs::analyze_reference_image_file(path);
    ASSERT_TRUE(profile) << c.master;
    EXPECT_EQ(profile->recommended_master, c.master);
    EXPECT_EQ(profile->palette_direction, c.palette);
    EXPECT_EQ(profile->layout_bias.front(), c.first_layout);
    EXPECT_EQ(profile->avoid, (std::vector<std::string>{"使用与参考图无关的随机配色", "堆砌装饰元素淹没信息"}));
  }
  auto last = rs::analyze_reference_image_file(e.ws / "pic.png");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->primary_color, "6496DC");

  // Refused without reading a byte too many or blocking: missing, a folder, a FIFO, empty, 12 MiB + 1.
  ASSERT_EQ(::mkfifo((e.ws / "fifo.png").c_str(), 0600), 0);
  rsa_write(e.ws / "empty.png", "");
  rsa_write(e.ws / "big.png", std::string(rs::kMaxReferenceBytes + 1, 'x'));
  rsa_write(e.ws / "anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  for (const char* name : {"missing.png", ".", "fifo.png", "empty.png", "big.png", "anim.gif"})
    EXPECT_FALSE(rs::analyze_reference_image_file(e.ws / name)) << name;
}

TEST(ReferenceStyleTemplate, ThemeAccentAndHeadingFont) {
  RsaEnv e;
  // An engine deck: its theme's accent 1 and heading font.
  const fs::path deck = e.ws / "deck.pptx";
  const Json outline = Json::array({{{"page_type", "cover"}, {"title", "封面"}}});
  auto made = pptx_gen::engine::create_deck(Json{{"outline", outline}}, deck);
  ASSERT_TRUE(made) << made.error();
  // The upper-case extension must still be recognised as a deck. The second reference, pic.png, is
  // never written in this test: the deck settles the profile alone, without a request.
  fs::rename(deck, e.ws / "Deck.PPTX");
  auto from_deck = e.analyze(Json::array({"Deck.PPTX", "pic.png"}));
  ASSERT_TRUE(from_deck);
  // The expected text is built from the profile's own colour, so the test does not depend on which
  // accent the engine's theme uses.
  EXPECT_TRUE(from_deck->palette_direction.starts_with("以老稿品牌主色 #" + *from_deck->primary_color + " 为基准；"));
  EXPECT_EQ(from_deck->layout_bias, (std::vector<std::string>{"metric-focus", "story-left", "data-conclusion"}));
  EXPECT_EQ(e.gateway.request_count(), 0u);

  struct Case {
    std::string theme;
    std::optional<std::string> palette;  // none: no profile
    const char* typography;
    const char* master;
  };
  // A system colour in accent 1 is passed over for accent 2, but a theme without accent 1 gives no
  // profile even if accent 2 has a colour. Lower-case d0d0d0 is put in upper case. Without a
  // heading font the name is left blank in the sentence and the typography is modern-sans; both
  // serif names give editorial-serif.
  const Case cases[] = {
      {rsa_theme("<a:srgbClr val=\"1F3864\"/>", "<a:latin typeface=\"Times New Roman\"/>"),
       "以老稿品牌主色 #1F3864 为基准；Times New Roman为标题字体，图表沿用该主色系", "editorial-serif", "stage"},
      {rsa_theme("<a:sysClr val=\"window\" lastClr=\"FFFFFF\"/>", ""),
       "以老稿品牌主色 #ED7D31 为基准；为标题字体，图表沿用该主色系", "modern-sans", "contrast"},
      {rsa_theme("<a:srgbClr val=\"d0d0d0\"/>", "<a:latin typeface=\"思源宋体\"/>"),
       "以老稿品牌主色 #D0D0D0 为基准；思源宋体为标题字体，图表沿用该主色系", "editorial-serif", "professional"},
      {"<a:theme><a:accent2><a:srgbClr val=\"ED7D31\"/></a:accent2></a:theme>", std::nullopt, "", ""},
      {"<a:theme><a:accent1><a:sysClr val=\"window\"/></a:accent1></a:theme>", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    rsa_theme_deck(e.ws / "t.potx", c.theme);
    auto profile = e.analyze("t.potx");
    ASSERT_EQ(profile.has_value(), c.palette.has_value()) << c.theme;
    // The check above made both sides agree, so a row expecting no profile ends here and the
    // others can be dereferenced.
    if (!profile) continue;
    EXPECT_EQ(profile->palette_direction, *c.palette);
    EXPECT_EQ(profile->typography_profile, c.typography);
    EXPECT_EQ(profile->recommended_master, c.master);
  }
  rsa_write(e.ws / "broken.pptx", "not a zip");
  EXPECT_FALSE(e.analyze("broken.pptx"));
}

TEST(ReferenceStyleVision, RequestBodyAndAnswers) {
  RsaEnv e;
  rsa_write(e.ws / "a.png", rsa_png(1600, 800, 128, 128, 128));
  rsa_write(e.ws / "b.png", rsa_png(10, 10, 20, 20, 20));
  rsa_write(e.ws / "c.jpg", oxv::testing::jpeg_of(rsa_solid(16, 16, 200, 100, 50), 16, 16));
  rsa_write(e.ws / "d.png", rsa_png(10, 10, 1, 1, 1));
  e.gateway.push(script::completion(oxv::json::compact(rsa_answer())));
  // Four pictures and a number go in; the number is skipped and d.png is left out, as three
  // pictures are sent at most. The number takes no place in the count, so c.jpg is Image 3.
  auto profile = e.analyze(Json::array({"a.png", 7, "b.png", "c.jpg", "d.png"}));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->palette_direction, "深灰蓝底，暖金强调");
  EXPECT_EQ(profile->primary_color, "1A2B3C");

  ASSERT_EQ(e.gateway.request_count(), 1u);
  const Json body = e.gateway.requests()[0].json();
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "stream_options"}));
  EXPECT_EQ(body["model"], "oxvantis");
  EXPECT_EQ(body["stream_options"].dump(), R"({"include_usage":true})");
  const Json& parts = body["messages"][0]["content"];
  EXPECT_EQ(body["messages"][0]["role"], "user");
  ASSERT_EQ(parts.size(), 7u);  // the prompt and two parts for each of a, b and c
  EXPECT_EQ(parts[0]["text"], std::string(rs::reference_style_prompt()));
  // The text states the size of the file, 1600x800, although the picture sent with it is smaller.
  EXPECT_EQ(parts[1]["text"], "Image 1 path=" + (e.ws / "a.png").string() + " size=1600x800");
  EXPECT_EQ(parts[5]["text"], "Image 3 path=" + (e.ws / "c.jpg").string() + " size=16x16");
  EXPECT_EQ(parts[2]["image_url"]["detail"], "high");
  const std::string url = parts[2]["image_url"]["url"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  // The prefix "data:image/png;base64," is 22 characters long. The rest is decoded again to see
  // what was really sent: 1600 x 800 scaled by 0.75 gives 1200 x 600.
  auto png = oxv::crypto::base64_decode(url.substr(22));
  ASSERT_TRUE(png);
  auto shrunk = rs::decode_reference_image(*png);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->width, 1200u);
  EXPECT_EQ(shrunk->height, 600u);
}

// Each altered answer tests one rule: five layouts are too many, "FUNNEL" in capitals is not a
// known layout, and a missing composition makes the answer unusable. Repeats are no reason to
// refuse.
TEST(ReferenceStyleVision, UnusableAnswersFallBackToTheLocalAnalysis) {
  const std::string good = oxv::json::compact(rsa_answer());
  Json five = rsa_answer();
  five["layout_bias"] = Json::array({"funnel", "cycle", "venn", "gantt", "pyramid"});
  Json upper = rsa_answer();
  upper["layout_bias"] = Json::array({"funnel", "FUNNEL"});
  Json twice = rsa_answer();
  twice["layout_bias"] = Json::array({"funnel", " funnel "});
  twice["primary_color"] = "#000000";
  twice["avoid"] = Json::array({"一", 3, "二", "三", "四"});
  Json no_composition = rsa_answer();
  no_composition.erase("composition");
  struct Case {
    Json reply;
    bool from_model;
  };
  // A closed json fence around the whole answer is removed. Text before the fence, or a fence that
  // never closes, leads to the local analysis, as does status 500.
  const Case cases[] = {
      {script::completion(good), true},
      {script::completion("```json\n" + good + "\n```"), true},
      {script::completion("好的\n```JSON\n" + good + "\n```"), false},
      {script::completion("```json\n" + good), false},
      {script::completion(oxv::json::compact(five)), false},
      {script::completion(oxv::json::compact(upper)), false},
      {script::completion(oxv::json::compact(no_composition)), false},
      {script::status(500, "boom"), false},
      {script::completion(oxv::json::compact(twice)), true},
  };
  for (const Case& c : cases) {
    // A fresh environment for each row keeps replies and files of one case from reaching the next.
    RsaEnv e;
    rsa_write(e.ws / "a.png", rsa_png(20, 20, 128, 128, 128));
    e.gateway.push(c.reply);
    auto profile = e.analyze("a.png");
    ASSERT_TRUE(profile) << c.reply.dump();
    // The palette sentence shows who answered: the local analysis names the grey picture's own
    // colour, 128 being hex 80, while the model's text does not.
    EXPECT_EQ(profile->palette_direction.starts_with("以参考图主色 #808080"), !c.from_model) << c.reply.dump();
  }
  RsaEnv e;
  rsa_write(e.ws / "a.png", rsa_png(20, 20, 128, 128, 128));
  e.gateway.push(script::completion(oxv::json::compact(twice)));
  auto profile = e.analyze("a.png");
  ASSERT_TRUE(profile);
  // " funnel " is trimmed and then dropped as a repeat. Black is not kept as the primary colour,
  // and the JSON carries null for it instead of leaving the member out. From the avoid list the
  // number and the tail are dropped.
  EXPECT_EQ(profile->layout_bias, std::vector<std::string>{"funnel"});
  EXPECT_FALSE(profile->primary_color);
  EXPECT_EQ(profile->to_json()["primary_color"], nullptr);
  EXPECT_EQ(profile->avoid, (std::vector<std::string>{"一", "二"}));
}

TEST(ReferenceStyleVision, BadReferencesGiveNoProfileAndNoRequest) {
  RsaEnv e;
  // A sound picture, so its place outside the workspace is the only ground for refusing it.
  rsa_write(e.outside / "x.png", rsa_png(10, 10, 1, 2, 3));
  ASSERT_EQ(::mkfifo((e.ws / "fifo.png").c_str(), 0600), 0);
  rsa_write(e.ws / "empty.png", "");
  rsa_write(e.ws / "big.png", std::string(rs::kMaxReferenceBytes + 1, 'x'));
  rsa_write(e.ws / "anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  rsa_write(e.ws / "wide.png", oxv::testing::png_claiming(16385, 2));
  rsa_write(e.ws / "ok.png", rsa_png(10, 10, 1, 2, 3));
  // In the mixed pair one unusable picture refuses the whole set, although ok.png comes first. The
  // list holds only names, so the folder "sub" can be created after it, as long as that happens
  // before the loop.
  const Json refs[] = {"missing.png", (e.outside / "x.png").string(), Json::array({"sub"}), "fifo.png", "empty.png",
                       "big.png", "anim.gif", Json::array({"ok.png", "wide.png"}), 7, Json::object()};
  fs::create_directories(e.ws / "sub");
  for (const Json& ref : refs) EXPECT_FALSE(e.analyze(ref)) << ref.dump();
  EXPECT_EQ(e.gateway.request_count(), 0u);

  // A cancelled run analyses nothing.
  e.run.cancel.cancel();
  EXPECT_FALSE(e.analyze("ok.png"));
  EXPECT_EQ(e.gateway.request_count(), 0u);
}

}  // namespace
