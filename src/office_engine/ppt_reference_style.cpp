/*
 * Turns a JSON object into a ReferenceStyleProfile and writes a profile back as JSON. Text fields
 * pass through rs_sentence, which trims and shortens them, and fields with a fixed vocabulary
 * through rs_choice, which compares them with the constant tables. Those fields and layout_bias
 * are strict, so one bad value yields no profile, while bad entries in avoid or primary_color are
 * just dropped. Stored profiles come back through the same parser, so keys and limits on both
 * sides must change together.
 */
#include "office_engine/ppt_reference_style.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/text.h"
#include "pptx_gen/core.h"
#include "pptx_gen/layout_variant.h"

namespace ppt_reference_style {
namespace {

using oxv::Json;

// Missing, non-string and blank values give none; text that is too long is shortened, not refused.
std::optional<std::string> rs_sentence(const Json& value, std::string_view key, std::size_t max_chars) {
  if (!value.contains(key) || !value[std::string(key)].is_string()) return std::nullopt;
  const std::string_view t = oxv::text::trim(value[std::string(key)].get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(oxv::text::first_chars(t, max_chars));
}

// The comparison is exact and case-sensitive after trimming: " balanced " is accepted, "Balanced"
// is not.
template <std::size_t N>
std::optional<std::string> rs_choice(const Json& value, std::string_view key, const std::array<std::string_view, N>& set) {
  if (!value.contains(key) || !value[std::string(key)].is_string()) return std::nullopt;
  const std::string_view t = oxv::text::trim(value[std::string(key)].get_ref<const std::string&>());
  if (std::find(set.begin(), set.end(), t) == set.end()) return std::nullopt;
  return std::string(t);
}

constexpr std::array<std::string_view, 4> kRsTypography = {"modern-sans", "stage-display", "editorial-serif",
                                                         "technical-sans"};
constexpr std::array<std::string_view, 3> kRsDensities = {"spacious", "balanced", "compact"};
constexpr std::array<std::string_view, 8> kRsMasters = {"minimal",    "professional", "showcase", "technical",
                                                      "restrained", "contrast",     "editorial", "stage"};

}  // namespace

Json ReferenceStyleProfile::to_json() const {
  Json out = Json::object();
  out["palette_direction"] = palette_direction;
  out["typography_profile"] = typography_profile;
  out["density"] = density;
  out["recommended_master"] = recommended_master;
  out["image_treatment"] = image_treatment;
  out["composition"] = composition;
  out["layout_bias"] = layout_bias;
  out["avoid"] = avoid;
  // The null reads back as a missing colour, since the parser takes strings only.
  out["primary_color"] = primary_color ? Json(*primary_color) : Json(nullptr);
  return out;
}

std::optional<ReferenceStyleProfile> parse_reference_style(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ReferenceStyleProfile profile;
  auto palette = rs_sentence(value, "palette_direction", 200);
  auto typography = rs_choice(value, "typography_profile", kRsTypography);
  auto density = rs_choice(value, "density", kRsDensities);
  auto master = rs_choice(value, "recommended_master", kRsMasters);
  auto image = rs_sentence(value, "image_treatment", 200);
  auto composition = rs_sentence(value, "composition", 200);
  if (!palette || !typography || !density || !master || !image || !composition) return std::nullopt;
  profile.palette_direction = *palette;
  profile.typography_profile = *typography;
  profile.density = *density;
  profile.recommended_master = *master;
  profile.image_treatment = *image;
  profile.composition = *composition;
  const Json* bias = value.contains("layout_bias") ? &value["layout_bias"] : nullptr;
  // Counted before duplicates are removed, so five entries are refused even if two are equal.
  if (!bias || !bias->is_array() || bias->empty() || bias->size() > 4) return std::nullopt;
  for (const Json& item : *bias) {
    if (!item.is_string()) return std::nullopt;
    const std::string_view t = oxv::text::trim(item.get_ref<const std::string&>());
    auto variant = pptx_gen::LayoutVariant::from_slug(t);
    // The second test demands the canonical spelling, so text that from_slug maps to a different
    // slug is refused.
    if (!variant || variant->as_slug() != t) return std::nullopt;
    // Keeps the first occurrence and with it the order of preference.
    if (std::find(profile.layout_bias.begin(), profile.layout_bias.end(), t) == profile.layout_bias.end())
      profile.layout_bias.emplace_back(t);
  }
  if (value.contains("avoid") && value["avoid"].is_array()) {
    const Json& avoid = value["avoid"];
    // Looks at the first three positions; a non-string or blank entry uses up its place without
    // failing the profile.
    for (std::size_t i = 0; i < avoid.size() && i < 3; ++i) {
      if (!avoid[i].is_string()) continue;
      const std::string_view t = oxv::text::trim(avoid[i].get_ref<const std::string&>());
      if (!t.empty()) profile.avoid.emplace_back(oxv::text::first_chars(t, 120));
    }
  }
  if (value.contains("primary_color") && value["primary_color"].is_string()) {
    const auto color = pptx_gen::Color::from_hex(value["primary_color"].get_ref<const std::string&>());
    // Black counts as no colour, and the profile is still returned without one.
    if (color.as_hex() != "000000") profile.primary_color = std::string(color.as_hex());
  }
  return profile;
}

}  // namespace ppt_reference_style
