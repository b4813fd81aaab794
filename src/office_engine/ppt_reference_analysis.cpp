// The reference style analysis of a ppt_create request: gathering the references, the template branch
// (theme accent and heading font), the picture branch (a vision request, then the local colour fallback).
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/zip.h"
#include "model_gateway/gateway.h"
#include "office_engine/ppt_reference_style.h"
#include "path_guard/tool_paths.h"
#include "pptx_gen/core.h"

namespace ppt_reference_style {
namespace {

using oxv::Json;

// A theme part is a few kilobytes; anything near this is no theme.
constexpr uint64_t kMaxThemeBytes = 8 * 1024 * 1024;

// Independent flags: a colour can set several of them. The users test dark first, then
// low_saturation, then warm, so the earliest match decides.
struct RsColorMeasures {
  bool dark = false;
  bool low_saturation = false;
  bool warm = false;
};

// Expects channels from 0 to 255. Darkness is a weighted brightness in which green counts most:
// 31, 78, 121 gives about 68.8 / 255 = 0.27, below 0.38, so dark.
RsColorMeasures rs_measure(int r, int g, int b) {
  RsColorMeasures m;
  m.dark = (0.299 * r + 0.587 * g + 0.114 * b) / 255.0 < 0.38;
  const int high = std::max({r, g, b}), low = std::min({r, g, b});
  // Black is caught first because the ratio would divide by zero; it counts as low saturation.
  // Otherwise the spread is taken relative to the strongest channel: 200, 180, 170 gives 30 / 200
  // = 0.15, just inside the limit.
  m.low_saturation = high == 0 || double(high - low) / double(high) < 0.16;
  // Red must exceed blue by at least 21 levels, as 20 / 255 is about 0.078 and 21 / 255 about
  // 0.082.
  m.warm = double(r - b) / 255.0 > 0.08;
  return m;
}

// The text between `open` (searched after `anchor`) and the next double quote; none when a piece is missing.
std::optional<std::string> rs_attribute_after(std::string_view xml, std::string_view anchor, std::string_view open) {
  const std::size_t a = xml.find(anchor);
  // A plain text search, not XML parsing: anchor and open have to match the part byte for byte,
  // including the prefix and the attribute order.
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t o = xml.find(open, a + anchor.size());
  if (o == std::string_view::npos) return std::nullopt;
  const std::size_t start = o + open.size();
  const std::size_t end = xml.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(xml.substr(start, end - start));
}

// Every failure, from an unopenable file to a missing or oversized part, becomes none, so the
// caller cannot tell the causes apart.
std::optional<std::string> rs_read_theme(const std::filesystem::path& path) {
  auto fd = oxv::fs::open_regular_file(path);
  if (!fd) return std::nullopt;
  auto reader = oxv::zip::Reader::from_fd(*fd);  // the reader owns the descriptor
  if (!reader) return std::nullopt;
  auto index = reader->find("ppt/theme/theme1.xml");
  if (!index) return std::nullopt;
  auto text = reader->read(*index, kMaxThemeBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Builds the profile from two facts of the theme, the first accent colour and the heading font.
// The accent is required; the other texts and lists are fixed apart from the choices derived from
// these two.
std::optional<ReferenceStyleProfile> rs_template_profile(const std::filesystem::path& path) {
  const auto theme = rs_read_theme(path);
  if (!theme) return std::nullopt;
  const auto accent = rs_attribute_after(*theme, "<a:accent1>", "<a:srgbClr val=\"");
  if (!accent) return std::nullopt;
  // The text needs at least six characters, since hex_byte_at below reads positions 0 to 5 and
  // throws past the end.
  const std::string color(pptx_gen::Color::from_hex(*accent).as_hex());
  // A theme without this font is still usable: the empty name matches none of the serif words
  // below, which selects modern-sans.
  const std::string font = rs_attribute_after(*theme, "<a:majorFont>", "<a:latin typeface=\"").value_or(std::string());
  const RsColorMeasures m = rs_measure(hex_byte_at(color, 0), hex_byte_at(color, 2), hex_byte_at(color, 4));
  // Lower-casing once lets the needles below match whatever the case: "Times New Roman" and
  // "STSong" both become editorial-serif.
  const std::string lower = oxv::text::unicode_lower(font);
  const bool serif = lower.find("serif") != std::string::npos || lower.find("song") != std::string::npos ||
                     lower.find("宋") != std::string::npos || lower.find("times") != std::string::npos;
  ReferenceStyleProfile profile;
  profile.palette_direction = "以老稿品牌主色 #" + color + " 为基准；" + font + "为标题字体，图表沿用该主色系";
  profile.typography_profile = serif ? "editorial-serif" : "modern-sans";
  profile.density = "balanced";
  // Dark wins over low saturation, so a dark grey accent gives stage, not professional. Accent
  // 1F4E79 is 31, 78, 121, brightness 0.27, hence stage.
  profile.recommended_master = m.dark ? "stage" : m.low_saturation ? "professional" : "contrast";
  profile.image_treatment = "真实产品/证据素材 preserve+contain；装饰用途保持原图构图";
  profile.composition = "沿用老稿的留白节奏与层级对比，一页一个中心信息";
  // The stored profile is read back through parse_reference_style, which rejects it as a whole for
  // an unknown slug or more than four entries. New values here and in the fields above must stay
  // within what that parser accepts.
  profile.layout_bias = {"metric-focus", "story-left", "data-conclusion"};
  profile.avoid = {"使用与老稿无关的随机配色", "堆砌装饰元素淹没信息"};
  profile.primary_color = color;
  return profile;
}

// A reference picture's bytes: a regular file of 1 byte to 12 MiB, read without blocking.
std::optional<std::string> rs_read_picture(const std::filesystem::path& path) {
  auto bytes = oxv::fs::read_regular_file(path, kMaxReferenceBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

// The JSON of a model answer: the whole text, else the inside of its first ``` fence (a leading "json" dropped).
std::optional<Json> rs_answer_json(std::string_view answer) {
  // Tried first so that an answer that is bare JSON never has its own text searched for fences.
  if (auto whole = oxv::json::parse(answer)) return std::move(*whole);
  const std::size_t open = answer.find("```");
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = answer.substr(open + 3);
  // Only a lower-case "json" directly after the fence is removed. Another language tag stays in
  // the text and makes the parse below fail.
  if (rest.starts_with("json")) rest.remove_prefix(4);
  const std::size_t close = rest.find("```");
  // An answer cut off before its closing fence is refused rather than parsed in part.
  if (close == std::string_view::npos) return std::nullopt;
  auto inner = oxv::json::parse(oxv::text::trim(rest.substr(0, close)));
  if (!inner) return std::nullopt;
  return std::move(*inner);
}

// Returns the references as written; resolving them is left to analyze_style_references. A value
// of another type, or none, gives an empty list.
std::vector<std::string> rs_gather(const Json& params) {
  std::vector<std::string> refs;
  if (!params.is_object() || !params.contains("style_reference")) return refs;
  const Json& value = params["style_reference"];
  if (value.is_string()) {
    refs.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    // The limit counts positions, not strings: for ["a", 5, "b", "c", "d"] the result is a, b, c,
    // because the number uses up a place.
    for (std::size_t i = 0; i < value.size() && i < 4; ++i)
      if (value[i].is_string()) refs.push_back(value[i].get<std::string>());
  }
  return refs;
}

// Sends one user message holding the prompt and, per picture, a caption and the image. paths must
// not be empty. A picture that cannot be read, decoded or encoded ends the whole analysis with
// none; the local colour analysis is reached only after the request was tried and gave no usable
// profile.
std::optional<ReferenceStyleProfile> rs_picture_profile(const std::vector<std::filesystem::path>& paths,
                                                        const std::string& access_token, const ReferenceRun& run,
                                                        const std::function<bool()>& keep_going) {
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", std::string(reference_style_prompt())}});
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Polled per picture because reading, decoding and re-encoding large images takes time, and a
    // cancelled run should not go through the rest.
    if (run.cancel.is_cancelled()) return std::nullopt;
    const auto bytes = rs_read_picture(paths[i]);
    if (!bytes) return std::nullopt;
    const auto picture = decode_reference_image(*bytes);
    if (!picture) return std::nullopt;
    // The reduced copy keeps the request body small, while the caption below still reports the
    // original size: a 2400x1800 picture is sent as 1200x900 but captioned 2400x1800.
    const auto png = encode_png(shrink_to_fit(*picture, 1200));
    if (!png) return std::nullopt;
    content.push_back(Json{{"type", "text"},
                           {"text", fmt::format("Image {} path={} size={}x{}", i + 1, paths[i].string(), picture->width,
                                                picture->height)}});
    Json url = Json::object();
    url["url"] = "data:image/png;base64," + oxv::crypto::base64_encode(*png);
    url["detail"] = "high";
    content.push_back(Json{{"type", "image_url"}, {"image_url", std::move(url)}});
  }
  if (run.cancel.is_cancelled()) return std::nullopt;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Json body = Json::object();
  body["model"] = "oxvantis";
  body["messages"] = Json::array({std::move(message)});
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  // The callback ignores the chunk text and only reports whether to go on; the answer is taken
  // from sent->response afterwards. An empty keep_going counts as yes, since calling an empty
  // std::function would throw.
  auto sent = model_gateway::post_chat_with_retries(access_token, oxv::json::compact(body),
                                                     [&](std::string_view) { return !keep_going || keep_going(); });
  if (sent) {
    // Checked again because the run may have been cancelled while the request was under way;
    // without this a cancelled run could still return a profile.
    if (run.cancel.is_cancelled()) return std::nullopt;
    const Json* text = oxv::json::pointer(sent->response, "/choices/0/message/content");
    // A missing or non-string content becomes an empty answer, which does not parse as JSON and so
    // leads to the fallback instead of an error.
    const std::string answer(text && text->is_string() ? oxv::text::trim(text->get_ref<const std::string&>()) : "");
    if (auto parsed = rs_answer_json(answer)) {
      if (auto profile = parse_reference_style(*parsed)) return profile;
    }
  }
  // Reads and decodes the first picture again from disk; the other pictures have no part in this
  // result.
  return analyze_reference_image_file(paths.front());
}

}  // namespace

// Combines two digits as high * 16 + low: "1F4E79" at position 2 gives 4 * 16 + 14 = 78.
// Lower-case letters count as 0, so callers pass upper-case text; at() throws when a position lies
// outside it.
uint8_t hex_byte_at(std::string_view color, std::size_t position) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  return static_cast<uint8_t>(digit(color.at(position)) * 16 + digit(color.at(position + 1)));
}

// The word lists and counts here mirror the checks in parse_reference_style and its constant
// tables; change them together, or answers that follow the prompt will be refused. primary_color
// is not requested, so a model answer normally leaves it unset.
std::string_view reference_style_prompt() {
  return "你是演示文稿视觉风格复刻师。用户提供了参考图，请把整张图片的视觉风格提炼成受控设计参数，用于生成一份新 PPT 的设计方向。只返回一个 JSON 对象，不要解释，不要输出代码块。\n"
         "\n"
         "字段约束（必须严格遵守）：\n"
         "- palette_direction: 中文一句话，描述底色/文字色/强调色的分工，例如\"深灰蓝底，暖金强调，文字近黑\"。\n"
         "- typography_profile: 只能是 modern-sans | stage-display | editorial-serif | technical-sans 之一。\n"
         "- density: 只能是 spacious | balanced | compact 之一。\n"
         "- recommended_master: 只能是 minimal | professional | showcase | technical | restrained | contrast | editorial | stage 之一。\n"
         "- image_treatment: 中文一句话，描述参考图主体应如何被处理。\n"
         "- composition: 中文一句话，描述版式节奏与层级。\n"
         "- layout_bias: 字符串数组，每项只能是受控 layout_variant slug（含 funnel / matrix-quadrant / cycle / org-chart / venn / swimlane / gantt / pyramid），1-4 项，不重复。\n"
         "- avoid: 中文短句数组，最多 3 项。\n"
         "\n"
         "禁止输出坐标、布局 DSL、具体字体名称、自定义模板名；不要编造图片里不存在的品牌或文案。";
}

std::optional<ReferenceStyleProfile> analyze_reference_image_file(const std::filesystem::path& path) {
  const auto bytes = rs_read_picture(path);
  if (!bytes) return std::nullopt;
  const auto picture = decode_reference_image(*bytes);
  if (!picture) return std::nullopt;
  // Bounds the averaging loop to 4,096 pixels whatever the size of the source.
  const DecodedPicture small = shrink_to_fit(*picture, 64);
  const std::size_t count = std::size_t{small.width} * small.height;
  // Protects the divisions below.
  if (count == 0) return std::nullopt;
  uint64_t sum[3] = {0, 0, 0};
  for (std::size_t i = 0; i < count; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += small.rgb[i * 3 + c];
  const int r = static_cast<int>(sum[0] / count);
  const int g = static_cast<int>(sum[1] / count);
  const int b = static_cast<int>(sum[2] / count);
  // The form with "#" goes into the palette sentence; the form from as_hex is what primary_color
  // stores. Means 200, 180, 170 give "#C8B4AA".
  const std::string hex = fmt::format("#{:02X}{:02X}{:02X}", r, g, b);
  const std::string color(pptx_gen::Color::from_hex(hex).as_hex());
  const RsColorMeasures m = rs_measure(r, g, b);
  ReferenceStyleProfile profile;
  std::string_view palette;
  // Order matters where flags overlap. For 200, 180, 170 brightness is 0.72, so not dark;
  // saturation is 0.15, so the neutral branch is taken although red minus blue would also make it
  // warm.
  if (m.dark) {
    palette = "近黑底色，主色只承担结构与关键宣言";
    profile.typography_profile = "stage-display";
    profile.density = "spacious";
    profile.recommended_master = "stage";
    profile.layout_bias = {"stage-statement", "metric-focus", "story-full-bleed"};
  } else if (m.low_saturation) {
    palette = "中性底色，主色只承担品牌强调与状态层级";
    profile.typography_profile = "modern-sans";
    profile.density = "balanced";
    profile.recommended_master = "professional";
    profile.layout_bias = {"metric-focus", "data-conclusion", "hero-right"};
  } else if (m.warm) {
    palette = "暖白或白底，暖色只作为少量编辑标记";
    profile.typography_profile = "editorial-serif";
    profile.density = "balanced";
    profile.recommended_master = "editorial";
    profile.layout_bias = {"story-left", "story-right", "story-full-bleed"};
  } else {
    palette = "低饱和中性底，冷色只用于图表与结构";
    profile.typography_profile = "technical-sans";
    profile.density = "compact";
    profile.recommended_master = "technical";
    profile.layout_bias = {"data-conclusion", "benchmark", "metric-focus"};
  }
  profile.palette_direction = "以参考图主色 " + hex + " 为基准，" + std::string(palette);
  profile.image_treatment = "参考图主体视为证据资产，preserve+contain；装饰用途时保持原图构图，不裁切重生";
  profile.composition = "保持参考图的留白节奏与层级对比，一页一个中心信息，非对称平衡";
  profile.avoid = {"使用与参考图无关的随机配色", "堆砌装饰元素淹没信息"};
  profile.primary_color = color;
  return profile;
}

// References that do not resolve are dropped silently, so the first one that does resolve picks
// the branch. The template branch reads that file alone and uses neither the token nor keep_going.
std::optional<ReferenceStyleProfile> analyze_style_references(const Json& params, const std::string& access_token,
                                                              const ReferenceRun& run,
                                                              const std::function<bool()>& keep_going) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& ref : rs_gather(params)) {
    auto resolved = path_guard::resolve_in_read_roots(run.workspace, run.read_roots, ref);
    if (resolved) paths.push_back(std::move(*resolved));
  }
  // The empty check must come before the front() calls below.
  if (paths.empty() || run.cancel.is_cancelled()) return std::nullopt;
  // Lower-cased so that ".PPTX" is recognised too.
  const std::string extension = oxv::text::ascii_lower(paths.front().extension().string());
  if (extension == ".pptx" || extension == ".potx") return rs_template_profile(paths.front());
  return rs_picture_profile(paths, access_token, run, keep_going);
}

}  // namespace ppt_reference_style
