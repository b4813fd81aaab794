/*
 * Takes a deck request through checks, layout, rendering and packaging, ending at the first step
 * that fails. Two copies of the request carry the run: `working` is completed and checked first
 * and then stays fixed, while `resolved` takes the paginated outline, the chosen layouts and the
 * reports that go back to the caller. Layouts are chosen both before and after table pagination,
 * because splitting a table changes the pages. The slides are rendered into one RenderedDeck,
 * which goes either to the template writer or to the built-in packager. The entry points share
 * this path and differ only in cancelling.
 */
#include "pptx_gen/engine/create_deck.h"

#include <set>

#include <fmt/format.h>

#include "common/runtime.h"
#include "common/text.h"
#include "common/usable_cores.h"
#include "pptx_gen/chart/encoded.h"
#include "pptx_gen/design/layout_selection.h"
#include "pptx_gen/design_contract.h"
#include "pptx_gen/engine/outline.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/engine/render_pass.h"
#include "pptx_gen/object_manifest/manifest.h"
#include "pptx_gen/page_ir/validate.h"
#include "pptx_gen/template/bundle.h"

namespace pptx_gen::engine {

namespace {

bool never_cancel() { return false; }

// Chart types the simple form accepts besides the chart type slugs.
constexpr std::string_view kExtraChartSlugs[] = {
    "columns", "bars", "barh", "horizontal-bar", "stacked_column", "stackedcolumn", "stacked_bar", "stackedbar",
    "折线",    "饼",   "饼图", "doughnut",       "环形",           "环形图",        "面积",        "combination",
    "组合",    "组合图", "xy", "散点",           "散点图",         "雷达",          "雷达图",      "能力图",
    "stock"};

// Only a JSON true counts; a missing member, 1 or "true" reads as false.
bool cd_flag(const oxv::Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// Fails only on an explicit `ok: false`; a report whose `ok` is missing or not a boolean passes.
oxv::Status cd_design_contract(const oxv::Json& report) {
  const oxv::Json* ok = member(report, "ok");
  if (ok && ok->is_boolean() && !ok->get<bool>()) {
    const oxv::Json* errors = member(report, "errors");
    return oxv::fail(fmt::format("design_contract_failed: {}", errors ? oxv::json::compact(*errors) : "null"));
  }
  return {};
}

// A CheckResult with content means failure, the opposite of a Status, and its content becomes the
// error text.
oxv::Status cd_check(CheckResult result) {
  if (result) return oxv::fail(std::move(*result));
  return {};
}

// Reports the first bad chart with its page number, counted from 1. A chart object without a type
// passes, since the simple form then draws columns.
oxv::Status cd_check_charts(const oxv::Json& outline) {
  for (std::size_t i = 0; i < outline.size(); ++i) {
    const oxv::Json* chart_json = member(outline[i], "chart");
    if (!chart_json) continue;
    const std::size_t n = i + 1;
    if (oxv::json::pointer(*chart_json, "/data/cols")) {
      // Parsed only for its error text; the spec itself is not kept.
      if (auto parsed = chart::parse_encoded_spec(*chart_json); !parsed)
        return oxv::fail(fmt::format("chart_data_invalid: page {}: {}", n, parsed.error()));
      continue;
    }
    const oxv::Json* type = member(*chart_json, "type");
    if (!type) continue;
    const std::string invalid = fmt::format("chart_type_invalid: page {}: unsupported chart type", n);
    if (!type->is_string()) return oxv::fail(invalid);
    // Trimmed and lower-cased for this check only; the request keeps the type as written.
    const std::string slug = oxv::text::ascii_lower(oxv::text::trim(type->get_ref<const std::string&>()));
    bool accepted = chart::ChartType::is_supported_slug(slug);
    for (std::string_view extra : kExtraChartSlugs) accepted = accepted || slug == extra;
    if (!accepted) return oxv::fail(invalid);
    // These kinds have accepted names but need data.cols, which this chart lacks, so they get a
    // message naming the data they want instead of the unsupported-type one.
    switch (chart::ChartType::from_slug(slug)) {
      case chart::ChartType::Bubble:
      case chart::ChartType::Candlestick:
      case chart::ChartType::Waterfall:
      case chart::ChartType::Heatmap:
      case chart::ChartType::Treemap:
      case chart::ChartType::Sunburst:
      case chart::ChartType::Sankey:
        return oxv::fail(fmt::format("chart_data_invalid: page {}: 此图表需要 data.cols/rows 与 series.encode", n));
      default: break;
    }
  }
  return {};
}

// Each explicit page must have at least one element and, when the request names a logo, must place
// that logo itself. A request without page IR pages passes.
oxv::Status cd_check_page_ir_pages(const oxv::Json& working) {
  const oxv::Json* pages = oxv::json::pointer(working, "/page_ir/pages");
  if (!pages || !pages->is_array()) return {};
  const oxv::Json* logo = member(working, "logo_path");
  const bool needs_logo = logo && logo->is_string() && !is_blank(logo->get_ref<const std::string&>());
  for (std::size_t i = 0; i < pages->size(); ++i) {
    const std::size_t n = i + 1;
    const oxv::Json* elements = member((*pages)[i], "elements");
    if (!elements || !elements->is_array() || elements->empty())
      return oxv::fail(fmt::format("page_ir_elements_empty: 第 {} 页的显式蓝图没有元素，不能回退旧布局", n));
    if (!needs_logo) continue;
    bool declared = false;
    for (const auto& element : *elements) {
      auto kind = string_member(element, "kind");
      const oxv::Json* path = member(element, "path") ? member(element, "path") : member(element, "src");
      auto fit = string_member(element, "fit");
      // The raw JSON values are compared, so the element must spell the path exactly as logo_path
      // does, spaces included; a logo with any other fit, or none, does not count.
      if (kind && *kind == "image" && path && *path == *logo && fit && *fit == "contain") declared = true;
    }
    if (!declared)
      return oxv::fail(fmt::format(
          "page_ir_logo_not_declared: 第 {} 页必须显式声明 logo_path 的 contain 图片，不能静默忽略全局 Logo", n));
  }
  return {};
}

// Permission comes from either request flag or from a single page IR table with overflow
// "paginate" and a rows array. One such table is enough for the whole deck.
bool cd_pagination_allowed(const oxv::Json& working) {
  if (cd_flag(member(working, "allow_table_pagination"))) return true;
  if (cd_flag(oxv::json::pointer(working, "/table_options/allow_pagination"))) return true;
  const oxv::Json* pages = oxv::json::pointer(working, "/page_ir/pages");
  if (!pages || !pages->is_array()) return false;
  for (const auto& page : *pages) {
    const oxv::Json* elements = member(page, "elements");
    if (!elements || !elements->is_array()) continue;
    for (const auto& element : *elements) {
      auto kind = string_member(element, "kind");
      auto overflow = string_member(element, "overflow");
      const oxv::Json* rows = member(element, "rows");
      if (kind && *kind == "table" && overflow && *overflow == "paginate" && rows && rows->is_array()) return true;
    }
  }
  return false;
}

std::optional<std::string> cd_logo(const oxv::Json& working) {
  const oxv::Json* value = member(working, "logo_path");
  // The nested path is tried only when logo_path is missing or not a string. A blank logo_path
  // does not fall through to it and means no logo.
  if (!value || !value->is_string()) value = oxv::json::pointer(working, "/logo/path");
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view trimmed = oxv::text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

oxv::Result<DeckOutput> create_deck(const oxv::Json& request, const std::filesystem::path& output) {
  return create_deck_with_cancel(request, output, never_cancel);
}

std::expected<DeckOutput, DeckFailure> create_deck_until_cancelled(const oxv::Json& request,
                                                                   const std::filesystem::path& output,
                                                                   const CancelCallback& cancel) {
  // The run ends at the first stage where the callback answers true, with that stage's error.
  bool stopped = false;
  // Wraps the callback to remember that it answered true, because the inner run returns only an
  // error text. An empty callback never stops the run. `stopped` is captured by reference, so it
  // is read only after the run has returned.
  const CancelCallback watched = [&cancel, &stopped] {
    if (!cancel || !cancel()) return false;
    stopped = true;
    return true;
  };
  auto deck = create_deck_with_cancel(request, output, watched);
  if (!deck) return std::unexpected(DeckFailure{std::move(deck.error()), stopped});
  return std::move(*deck);
}

oxv::Result<DeckOutput> create_deck_with_cancel(const oxv::Json& request, const std::filesystem::path& output,
                                                const CancelCallback& cancel) {
  OXV_TRY_VOID(check_cancel(cancel, "start"));
  OXV_TRY_VOID(cd_check(require_acceptance_page_ir(request)));
  // The copy keeps the caller's request unchanged while the steps below complete it.
  oxv::Json working = request;
  make_room(working, 4);
  OXV_TRY_VOID(cd_check(reconcile_page_ir_with_outline(working)));
  // A deck on a template's layouts reads of the template's slides only their parts and layouts; a deck
  // that clones them has them described in full.
  const ResolvedDeckLook look = resolve_deck_look(working, tmpl::SourceSlideDetail::Layout);
  std::vector<std::string> warnings = look.warnings;
  const std::optional<HostLineTable> host_lines = host_lines_of(working);
  // `bundle` and `options` borrow from `look`, which therefore has to live until the deck is
  // written. `options` is set only when a bundle is too.
  const tmpl::TemplateBundle* bundle = look.template_loaded ? look.template_bundle.get() : nullptr;
  const TemplateOptions* options = bundle && look.template_options ? &*look.template_options : nullptr;
  if (bundle && options && options->clone_slides)
    OXV_TRY_VOID(cd_check(apply_clone_profile_and_plan(working, *bundle)));

  // The report is made before the template contract is filled in but judged after that contract is
  // checked, so when both fail the caller sees the template error.
  oxv::Json report = design_contract::validate(working);
  OXV_TRY_VOID(cd_check(hydrate_template_contract(working)));
  OXV_TRY_VOID(cd_check(check_template_contract(working)));
  OXV_TRY_VOID(cd_design_contract(report));
  if (working.is_object()) working["design_contract_report"] = std::move(report);

  const oxv::Json* outline = member(working, "outline");
  if (!outline || !outline->is_array()) return oxv::fail("ppt_create 需要 outline 数组");
  if (outline->empty()) return oxv::fail("outline 不能为空");
  // The pages are read where they stand: `working` is not changed from here on.
  const std::vector<oxv::Json>& outline_pages = outline->get_ref<const oxv::Json::array_t&>();

  const oxv::Json* design_plan = member(working, "design_plan");
  std::optional<DesignSystem> system;
  if (design_plan)
    if (auto text = string_member(*design_plan, "system")) system = DesignSystem::from_slug(*text);
  const std::vector<LayoutVariant> bias = design::layout_bias_from_params(working);

  const bool clone_requested = is_clone_request(working);
  // A clone request has no fallback to the built-in look: without its template the run ends here.
  if (clone_requested && !look.template_loaded) return oxv::fail(template_clone_load_failed(look));

  if (const oxv::Json* page_ir = member(working, "page_ir")) {
    const Theme& t = look.master.theme;
    const std::size_t source_slides = bundle ? bundle->source_slides.size() : 0;
    const auto validation = page_ir::validate_with_theme(*page_ir, outline_pages.size(), bundle != nullptr,
                                                         source_slides,
                                                         {t.heading_latin, t.heading_ea, t.body_latin, t.body_ea},
                                                         host_lines ? &*host_lines : nullptr);
    if (!validation.errors.empty()) {
      std::string issues;
      // All issues go into one message joined by "; ", so the caller can correct them in one go.
      for (const auto& issue : validation.errors) {
        if (!issues.empty()) issues += "; ";
        issues += issue.text();
      }
      return oxv::fail(fmt::format("page_ir_invalid: {}", issues));
    }
    // Clone requests are exempt from the rules on empty pages and declared logos.
    if (!clone_requested) OXV_TRY_VOID(cd_check_page_ir_pages(working));
  }

  if (bundle && options) {
    if (options->clone_slides) {
      // Clone mode has its own page check. Otherwise a template with a fixed page sequence needs
      // one outline page per source slide: 12 slides and 11 pages fail.
      OXV_TRY_VOID(cd_check(check_clone_pages(working, outline_pages, *bundle, *options)));
    } else if (options->page_sequence && outline_pages.size() != bundle->source_slides.size()) {
      return oxv::fail(fmt::format(
          "template_sequence_mismatch: 严格模板模式要求 {} 页，outline 当前为 {} 页；请按 template_probe.source_slides "
          "的原始页序补齐内容",
          bundle->source_slides.size(), outline_pages.size()));
    }
  }

  DeckImageRegistry registry;
  const std::optional<std::string> logo = cd_logo(working);
  OXV_TRY_VOID(cd_check_charts(*outline));

  // First layout choice, on the pages as written, so that pagination works on pages that have been
  // through it. The returned decisions are dropped; those of the second choice are recorded.
  std::vector<OutlinePage> typed;
  for (const auto& page : outline_pages) typed.push_back(parse_outline_page(page));
  const auto rhythm = rhythm_roles(design_plan, outline_pages.size());
  select_page_layouts(outline_pages, typed, rhythm, system, bias, look.template_loaded);

  // `outline_pages` and `design_plan` point into `working`, so later changes to the outline are
  // made on this second copy.
  oxv::Json resolved = working;
  make_room(resolved, 4);
  if (resolved.is_object()) resolved["master_resolution"] = look.master_resolution.to_json();
  PaginatedOutline paginated = paginate_outline_tables(std::move(typed), resolved, look, warnings);

  std::optional<std::vector<design::RhythmRole>> page_rhythm;
  if (rhythm) {
    page_rhythm.emplace();
    // A page made by splitting a table takes the role of the page it came from: with source_index
    // 0, 1, 1, 2 the second role is used twice.
    for (std::size_t source : paginated.source_index) page_rhythm->push_back((*rhythm)[source]);
  }
  // The paginated pages are lent to the layout choice and given back, not copied.
  oxv::Json* resolved_outline = member(resolved, "outline") ? &resolved["outline"] : nullptr;
  if (resolved_outline && !resolved_outline->is_array()) resolved_outline = nullptr;
  std::vector<oxv::Json> resolved_pages;
  // Until the pages are moved back below, the outline in `resolved` holds only moved-from values,
  // so nothing may read it or return in between.
  if (resolved_outline)
    for (oxv::Json& page : *resolved_outline) resolved_pages.push_back(std::move(page));
  const auto decisions =
      select_page_layouts(resolved_pages, paginated.pages, page_rhythm, system, bias, look.template_loaded);
  if (resolved_outline)
    for (std::size_t i = 0; i < resolved_pages.size(); ++i) (*resolved_outline)[i] = std::move(resolved_pages[i]);
  if (resolved.is_object() && resolved.contains("outline") && resolved["outline"].is_array()) {
    oxv::Json& pages = resolved["outline"];
    for (std::size_t i = 0; i < decisions.size() && i < pages.size(); ++i) {
      // Pages without a decision keep whatever layout members they already had.
      if (!pages[i].is_object() || !decisions[i]) continue;
      make_room(pages[i], 2);
      pages[i]["layout_variant"] = std::string(decisions[i]->selected.as_slug());
      pages[i]["layout_selection"] = decisions[i]->record();
    }
  }

  // Both contracts are checked again because pagination and the layout choice have altered the
  // outline since the first check.
  OXV_TRY_VOID(cd_check(check_template_contract(resolved)));
  oxv::Json final_report = design_contract::validate(resolved);
  OXV_TRY_VOID(cd_design_contract(final_report));
  if (const oxv::Json* items = member(final_report, "warnings"); items && items->is_array())
    for (const auto& item : *items) warnings.push_back("design_review: " + oxv::json::compact(item));
  // Replaces the report copied over from `working`, which described the outline before pagination.
  if (resolved.is_object()) resolved["design_contract_report"] = std::move(final_report);

  OXV_TRY_VOID(check_cancel(cancel, "layout"));
  const std::size_t slide_count = paginated.pages.size();
  // The bounds apply to the slides after pagination, not to the outline pages.
  OXV_TRY_VOID(cd_check(check_page_count_bounds(working, slide_count)));
  // The outline itself must match the exact count, whatever the pagination setting. Only slides
  // added by tables may exceed it, and only with permission: a count of 10 with 10 outline pages
  // and 12 slides passes if pagination is allowed and fails otherwise.
  if (auto exact = declared_exact_page_count(working)) {
    if (outline_pages.size() != *exact)
      return oxv::fail(fmt::format("page_count_mismatch: 严格要求 {} 页，但 outline 当前为 {} 页；请先修正大纲页数", *exact,
                                   outline_pages.size()));
    if (slide_count != *exact && !cd_pagination_allowed(working))
      return oxv::fail(fmt::format(
          "table_page_count_mismatch: 严格要求 {} 页，表格可读性规划后需要 {} 页；请压缩表格内容、调整大纲，或显式设置 "
          "allow_table_pagination=true",
          *exact, slide_count));
  }

  // A picture the deck cannot carry is left out, never silently: the report names it once.
  std::set<std::string> unplaced;
  auto register_or_note = [&](const std::string& path) {
    register_image(registry, path);
    // The insert succeeds only the first time a path is seen, so a picture used on five pages
    // gives one warning.
    if (!registered_image(registry, path) && unplaced.insert(path).second)
      warnings.push_back(fmt::format("图片无法读取或解码，未放入演示文稿：{}", path));
  };
  for (const auto& page : paginated.pages) {
    OXV_TRY_VOID(check_cancel(cancel, "media"));
    if (page.visual_path) register_or_note(*page.visual_path);
  }
  if (const oxv::Json* ir_pages = oxv::json::pointer(working, "/page_ir/pages"); ir_pages && ir_pages->is_array()) {
    // Page IR pages are matched to slides by position, so a table split that turns 5 pages into 6
    // slides cannot be combined with them.
    if (ir_pages->size() != slide_count)
      return oxv::fail("page_ir_pagination_conflict: PageIR 的固定页序不能被旧版表格分页改写");
    for (const auto& page : *ir_pages) {
      for (const auto& element : array_items(member(page, "elements"))) {
        auto kind = string_member(element, "kind");
        if (!kind || *kind != "image") continue;
        const oxv::Json* path = member(element, "path") ? member(element, "path") : member(element, "src");
        if (!path || !path->is_string()) return oxv::fail("page_ir_image_path_missing");
        const std::string& p = path->get_ref<const std::string&>();
        // Stricter than page visuals and the logo: a page IR image that is refused fails the deck
        // instead of leaving a warning.
        if (auto refused = register_page_ir_image(registry, p)) return oxv::fail(std::move(*refused));
      }
    }
  }
  if (logo) register_or_note(*logo);

  RenderedDeck deck;
  // Generated parts get their own prefix beside a template's, so no name can meet one of the template.
  RenderInputs inputs{paginated.pages, working, look, registry, logo, bundle ? "oxv_" : ""};
  inputs.host_lines = host_lines ? &*host_lines : nullptr;
  for (std::size_t i = 0; i < slide_count; ++i) {
    // Polled before each slide, so a stop waits for at most the slide being rendered.
    OXV_TRY_VOID(check_cancel(cancel, "slides"));
    OXV_TRY_VOID(render_slide(deck, inputs, i, warnings));
  }
  write_report_blocks(deck, look.template_loaded, resolved, warnings);

  // The object manifest of a large deck is made on a pool thread while this one packages the deck: both
  // only read the resolved request and the rendered slides, and the manifest is stored once both are done
  // (the package reads nothing of it). A small deck, or one made on a single core, does both here, one
  // after the other.
  auto make_manifest = [&deck, &resolved] {
    // The shapes have to be read first, because the manifest call takes deck.slide_shapes.
    read_rendered_shapes(deck);
    return object_manifest::object_manifest_from_rendered(resolved, deck.slides, deck.slide_shapes);
  };
  // The limit is 262144 bytes of slide content in total: 20 slides of 15000 bytes make 300000 and
  // go to the pool, while 10 of them make 150000 and stay on this thread.
  constexpr uint64_t kManifestAsideBytes = 256 * 1024;
  uint64_t slide_bytes = 0;
  for (const auto& slide : deck.slides) slide_bytes += slide.size();
  oxv::runtime::JoinHandle<oxv::Json> manifest_job;
  // The job holds references to `deck` and `resolved`, both locals of this function, so every
  // return below this point must join it first.
  if (slide_bytes >= kManifestAsideBytes && oxv::runtime::usable_cores() > 1) manifest_job = oxv::runtime::spawn_blocking(make_manifest);
  // A small deck's manifest, or one the pool could not take, is made here.
  auto store_manifest = [&] {
    // Joining before storing matters, since the store changes `resolved` while the job may still
    // be reading it.
    oxv::Result<oxv::Json> manifest = manifest_job.join();
    if (!manifest) manifest = make_manifest();
    object_manifest::store_object_manifest(resolved, std::move(*manifest));
  };
  if (bundle && options) {
    // The template writer receives the output path and the cancel callback itself, so this branch
    // has no write step of its own. On failure the job is joined and its manifest thrown away.
    oxv::Status written = write_template_deck({deck, registry, *bundle, *options}, resolved, output, cancel);
    if (!written) {
      (void)manifest_job.join();
      return oxv::fail(std::move(written.error()));
    }
    store_manifest();
    return DeckOutput{output, std::move(warnings), std::move(resolved), slide_count};
  }
  std::optional<std::string> transition;
  // Only these two design systems get a transition, and only in a deck packaged without a
  // template.
  if (system && (*system == DesignSystem::LaunchPremium || *system == DesignSystem::LaunchStage)) transition = "fade";
  // Static, so the packager can be handed a reference to a null outline when `resolved` has none.
  static const oxv::Json kNoOutline;
  const oxv::Json* final_outline = member(resolved, "outline");
  oxv::Result<std::string> packaged = build_builtin_package_with_notes(
      {deck, registry, look.master.theme, transition}, final_outline ? *final_outline : kNoOutline, cancel);
  // Comes before the packaging result is looked at, because the next line may return and the job
  // must be finished by then.
  store_manifest();
  OXV_TRY(std::string bytes, std::move(packaged));
  // Last chance to stop: the file is written only after this poll, so a cancelled run leaves the
  // output path as it was.
  OXV_TRY_VOID(check_cancel(cancel, "write"));
  OXV_TRY_VOID(write_deck_file(output, bytes));

  return DeckOutput{output, std::move(warnings), std::move(resolved), slide_count};
}

}  // namespace pptx_gen::engine
