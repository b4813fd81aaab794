/*
 * Turns loosely written text and layout numbers into the fixed values a slide is drawn from: enum
 * choices, picture focus points, EMU rectangles and label or lead texts. The choices that come
 * from text are folded by one helper, so case and surrounding whitespace do not matter, and
 * unknown text gets a default instead of an error. The geometry shares one rounding helper.
 * Nothing here keeps state, so the functions can be called in any order.
 */
#include "pptx_gen/page_model.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/text.h"
#include "pptx_gen/text_metrics.h"

namespace pptx_gen {

namespace {

std::string page_model_fold(std::string_view text) { return oxv::text::ascii_lower(oxv::text::trim(text)); }

// Half away from zero; a non-finite value counts as 0.
int64_t page_model_round(double value) {
  // llround has no usable result for NaN or infinity, and the clamp below would let NaN through.
  if (!std::isfinite(value)) return 0;
  // Keeps llround defined for absurd geometry.
  value = std::clamp(value, -9.0e18, 9.0e18);
  return static_cast<int64_t>(std::llround(value));
}

}  // namespace

Placement Placement::from_slug(std::string_view text) {
  std::string folded = page_model_fold(text);
  if (folded == "top-right" || folded == "top_right" || folded == "topright") return TopRight;
  if (folded == "full") return Full;
  return Default;
}

PictureFit PictureFit::from_slug(std::string_view text) {
  return page_model_fold(text) == "cover" ? Cover : Contain;
}

// Unrecognised text, "center" included, keeps the Center a new PictureFocus starts with.
PictureFocus PictureFocus::from_slug(std::string_view text) {
  std::string folded = page_model_fold(text);
  PictureFocus focus;
  if (folded == "left") focus.kind = Left;
  else if (folded == "right") focus.kind = Right;
  else if (folded == "top") focus.kind = Top;
  else if (folded == "bottom") focus.kind = Bottom;
  return focus;
}

PictureFocus PictureFocus::from_normalized(double x, double y) {
  auto scale = [](double v) -> uint32_t {
    // NaN passes through std::clamp unchanged, and casting it to an integer is undefined, so it
    // becomes 0 first. Infinities need no such step: they clamp to 0 or 1. For example, 0.255
    // gives 25500.
    if (std::isnan(v)) v = 0.0;
    double scaled = std::round(std::clamp(v, 0.0, 1.0) * 100000.0);
    return static_cast<uint32_t>(std::clamp(scaled, 0.0, 100000.0));
  };
  PictureFocus focus;
  focus.kind = Normalized;
  focus.x = scale(x);
  focus.y = scale(y);
  return focus;
}

// A recognised role wins over the page type; a missing or unknown one falls through to it.
// Underscores count as hyphens, so "Product_Hero" gives ProductShell even on a closing page.
VisualFallbackKind VisualFallbackKind::from_style_role(std::optional<std::string_view> style_role,
                                                       PageType page_type) {
  if (style_role) {
    std::string role = page_model_fold(*style_role);
    std::replace(role.begin(), role.end(), '_', '-');
    if (role == "product-hero" || role == "product-detail") return ProductShell;
    if (role == "scenario-proof" || role == "benchmark-proof") return WorkflowCanvas;
    if (role == "cta-product") return CtaEmblem;
  }
  if (page_type == PageType::Cover) return ProductShell;
  if (page_type == PageType::Closing) return CtaEmblem;
  return BrandGeometry;
}

std::string_view VisualFallbackKind::as_slug() const {
  // Indexed by the enum's numeric value, so the order must follow Value; the same holds for the
  // names in shape_name.
  constexpr std::string_view kSlugs[] = {"brand-geometry", "product-shell", "workflow-canvas", "cta-emblem"};
  return kSlugs[value_];
}

std::string_view VisualFallbackKind::shape_name() const {
  constexpr std::string_view kNames[] = {
      "OXVANTIS_DECOR_FALLBACK_BRAND_GEOMETRY", "OXVANTIS_DECOR_FALLBACK_PRODUCT_SHELL",
      "OXVANTIS_DECOR_FALLBACK_WORKFLOW_CANVAS", "OXVANTIS_DECOR_FALLBACK_CTA_EMBLEM"};
  return kNames[value_];
}

Rect remap_to_content_frame(const std::optional<Rect>& template_frame, const Rect& rect) {
  if (!template_frame) return rect;
  Rect f = *template_frame;
  f.w = std::max<int64_t>(f.w, 1);
  f.h = std::max<int64_t>(f.h, 1);
  const Rect& b = kBuiltInContentFrame;
  Rect out;
  // Position is scaled relative to the built-in frame's origin, then held inside the target. With
  // a target of x 0 and width 1000, a rectangle at x 6096000, 5425440 wide, lands at x 500 with
  // width 500.
  out.x = std::clamp(f.x + page_model_round(double(rect.x - b.x) / double(b.w) * double(f.w)), f.x,
                     f.x + f.w - 1);
  out.y = std::clamp(f.y + page_model_round(double(rect.y - b.y) / double(b.h) * double(f.h)), f.y,
                     f.y + f.h - 1);
  // Needs the final out.x: since that is at most the frame's last unit, the remaining width is at
  // least 1.
  out.w = std::min(f.x + f.w - out.x,
                   std::max<int64_t>(1, page_model_round(double(rect.w) / double(b.w) * double(f.w))));
  out.h = std::min(f.y + f.h - out.y,
                   std::max<int64_t>(1, page_model_round(double(rect.h) / double(b.h) * double(f.h))));
  if (out.w < 2) out.w = 1;
  if (out.h < 2) out.h = 1;
  return out;
}

// Unlike remap_to_content_frame, this does not clip to the frame. Offset and size are rounded
// separately: halves of a frame 3 wide give offset 2 and width 2, ending one unit past the edge.
Rect rect_in_frame(const Rect& frame, double fx, double fy, double fw, double fh) {
  return Rect{frame.x + page_model_round(fx * double(frame.w)),
              frame.y + page_model_round(fy * double(frame.h)),
              std::max<int64_t>(1, page_model_round(fw * double(frame.w))),
              std::max<int64_t>(1, page_model_round(fh * double(frame.h)))};
}

std::optional<std::pair<std::string, std::string>> split_label(std::string_view text) {
  constexpr std::string_view kFullWidthColon = "：";
  // A full-width colon takes precedence even when an ASCII one comes earlier: "a: b：c" splits into
  // "a: b" and "c".
  std::size_t at = text.find(kFullWidthColon);
  std::size_t width = kFullWidthColon.size();
  if (at == std::string_view::npos) {
    width = 1;
    // An ASCII colon counts only with whitespace after it, which keeps "10:30" whole. The first
    // such colon decides; later ones are not tried if its label proves too long.
    for (std::size_t i = text.find(':'); i != std::string_view::npos; i = text.find(':', i + 1)) {
      std::string_view after = text.substr(i + 1);
      if (!after.empty() && oxv::text::trim_start(after).size() != after.size()) {
        at = i;
        break;
      }
    }
    if (at == std::string_view::npos) return std::nullopt;
  }
  std::string_view label = oxv::text::trim(text.substr(0, at));
  std::string_view body = oxv::text::trim(text.substr(at + width));
  if (label.empty() || body.empty() || oxv::text::char_count(label) > 8) return std::nullopt;
  return std::make_pair(std::string(label), std::string(body));
}

std::pair<std::size_t, bool> leading_space_count(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == ' ') ++n;
  return {n, n > 0};
}

// Captions, table cells and map regions do not influence the choice.
std::string_view script_label(const SlidePage& page, std::string_view chinese, std::string_view english) {
  bool east_asian = contains_east_asian(page.title) || contains_east_asian(page.subtitle);
  for (std::size_t i = 0; !east_asian && i < page.bullets.size(); ++i) {
    east_asian = contains_east_asian(page.bullets[i]);
  }
  return east_asian ? chinese : english;
}

// A subtitle of only whitespace counts as absent, so the title is used.
std::optional<std::string_view> lead_text(const SlidePage& page) {
  std::string_view subtitle = oxv::text::trim(page.subtitle);
  if (!subtitle.empty()) return subtitle;
  std::string_view title = oxv::text::trim(page.title);
  if (!title.empty()) return title;
  return std::nullopt;
}

}  // namespace pptx_gen
