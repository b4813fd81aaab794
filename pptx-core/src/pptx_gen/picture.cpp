/*
 * Computes where pictures go on a slide and appends the resulting shapes to an XML string.
 * fit_picture does the geometry, either cropping to fill the frame or shrinking the rectangle to
 * fit inside it, and place_picture turns that into a shape. draw_fallback_visual composes a
 * drawing from rectangles and labels instead. Shapes other than the logo take their ids from the
 * caller's running next_id, and later shapes lie over earlier ones, so the order of calls matters.
 */
#include "pptx_gen/picture.h"

#include <algorithm>
#include <cmath>

namespace pptx_gen {

namespace {

// Half away from zero, and defined for any double.
int64_t picture_round(double value) {
  // NaN would pass through the clamp, so it is caught first. The clamp limits lie within the
  // int64_t range, which keeps the conversion defined.
  if (!std::isfinite(value)) return 0;
  return static_cast<int64_t>(std::llround(std::clamp(value, -9.0e18, 9.0e18)));
}

// A crop total of the whole picture would leave nothing to show; srcRect stays below 100000.
uint32_t picture_total_crop(double kept) {
  // The argument is the fraction of the picture that stays visible: 0.75 gives a total crop of
  // 25000. Values above 1 count as 1 and crop nothing.
  return static_cast<uint32_t>(std::clamp<int64_t>(picture_round((1.0 - std::min(1.0, kept)) * 100000.0), 0, 99999));
}

// The share of the total crop taken from the left or top edge. Right gives 1.0 horizontally, so
// everything is cut from the left and the right edge stays visible. A side says nothing about the
// other axis, which stays centred at 0.5.
double picture_share(const PictureFocus& focus, bool horizontal) {
  switch (focus.kind) {
    case PictureFocus::Normalized: return (horizontal ? focus.x : focus.y) / 100000.0;
    case PictureFocus::Right: return horizontal ? 1.0 : 0.5;
    case PictureFocus::Left: return horizontal ? 0.0 : 0.5;
    case PictureFocus::Bottom: return horizontal ? 0.5 : 1.0;
    case PictureFocus::Top: return horizontal ? 0.5 : 0.0;
    case PictureFocus::Center: break;
  }
  return 0.5;
}

const Color kPictureWhite = Color::from_hex("FFFFFF");

}  // namespace

std::optional<PicturePlacement> fit_picture(uint32_t width, uint32_t height, const Rect& frame, PictureFit fit,
                                            const PictureFocus& focus) {
  // Both aspect ratios divide by a height, so empty pictures and frames are turned away first.
  if (width == 0 || height == 0 || frame.w <= 0 || frame.h <= 0) return std::nullopt;
  const double a = double(width) / double(height);
  const double f = double(frame.w) / double(frame.h);
  if (fit == PictureFit::Cover) {
    Crop crop;
    // The picture is wider than the frame, so its sides are cut. At 1600 by 900 in a square frame,
    // 0.5625 of the width is kept and the total crop is 43750; a centred focus takes 21875 from
    // each side.
    if (a > f) {
      const uint32_t total = picture_total_crop(f / a);
      crop.left = static_cast<uint32_t>(std::clamp<int64_t>(picture_round(picture_share(focus, true) * total), 0, total));
      // Taken as the remainder rather than rounded separately, so both sides add up to exactly the
      // total.
      crop.right = total - crop.left;
    } else if (a < f) {
      const uint32_t total = picture_total_crop(a / f);
      crop.top = static_cast<uint32_t>(std::clamp<int64_t>(picture_round(picture_share(focus, false) * total), 0, total));
      crop.bottom = total - crop.top;
    }
    return PicturePlacement{frame, crop};
  }
  int64_t w = 0, h = 0;
  // The tighter dimension fills the frame and the other follows from the aspect ratio. A 2000 by
  // 1000 picture in a 1000 by 1000 frame becomes 1000 by 500 and is moved down by 250.
  if (a >= f) {
    w = frame.w;
    h = picture_round(double(frame.w) / a);
  } else {
    h = frame.h;
    w = picture_round(a * double(frame.h));
  }
  // An extreme aspect ratio can round a side to 0; at least one unit is kept.
  w = std::max<int64_t>(w, 1);
  h = std::max<int64_t>(h, 1);
  return PicturePlacement{Rect{frame.x + (frame.w - w) / 2, frame.y + (frame.h - h) / 2, w, h}, std::nullopt};
}

// On false nothing has been appended and no id consumed, so the caller can still draw something
// else in the frame.
bool place_picture(std::string& out, uint32_t& next_id, const SlidePage& page, const Rect& frame) {
  if (!page.image_rel_id || !page.image_size) return false;
  auto placed = fit_picture(page.image_size->first, page.image_size->second, frame, page.fit, page.focus);
  if (!placed) return false;
  out += picture(next_id++, placed->rect, *page.image_rel_id, placed->crop);
  return true;
}

void place_logo(std::string& out, const SlidePage& page) {
  if (!page.logo_rel_id || !page.logo_size) return;
  const auto [w, h] = *page.logo_size;
  // The smaller factor keeps the logo within 1371600 by 457200 EMU, and small logos are enlarged
  // to it as well. A 600 by 100 logo gets the factor 2286, so it becomes 1371600 by 228600 with x
  // at 10454640. The right edge stays at 11826240 for any width.
  const double scale = std::min(1371600.0 / std::max<uint32_t>(w, 1), 457200.0 / std::max<uint32_t>(h, 1));
  const auto width = static_cast<int64_t>(std::trunc(scale * w));
  const auto height = static_cast<int64_t>(std::trunc(scale * h));
  out += picture(kLogoShapeId, Rect{11826240 - width, 274320, width, height}, *page.logo_rel_id, std::nullopt);
}

void fallback_rect(std::string& out, uint32_t& next_id, VisualFallbackKind kind, const Rect& rect,
                   const Color& color) {
  out += decor_rect_named(next_id++, kind.shape_name(), rect, color);
}

void fallback_label(std::string& out, uint32_t& next_id, const Rect& rect, std::string_view text, uint32_t size,
                    bool bold, const Color& color, const Theme& theme) {
  out += text_box_with_font(next_id++, "OXVANTIS_FALLBACK_LABEL", rect, text, size, bold, color, theme.body_latin,
                            theme.body_ea, TextAlign::Center);
}

// Positions are mostly fractions of the frame r, so a drawing scales with it. Each case starts
// with a background over the whole frame, and each shape consumes one id.
void draw_fallback_visual(std::string& out, uint32_t& next_id, const Theme& t, const Rect& r,
                          VisualFallbackKind kind) {
  auto rect = [&](double fx, double fy, double fw, double fh, const Color& c) {
    fallback_rect(out, next_id, kind, rect_in_frame(r, fx, fy, fw, fh), c);
  };
  auto label = [&](double fx, double fy, double fw, double fh, std::string_view text, uint32_t size, bool bold,
                   const Color& c) {
    fallback_label(out, next_id, rect_in_frame(r, fx, fy, fw, fh), text, size, bold, c, t);
  };
  switch (kind) {
    case VisualFallbackKind::BrandGeometry: {
      // Integer division can bring a side of a small frame down to 0; such sides become 1.
      auto at_least = [](int64_t v) { return v < 2 ? int64_t{1} : v; };
      auto exact = [&](int64_t x, int64_t y, int64_t w, int64_t h, const Color& c) {
        fallback_rect(out, next_id, kind, Rect{x, y, at_least(w), at_least(h)}, c);
      };
      exact(r.x, r.y, r.w, r.h, t.secondary);
      exact(r.x + r.w / 12, r.y + r.h / 10, r.w * 7 / 10, r.h * 7 / 10, t.primary);
      exact(r.x + r.w * 7 / 10, r.y + r.h / 8, r.w / 6, r.h * 5 / 8, t.highlight);
      exact(r.x + r.w / 6, r.y + r.h * 4 / 5, r.w * 2 / 3, r.h / 24, kPictureWhite);
      return;
    }
    case VisualFallbackKind::ProductShell:
      fallback_rect(out, next_id, kind, r, t.secondary);
      rect(0.08, 0.08, 0.84, 0.79, t.background);
      // Has the same origin and width as the panel before it, so it covers the panel's top as a
      // title bar.
      rect(0.08, 0.08, 0.84, 0.10, t.title);
      label(0.12, 0.095, 0.48, 0.07, "产品工作台", 1050, true, kPictureWhite);
      rect(0.11, 0.23, 0.14, 0.56, t.primary);
      label(0.115, 0.43, 0.13, 0.10, "内容", 1000, true, kPictureWhite);
      rect(0.29, 0.23, 0.56, 0.12, t.faint);
      rect(0.29, 0.40, 0.34, 0.32, t.secondary);
      label(0.34, 0.51, 0.24, 0.10, "页面结构", 1100, true, t.title);
      rect(0.67, 0.40, 0.18, 0.32, t.highlight);
      label(0.68, 0.51, 0.16, 0.10, "输出", 1000, true, t.title);
      rect(0.29, 0.77, 0.56, 0.025, t.faint);
      label(0.34, 0.765, 0.46, 0.06, "可编辑信息层", 850, false, t.subtitle);
      return;
    case VisualFallbackKind::WorkflowCanvas: {
      fallback_rect(out, next_id, kind, r, t.faint);
      rect(0.025, 0.04, 0.95, 0.92, t.background);
      // Drawn before the stage boxes, which cover most of it. It shows only in the gaps between
      // them, from 0.31 to 0.40 and from 0.59 to 0.68 of the width.
      rect(0.21, 0.46, 0.58, 0.035, t.faint);
      const struct {
        double x0;
        const Color& color;
        std::string_view word;
      } stages[] = {{0.12, t.primary, "研究"}, {0.40, t.highlight, "组织"}, {0.68, t.positive, "生成"}};
      for (const auto& stage : stages) {
        rect(stage.x0, 0.32, 0.19, 0.34, stage.color);
        rect(stage.x0 + 0.025, 0.37, 0.14, 0.035, t.background);
        rect(stage.x0 + 0.025, 0.45, 0.10, 0.025, t.background);
        label(stage.x0 + 0.025, 0.51, 0.14, 0.10, stage.word, 1050, true, t.title);
      }
      rect(0.21, 0.73, 0.58, 0.025, t.faint);
      label(0.25, 0.745, 0.50, 0.06, "可追踪的创作链路", 850, false, t.subtitle);
      return;
    }
    case VisualFallbackKind::CtaEmblem: {
      fallback_rect(out, next_id, kind, r, t.primary);
      rect(0.14, 0.10, 0.72, 0.78, t.title);
      label(0.20, 0.14, 0.60, 0.08, "发布路径", 1100, true, kPictureWhite);
      // A vertical rail behind the rows. Rows are 0.12 apart and 0.085 high, so it shows in the
      // gaps of 0.035 and below the last row.
      rect(0.26, 0.27, 0.015, 0.51, t.faint);
      const struct {
        double y;
        const Color& color;
        std::string_view word;
        std::string_view note;
      } rows[] = {{0.27, t.secondary, "研究", "事实"},
                  {0.39, t.highlight, "设计", "方向"},
                  {0.51, t.secondary, "生成", "内容"},
                  {0.63, t.highlight, "交付", "文件"}};
      for (const auto& row : rows) {
        rect(0.23, row.y, 0.20, 0.085, row.color);
        label(0.245, row.y + 0.017, 0.17, 0.05, row.word, 900, true, t.title);
        label(0.50, row.y + 0.017, 0.24, 0.05, row.note, 850, false, kPictureWhite);
      }
      return;
    }
  }
}

}  // namespace pptx_gen
