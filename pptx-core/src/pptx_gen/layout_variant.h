// The 26 layout variants a generated page is drawn with and the design-system presets of a deck: their
// slugs and accepted spellings, which page types each variant may serve and the default variant of a page.
// The outline reader, layout intents and selection, the repair rules and the slide renderer call it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pptx_gen/page_type.h"

namespace pptx_gen {

class LayoutVariant {
 public:
  // Fixed order: contract tables, ranking and every list of variants follow it.
  enum Value : uint8_t {
    FullBleedProduct, HeroRight, StageStatement, MetricFocus, ProductCloseup, ValueTrio,
    StoryLeft, StoryRight, StoryFullBleed, BeforeAfter, Benchmark, DataConclusion,
    StepsHorizontal, StepsVertical, MilestoneTimeline, Funnel, MatrixQuadrant, Cycle, Pyramid,
    OrgChart, Venn, Swimlane, Gantt, CtaFullColor, CtaProduct, CtaAction,
  };
  static constexpr std::size_t kCount = 26;

  constexpr LayoutVariant(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Trimmed, ASCII-lowered, "_" read as "-"; the slug or one of its accepted spellings.
  static std::optional<LayoutVariant> from_slug(std::string_view text);
  static std::optional<LayoutVariant> from_optional_slug(const std::optional<std::string>& text);

  // The canonical slug, never an alias: the one form every record writes.
  std::string_view as_slug() const;

  bool is_valid_for(PageType page_type) const;

  // The default of a page when nothing better is known; always valid for the page type. Only the parity
  // of the page index matters.
  static LayoutVariant fallback_for(PageType page_type, std::size_t page_index, bool has_media,
                                    std::size_t item_count);

  // "cycle" first on odd pages, "funnel" first on even pages, whichever is valid for a process page.
  static std::optional<LayoutVariant> process_shape_for(std::size_t page_index);

 private:
  Value value_;
};

class DesignSystem {
 public:
  enum Value : uint8_t { LaunchPremium, LaunchStage, LaunchEditorial };

  constexpr DesignSystem(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Trimmed and ASCII-lowered; both the "-" and the "_" spelling are accepted, nothing else.
  static std::optional<DesignSystem> from_slug(std::string_view text);
  static std::optional<DesignSystem> from_optional_slug(const std::optional<std::string>& text);

  std::string_view as_slug() const;

 private:
  Value value_;
};

}  // namespace pptx_gen
