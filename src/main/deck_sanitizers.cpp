/*
 * Copies known keys of loosely typed deck JSON into new objects, so a key not named here does not
 * reach a rebuilt object. Texts pass through ds_put_text or json_trimmed_text with a character
 * limit, and the chart, image and citation views come back empty when nothing was kept, so callers
 * need only test for presence. Source addresses go through public_source_url, by way of
 * source_refs_view for lists. Annotations take a longer path: slide_object_manifest finds the
 * slide's objects through deck_slide_at, and notes on other objects are dropped. No state survives
 * a call, but the manifest pointers live only as long as the document passed in.
 */
#include "main/deck_sanitizers.h"

#include <array>

#include "common/text.h"
#include "common/url.h"
#include "main/arg_utils.h"

namespace main_app {
namespace {

using oxv::Json;

// The "looked at" limits count input entries, usable or not, so a rejected entry uses up a place
// and the output can be shorter than the limit.
constexpr std::size_t kSourceRefsLookedAt = 6;
constexpr std::size_t kSourceUrlChars = 2000;
constexpr std::size_t kCitationTextChars = 240;
constexpr std::size_t kChartTextChars = 160;
// The chart limits bound the input index as well: the 25th category is not read even when some of
// the first 24 were dropped.
constexpr std::size_t kChartCategories = 24;
constexpr std::size_t kChartCategoryChars = 120;
constexpr std::size_t kChartSeries = 8;
constexpr std::size_t kChartSeriesValues = 24;
constexpr std::size_t kAssetTextChars = 240;
constexpr std::size_t kDeckDocumentObjects = 32;
constexpr std::size_t kRepliesLookedAt = 6;

// Writes the key only when a text comes back, so unusable text shows as an absent key and not as
// null.
void ds_put_text(Json& out, std::string_view key, const Json* source, std::size_t max_chars) {
  if (auto text = json_trimmed_text(json_member(source, key), max_chars)) out[std::string(key)] = std::move(*text);
}

// Wants exactly "#" and six hex digits: "#102030" passes, "#123" fails on its length. The size
// test also has to come first because text[0] must not be read from an empty view.
bool ds_is_hex_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (oxv::text::hex_digit_value(text[i]) < 0) return false;
  }
  return true;
}

// Called by deck_control_field only after "locked" was found to be true, which is why the flag is
// written here as a constant.
Json ds_visual_lock(const Json& value) {
  Json out = Json::object();
  out["locked"] = true;
  ds_put_text(out, "system", &value, 64);
  ds_put_text(out, "source", &value, 64);
  // Both spellings are read and only "locked_at" is written. The second one is tried when the
  // first is absent, not when its value is unusable.
  const Json* locked_at = json_member(&value, "lockedAt");
  if (locked_at == nullptr) locked_at = json_member(&value, "locked_at");
  if (locked_at != nullptr) {
    if (auto at = oxv::json::as_u64(*locked_at)) out["locked_at"] = *at;
  }
  if (const Json* palette = json_member(&value, "palette"); palette != nullptr && palette->is_object()) {
    Json colours = Json::object();
    for (const char* key : {"primary", "secondary", "highlight", "background", "text", "positive", "negative"}) {
      const Json* colour = json_member(palette, key);
      if (colour == nullptr || !colour->is_string()) continue;
      // The cut comes before the check, so "#112233ff" is kept as "#112233". The cut counts
      // characters while the check counts bytes, so seven characters with a non-ASCII one among
      // them are too long and fail.
      const std::string_view cut =
          oxv::text::first_chars(oxv::text::trim(colour->get_ref<const std::string&>()), 7);
      if (ds_is_hex_colour(cut)) colours[key] = std::string(cut);
    }
    if (!colours.empty()) out["palette"] = std::move(colours);
  }
  if (const Json* style = json_member(&value, "selected_visual_style"); style != nullptr && style->is_object()) {
    Json kept = Json::object();
    for (const char* key : {"id", "reason", "confidence"}) ds_put_text(kept, key, style, 240);
    if (!kept.empty()) out["selected_visual_style"] = std::move(kept);
  }
  return out;
}

// Always yields "status" and "locked": a missing or unknown status becomes "draft", and a missing
// lock becomes false. Only the two numbers are optional.
Json ds_outline_review(const Json& value) {
  Json out = Json::object();
  std::string status = "draft";
  if (auto text = json_trimmed_text(json_member(&value, "status"), 24)) {
    // The comparison is exact, so "Reviewed" with a capital stays "draft".
    if (*text == "draft" || *text == "reviewed" || *text == "applied" || *text == "locked") status = *text;
  }
  out["status"] = status;
  const Json* locked = json_member(&value, "locked");
  // Only a JSON true counts; the number 1 or the text "true" gives false.
  out["locked"] = locked != nullptr && locked->is_boolean() && locked->get<bool>();
  auto first_present = [&](const char* camel, const char* snake) {
    const Json* found = json_member(&value, camel);
    return found != nullptr ? found : json_member(&value, snake);
  };
  if (const Json* at = first_present("updatedAt", "updated_at")) {
    if (auto n = oxv::json::as_u64(*at)) out["updated_at"] = *n;
  }
  if (const Json* index = first_present("currentIndex", "current_index")) {
    // An index of 1000 or more is left out and not clamped, so a reader never sees a position that
    // nobody wrote.
    if (auto n = oxv::json::as_u64(*index); n && *n < 1000) out["current_index"] = *n;
  }
  return out;
}

// 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 0.0.0.0 and 255.255.255.255.
bool ds_refused_ipv4(std::uint32_t a) {
  if ((a >> 24) == 10 || (a >> 24) == 127) return true;
  if ((a & 0xfff00000u) == 0xac100000u) return true;
  if ((a & 0xffff0000u) == 0xc0a80000u) return true;
  if ((a & 0xffff0000u) == 0xa9fe0000u) return true;
  return a == 0 || a == 0xffffffffu;
}

// ::, ::1 and fe80::/10.
bool ds_refused_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first seven pieces must be zero before the last one can tell :: and ::1 from other
  // addresses.
  bool leading_zero = true;
  for (std::size_t i = 0; i < 7; ++i) leading_zero = leading_zero && pieces[i] == 0;
  if (leading_zero && (pieces[7] == 0 || pieces[7] == 1)) return true;
  // Keeps the top ten bits, so a first piece from fe80 to febf matches: 0xfe9a masks to 0xfe80.
  return (pieces[0] & 0xffc0u) == 0xfe80u;
}

// Either key is enough. For index 2, a "slide_index" of 2 or a "page" of 3 matches, and a
// "slide_index" that differs still leaves "page" to be tried.
bool ds_slide_matches(const Json& slide, std::uint64_t index) {
  if (const Json* at = json_member(&slide, "slide_index")) {
    if (auto n = oxv::json::as_u64(*at); n && *n == index) return true;
  }
  if (const Json* page = json_member(&slide, "page")) {
    if (auto n = oxv::json::as_u64(*page); n && *n == index + 1) return true;
  }
  return false;
}

// The text is the one required key: a reply without it is dropped whole, while a missing author or
// id only leaves that key out.
std::optional<Json> ds_reply(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto text = json_trimmed_text(json_member(&reply, "text"), 600);
  if (!text) return std::nullopt;
  Json out = Json::object();
  out["text"] = std::move(*text);
  ds_put_text(out, "reply_id", &reply, 128);
  ds_put_text(out, "author", &reply, 80);
  ds_put_text(out, "author_id", &reply, 128);
  return out;
}

}  // namespace

// The result points into `slides`, so it is valid only while that array lives and is not changed.
const Json* deck_slide_at(const Json* slides, std::uint64_t slide_index) {
  if (slides == nullptr || !slides->is_array()) return nullptr;
  for (const auto& slide : *slides) {
    if (ds_slide_matches(slide, slide_index)) return &slide;
  }
  return nullptr;
}

std::optional<Json> deck_control_field(const Json& document, std::string_view key) {
  const Json* value = json_member(&document, key);
  // The fallback is for an absent key alone. A top-level value of the wrong type ends in nothing
  // and does not uncover the one under "resolved_params".
  if (value == nullptr) value = json_member(json_member(&document, "resolved_params"), key);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  if (key == "visual_lock") {
    const Json* locked = json_member(value, "locked");
    // A lock that is not switched on is reported like no lock at all.
    if (locked == nullptr || !locked->is_boolean() || !locked->get<bool>()) return std::nullopt;
    return ds_visual_lock(*value);
  }
  if (key == "outline_review") return ds_outline_review(*value);
  return std::nullopt;
}

std::optional<std::string> public_source_url(const Json* value) {
  auto text = json_trimmed_text(value, kSourceUrlChars);
  if (!text) return std::nullopt;
  auto parsed = oxv::url::Url::parse(*text);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  if (!parsed->username().empty() || !parsed->password().empty()) return std::nullopt;
  const oxv::url::Host& host = parsed->host();
  if (!parsed->has_host()) return std::nullopt;
  const std::string name = oxv::text::ascii_lower(oxv::text::trim(host.text));
  // Runs on the lowered name, so the spelling of the host in capitals makes no difference. The
  // suffixes begin with a dot and so match whole labels: "printer.local" is refused, "mylocal" is
  // not.
  if (name.empty() || name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local") ||
      name.ends_with(".internal")) {
    return std::nullopt;
  }
  // Literal addresses are judged by their parsed number and not by their text, so the ranges need
  // no string matching.
  if (host.kind == oxv::url::HostKind::ipv4 && ds_refused_ipv4(host.ipv4)) return std::nullopt;
  if (host.kind == oxv::url::HostKind::ipv6 && ds_refused_ipv6(host.ipv6)) return std::nullopt;
  return parsed->href();
}

std::optional<Json> source_refs_view(const Json* references) {
  if (references == nullptr || !references->is_array()) return std::nullopt;
  Json out = Json::array();
  std::size_t looked = 0;
  for (const auto& item : *references) {
    // The comparison uses the count before the increment: items 0 to 5 are handled and the seventh
    // ends the loop. Items skipped by `continue` have been counted too.
    if (looked++ == kSourceRefsLookedAt) break;
    // A bare string is taken as the address itself and gives a citation with nothing but "url".
    if (item.is_string()) {
      if (auto url = public_source_url(&item)) out.push_back(Json{{"url", std::move(*url)}});
      continue;
    }
    if (!item.is_object()) continue;
    const Json* address = json_member(&item, "url");
    if (address == nullptr) address = json_member(&item, "source_url");
    auto url = public_source_url(address);
    // A title or locator without an accepted address is not kept, so every citation in the result
    // has a "url".
    if (!url) continue;
    Json citation = Json::object();
    citation["url"] = std::move(*url);
    for (const char* key : {"title", "locator", "source_page"}) ds_put_text(citation, key, &item, kCitationTextChars);
    out.push_back(std::move(citation));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Json> chart_spec_view(const Json* chart) {
  if (chart == nullptr || !chart->is_object()) return std::nullopt;
  Json out = Json::object();
  for (const char* key : {"type", "title", "unit"}) ds_put_text(out, key, chart, kChartTextChars);
  if (const Json* categories = json_member(chart, "categories"); categories != nullptr && categories->is_array()) {
    Json kept = Json::array();
    for (std::size_t i = 0; i < categories->size() && i < kChartCategories; ++i) {
      const Json& entry = (*categories)[i];
      // Floats must be tested first, because is_number is true for them as well. Every category
      // ends up as text, whatever its input type: the integer 2024 becomes "2024".
      if (entry.is_number_float()) {
        kept.push_back(oxv::json::float_text(entry.get<double>()));
      } else if (entry.is_number()) {
        kept.push_back(entry.dump());
      } else if (auto text = json_trimmed_text(&entry, kChartCategoryChars)) {
        kept.push_back(std::move(*text));
      }
    }
    if (!kept.empty()) out["categories"] = std::move(kept);
  }
  if (const Json* series = json_member(chart, "series"); series != nullptr && series->is_array()) {
    Json kept = Json::array();
    for (std::size_t i = 0; i < series->size() && i < kChartSeries; ++i) {
      const Json& entry = (*series)[i];
      if (!entry.is_object()) continue;
      Json one = Json::object();
      ds_put_text(one, "name", &entry, kChartCategoryChars);
      if (const Json* values = json_member(&entry, "values"); values != nullptr && values->is_array()) {
        Json numbers = Json::array();
        for (std::size_t v = 0; v < values->size() && v < kChartSeriesValues; ++v) {
          if ((*values)[v].is_number()) numbers.push_back((*values)[v]);
        }
        if (!numbers.empty()) one["values"] = std::move(numbers);
      }
      // A name alone or numbers alone keep the series; only an entry with neither is dropped.
      if (!one.empty()) kept.push_back(std::move(one));
    }
    if (!kept.empty()) out["series"] = std::move(kept);
  }
  if (auto refs = source_refs_view(json_member(chart, "source_refs"))) out["source_refs"] = std::move(*refs);
  // Tested after the sources were added, so a chart with nothing but usable citations is still
  // returned.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Json> asset_spec_view(const Json* visual) {
  if (visual == nullptr || !visual->is_object()) return std::nullopt;
  Json out = Json::object();
  for (const char* key : {"source", "asset_id", "asset_type", "asset_treatment", "fit", "aspect_ratio",
                          "subject_position", "style_role", "placement", "caption"}) {
    ds_put_text(out, key, visual, kAssetTextChars);
  }
  if (const Json* focal = json_member(visual, "focal_point"); focal != nullptr && focal->is_object()) {
    Json kept = Json::object();
    // Each number stands for itself: a focal point with "x" alone is kept, and a value that is not
    // a number costs only its own key.
    for (const char* key : {"x", "y", "left", "right", "top", "bottom"}) {
      if (const Json* n = json_member(focal, key); n != nullptr && n->is_number()) kept[key] = *n;
    }
    if (!kept.empty()) out["focal_point"] = std::move(kept);
  }
  if (auto refs = source_refs_view(json_member(visual, "source_refs"))) out["source_refs"] = std::move(*refs);
  // Vetted separately from the "source_refs" list, so either can be present without the other.
  if (auto url = public_source_url(json_member(visual, "source_url"))) out["source_url"] = std::move(*url);
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<const Json*> slide_object_manifest(const Json& document, std::uint64_t slide_index) {
  std::vector<const Json*> out;
  const Json* deck = json_member(&document, "deck_document");
  if (const Json* slide = deck_slide_at(json_member(deck, "slides"), slide_index)) {
    const Json* slide_id = json_member(slide, "slide_id");
    const Json* objects = json_member(deck, "objects");
    if (slide_id != nullptr && slide_id->is_string() && objects != nullptr && objects->is_array()) {
      for (const auto& object : *objects) {
        // The cap counts matches, not objects scanned, so objects of other slides that come
        // earlier in the list do not use it up.
        if (out.size() == kDeckDocumentObjects) break;
        const Json* id = json_member(&object, "slide_id");
        if (id != nullptr && id->is_string() && *id == *slide_id) out.push_back(&object);
      }
      // Once the deck document has this slide with a text id and an object list, its answer is
      // final. An empty result here does not fall through to the manifest.
      return out;
    }
  }
  const Json* manifest = json_member(&document, "object_manifest");
  if (manifest == nullptr || !manifest->is_object()) {
    manifest = json_member(json_member(&document, "resolved_params"), "slide_object_manifest");
  }
  if (const Json* slide = deck_slide_at(json_member(manifest, "slides"), slide_index)) {
    if (const Json* objects = json_member(slide, "objects"); objects != nullptr && objects->is_array()) {
      // These objects are already nested under their slide, so no id filter is needed.
      for (const auto& object : *objects) out.push_back(&object);
    }
  }
  return out;
}

std::vector<Json> normalize_deck_annotations(const Json& annotations, std::size_t look_at,
                                             const Json& artifact_view, std::uint64_t slide_index) {
  std::vector<Json> out;
  if (!annotations.is_array()) return out;
  std::optional<std::vector<const Json*>> objects;  // looked up once, on the first annotation that needs it
  // `look_at` counts resolved and malformed entries too, so later open ones do not move up into
  // their places.
  for (std::size_t i = 0; i < annotations.size() && i < look_at; ++i) {
    const Json& entry = annotations[i];
    if (!entry.is_object()) continue;
    // Only the text "resolved", in any ASCII case, closes an annotation; a missing or unknown
    // status leaves it open.
    if (const Json* status = json_member(&entry, "status");
        status != nullptr && status->is_string() &&
        oxv::text::equal_ignoring_ascii_case(status->get_ref<const std::string&>(), "resolved")) {
      continue;
    }
    auto text = json_trimmed_text(json_member(&entry, "text"), 1000);
    if (!text) continue;
    std::string object_id;
    if (const Json* id = json_member(&entry, "object_id"); id != nullptr && id->is_string()) {
      object_id = std::string(oxv::text::trim(id->get_ref<const std::string&>()));
    }
    // Without an object id there is nothing to look up: the annotation is kept and its "object_id"
    // is written as an empty string.
    if (!object_id.empty()) {
      if (!objects) objects = slide_object_manifest(artifact_view, slide_index);
      bool known = false;
      for (const Json* object : *objects) {
        const Json* id = json_member(object, "object_id");
        if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == object_id) known = true;
      }
      if (!known) continue;
    }
    Json normalised = Json::object();
    normalised["object_id"] = object_id;
    normalised["text"] = std::move(*text);
    ds_put_text(normalised, "annotation_id", &entry, 128);
    ds_put_text(normalised, "author", &entry, 80);
    ds_put_text(normalised, "author_id", &entry, 128);
    if (const Json* replies = json_member(&entry, "replies"); replies != nullptr && replies->is_array()) {
      Json kept = Json::array();
      // Keeps the last replies, in their order: with nine of them `first` is 3 and indexes 3 to 8
      // are read. The size test keeps the unsigned subtraction from wrapping when there are fewer
      // than six.
      const std::size_t first = replies->size() > kRepliesLookedAt ? replies->size() - kRepliesLookedAt : 0;
      for (std::size_t r = first; r < replies->size(); ++r) {
        if (auto reply = ds_reply((*replies)[r])) kept.push_back(std::move(*reply));
      }
      if (!kept.empty()) normalised["replies"] = std::move(kept);
    }
    out.push_back(std::move(normalised));
  }
  return out;
}

}  // namespace main_app
