/*
 * Walks the outline pages in order and settles a layout for them. For a page, select_layout
 * gathers the intent's candidates, works out a preferred variant from intent, bias, rhythm or
 * fallback, has the contracts ranked around it, and then keeps the page's own layout, takes an
 * intent candidate or goes by the ranking. The list of recent choices is carried from page to page
 * and feeds both the intent and the repeat check, so pages cannot be handled out of order or in
 * parallel.
 */
#include "pptx_gen/design/layout_selection.h"

#include <algorithm>

#include "common/text.h"
#include "ppt_layout_intent/layout_intent.h"

namespace pptx_gen::design {

namespace {

using LV = LayoutVariant;

// Page types by row and rhythm roles by column; `media` picks the first of a pair.
LayoutVariant selection_rhythm_table(PageType t, RhythmRole role, bool media) {
  auto pick = [&](LV::Value with, LV::Value without) { return LayoutVariant(media ? with : without); };
  switch (t) {
    // For example, a cover with the Product role gets HeroRight when it has media and
    // StageStatement when it has none.
    case PageType::Cover:
      switch (role) {
        case RhythmRole::Hero: return pick(LV::FullBleedProduct, LV::StageStatement);
        case RhythmRole::Product:
        case RhythmRole::Proof: return pick(LV::HeroRight, LV::StageStatement);
        default: return LV::StageStatement;
      }
    case PageType::Agenda:
    case PageType::Section:
    case PageType::Process:
      switch (role) {
        case RhythmRole::Hero:
        case RhythmRole::Proof: return LV::MilestoneTimeline;
        case RhythmRole::Problem:
        case RhythmRole::Cta: return LV::StepsVertical;
        default: return LV::StepsHorizontal;
      }
    case PageType::KeyMessage:
      switch (role) {
        case RhythmRole::Product: return pick(LV::ProductCloseup, LV::ValueTrio);
        case RhythmRole::Process:
        case RhythmRole::Cta: return LV::ValueTrio;
        default: return LV::MetricFocus;
      }
    case PageType::Content:
    case PageType::VisualStory:
      switch (role) {
        case RhythmRole::Hero:
        case RhythmRole::Proof: return pick(LV::StoryFullBleed, LV::StoryLeft);
        case RhythmRole::Product:
        case RhythmRole::Cta: return pick(LV::StoryRight, LV::StoryLeft);
        default: return LV::StoryLeft;
      }
    case PageType::DataReport:
    case PageType::Comparison:
      switch (role) {
        case RhythmRole::Problem: return LV::BeforeAfter;
        case RhythmRole::Product:
        case RhythmRole::Process: return LV::Benchmark;
        default: return LV::DataConclusion;
      }
    case PageType::Closing:
      switch (role) {
        case RhythmRole::Hero: return LV::CtaFullColor;
        case RhythmRole::Product:
        case RhythmRole::Cta: return pick(LV::CtaProduct, LV::CtaFullColor);
        default: return LV::CtaAction;
      }
  }
  return LV::StoryLeft;
}

// Special cases that depend on bullet count and page position are tried before the table; a page
// that matches none of them takes the table's answer.
std::optional<LayoutVariant> selection_rhythm_choice(PageType t, RhythmRole role, std::size_t i, std::size_t n,
                                                     bool media) {
  // The shape depends on the page's position in the deck, not on its bullets. When
  // process_shape_for has none for this index, the page goes on to the table.
  if (t == PageType::Process && !media && n >= 4 && n <= 6) {
    if (auto shape = LayoutVariant::process_shape_for(i)) return shape;
  }
  if (t == PageType::Comparison && !media && n == 4) return LV::MatrixQuadrant;
  // Positions are 0-based, so the first, third and fifth pages qualify: index 2 with 6 bullets and
  // no media does, index 3 does not.
  if (t == PageType::Content && !media && i % 2 == 0 && n >= 5 && n <= 8)
    return LayoutContract::of(LV::OrgChart).supports_page_type(PageType::Content) ? LV::OrgChart : LV::StoryLeft;
  return selection_rhythm_table(t, role, media);
}

std::string_view selection_source_slug(LayoutSelectionSource s) {
  switch (s) {
    case LayoutSelectionSource::PlannerExplicit: return "planner_explicit";
    case LayoutSelectionSource::EngineAuto: return "engine_auto";
    case LayoutSelectionSource::Fallback: return "fallback";
  }
  return "engine_auto";
}

}  // namespace

oxv::Json LayoutDecision::record() const {
  // Made with room for its four members: growing an object copies them, the candidates with them.
  oxv::Json out = oxv::Json::object();
  out.get_ref<oxv::Json::object_t&>().reserve(4);
  oxv::Json list = oxv::Json::array();
  for (const auto& c : candidates) list.push_back(c.record());
  out["candidates"] = std::move(list);
  out["selected"] = std::string(selected.as_slug());
  out["selection_source"] = std::string(selection_source_slug(selection_source));
  // The key is written as null when there is no reason, so the record has the same four members
  // either way.
  out["fallback_reason"] = fallback_reason ? oxv::Json(*fallback_reason) : oxv::Json();
  return out;
}

std::vector<LayoutVariant> layout_bias_from_params(const oxv::Json& request) {
  std::vector<LayoutVariant> out;
  // A missing or non-array bias gives an empty list, which select_layout treats as no bias at all.
  const oxv::Json* bias = oxv::json::pointer(request, "/selected_visual_style/layout_bias");
  if (!bias || !bias->is_array()) return out;
  for (const auto& item : *bias) {
    if (!item.is_string()) continue;
    auto v = LayoutVariant::from_slug(item.get_ref<const std::string&>());
    // The first mention of a variant keeps its place, because first_usable_layout reads list order
    // as priority.
    if (v && std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  return out;
}

std::optional<LayoutVariant> first_usable_layout(const std::vector<LayoutVariant>& variants, PageType page_type,
                                                 const LayoutRequest& request) {
  for (LayoutVariant v : variants)
    if (v.is_valid_for(page_type) && LayoutContract::of(v).supports_media(request)) return v;
  return std::nullopt;
}

std::vector<std::optional<LayoutDecision>> select_layout(const std::vector<oxv::Json>& outline_pages,
                                                         std::vector<PlannedLayoutPage>& planned_pages,
                                                         const std::optional<std::vector<RhythmRole>>& rhythm_roles,
                                                         std::optional<DesignSystem> design_system,
                                                         const std::vector<LayoutVariant>& layout_bias,
                                                         bool template_loaded) {
  std::vector<std::optional<LayoutDecision>> out;
  std::vector<LayoutVariant> recent;
  const std::size_t count = std::min(outline_pages.size(), planned_pages.size());
  for (std::size_t i = 0; i < count; ++i) {
    const oxv::Json& page = outline_pages[i];
    PlannedLayoutPage& planned = planned_pages[i];
    // A string here, even a blank or unknown one, marks the page as explicit and switches off its
    // rhythm role and the bias tag.
    std::optional<std::string> explicit_text;
    if (page.is_object() && page.contains("layout_variant") && page["layout_variant"].is_string())
      explicit_text = page["layout_variant"].get<std::string>();
    std::optional<RhythmRole> role;
    if (rhythm_roles && i < rhythm_roles->size() && !explicit_text) role = (*rhythm_roles)[i];
    std::vector<LayoutVariant> candidate_list;
    if (template_loaded) {
      // A template's layouts take the place of the intent's candidates, which are not worked out.
      if (!explicit_text) {
        // The empty entry keeps the output aligned with the page indexes. The page's
        // layout_variant stays untouched and nothing joins the recent list, so the repeat check
        // counts decided pages only.
        out.emplace_back(std::nullopt);
        continue;
      }
    } else {
      const auto intent = ppt_layout_intent::intent_for_slide(i, page, recent);
      for (const auto& c : intent.layout_candidates) candidate_list.push_back(c.variant);
      // With nothing to steer the choice, the page is left undecided. The design system matters
      // here just by being present; its value is not read.
      if (!explicit_text && !design_system && layout_bias.empty() && !role && candidate_list.empty()) {
        out.emplace_back(std::nullopt);
        continue;
      }
    }
    const PageType t = planned.page_type;
    const std::size_t n = planned.bullet_count;
    const bool media = planned.has_chart || planned.has_visual || planned.has_table;
    const LayoutVariant q = LayoutVariant::fallback_for(t, i, media, n);
    LayoutRequest reference;
    reference.bullet_count = n;
    reference.page_type = t;
    reference.has_visual = planned.has_visual;
    reference.has_chart = planned.has_chart;
    reference.has_table = planned.has_table;
    // s is the first intent candidate that suits the page type and media, u the first such entry
    // of the bias; either may be empty.
    const auto s = first_usable_layout(candidate_list, t, reference);
    const auto u = first_usable_layout(layout_bias, t, reference);
    LayoutVariant p = q;
    if (explicit_text) {
      p = !candidate_list.empty() && s ? *s : q;
    } else if (s || !role) {
      // A usable intent candidate comes first, then the bias, then the fallback.
      p = s ? *s : u ? *u : q;
    } else {
      // Reached with a role and no usable intent candidate, so rhythm takes precedence over the
      // bias here.
      p = selection_rhythm_choice(t, *role, i, n, media).value_or(q);
    }
    // History, position and preference go into a copy used for ranking; the checks for s and u ran
    // on the plain request.
    LayoutRequest ranked_request = reference;
    ranked_request.recent_layouts = recent;
    ranked_request.page_index = i;
    ranked_request.preferred = p;
    LayoutDecision decision;
    decision.candidates = layout_contract::rank_layouts(ranked_request);

    std::optional<std::string> reason;
    std::optional<LayoutVariant> e;
    bool usable = false, in_intent = false, third = false;
    if (explicit_text) {
      // The checks run from unknown name to page type to media, and the first that fails names the
      // reason.
      e = LayoutVariant::from_slug(*explicit_text);
      if (!e) {
        // Blank text sets no reason at this point, unlike a name that cannot be resolved.
        if (!oxv::text::trim(*explicit_text).empty()) reason = "unknown-layout";
      } else if (!e->is_valid_for(t)) {
        reason = "layout-page-type-mismatch";
      } else if (!LayoutContract::of(*e).supports_media(ranked_request)) {
        reason = "layout-media-mismatch";
      } else {
        usable = true;
      }
      // An empty candidate list counts as agreement; otherwise a page drawn on a template could
      // not keep its explicit layout.
      in_intent = candidate_list.empty() ||
                  (e && std::find(candidate_list.begin(), candidate_list.end(), *e) != candidate_list.end());
      // If the last two decided pages both used the requested variant, a third use is refused; a
      // different layout in between resets the count.
      third = usable && recent.size() >= 2 && recent[recent.size() - 1] == *e && recent[recent.size() - 2] == *e;
    }
    // Tags the bias variant in the ranking for the record; the order and the selection do not
    // change through it.
    if (!explicit_text && !role && u) {
      for (auto& entry : decision.candidates)
        if (entry.variant == *u) {
          entry.reasons.emplace_back("visual-style-bias");
          break;
        }
    }
    bool decided = false;
    if (usable && in_intent && !third) {
      decision.selected = *e;
      decision.selection_source = LayoutSelectionSource::PlannerExplicit;
      decided = true;
    } else if (explicit_text && !candidate_list.empty()) {
      // When the intent lists candidates, an unusable or unlisted choice is reported as an intent
      // mismatch, which replaces the reason set above. A usable candidate then settles the page
      // without the ranking.
      if ((usable && !in_intent) || !usable) {
        reason = "layout-intent-mismatch";
        if (s) {
          decision.selected = *s;
          decision.selection_source = LayoutSelectionSource::Fallback;
          decided = true;
        } else if (usable && third) {
          reason = "third-consecutive-layout";
        }
      } else {
        reason = "third-consecutive-layout";
      }
    } else if (usable && third) {
      reason = "third-consecutive-layout";
    }
    if (!decided) {
      const RankedLayout* chosen = nullptr;
      // The ranking is in order of preference, so the first compatible entry wins. If none is
      // compatible the top entry is used anyway, and an empty ranking leaves q.
      for (const auto& entry : decision.candidates)
        if (entry.compatible) {
          chosen = &entry;
          break;
        }
      const bool none_compatible = chosen == nullptr;
      if (!chosen && !decision.candidates.empty()) chosen = &decision.candidates.front();
      decision.selected = chosen ? chosen->variant : q;
      if (none_compatible && !reason) {
        // A chart plus a table counts 2 and is reported as an unsupported combination; one kind of
        // media or none is put down to the page type.
        const int kinds = int(planned.has_visual) + int(planned.has_chart) + int(planned.has_table);
        reason = kinds >= 2 ? "media-combination-unsupported" : "page-type-media-unsupported";
      }
      // Records that the ranking moved away from the fallback after two pages in a row had used
      // it. This replaces a reason set just above.
      if (!explicit_text && recent.size() >= 2 && recent[recent.size() - 1] == q && recent[recent.size() - 2] == q &&
          decision.selected != q)
        reason = "third-consecutive-layout";
      decision.selection_source = reason ? LayoutSelectionSource::Fallback : LayoutSelectionSource::EngineAuto;
    }
    decision.fallback_reason = reason;
    planned.layout_variant = decision.selected;
    // The next page's intent, ranking and repeat check read this entry.
    recent.push_back(decision.selected);
    out.emplace_back(std::move(decision));
  }
  return out;
}

}  // namespace pptx_gen::design
