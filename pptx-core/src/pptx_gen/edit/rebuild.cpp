/*
 * Re-renders one slide of an open deck and puts the result in its place. rebuild_slide checks the
 * request and the target package, has the deck engine write a temporary deck, opens that and plans
 * which images, charts and workbooks to take over. Importer gathers those parts as records under
 * names free in the target, while the relationships of the rendered slide are re-pointed at them.
 * Up to that point the target is only read; then the slide, its relationships and the records are
 * written, notes are set, and parts the old slide used are dropped if nothing points at them.
 */
#include "pptx_gen/edit/rebuild.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "pptx_gen/edit/notes.h"
#include "pptx_gen/edit/numbering.h"
#include "pptx_gen/edit/ops.h"
#include "pptx_gen/edit/plumbing.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/engine/deck_package.h"
#include "pptx_gen/opc.h"

namespace pptx_gen::edit {
namespace {

using oxv::Json;
using RebuildFailed = std::unexpected<EditError>;

// Found in a slide's XML, this text marks a page built from page IR. Such a page is refused
// without a `page_ir`, and a templated slide is refused without the marker.
constexpr std::string_view kPageIrMarker = "name=\"OXVANTIS_PAGEIR_";
constexpr std::string_view kBuiltinLayoutPart = "ppt/slideLayouts/slideLayout1.xml";
constexpr std::string_view kChartContentType = "application/vnd.openxmlformats-officedocument.drawingml.chart+xml";
constexpr std::string_view kWorkbookContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kTemplateGateMessage =
    "template rebuild requires an explicit brand PageIR page without source_slide; clone/strict pages remain protected";

// One per rebuild in this process; the process id separates processes.
std::atomic<uint64_t> g_temporary_deck_counter{0};

// The rendered one-off deck's file, removed however the rebuild ends.
class TemporaryDeck {
 public:
  // Takes the path before the file exists, so a render that fails halfway is cleaned up as well.
  explicit TemporaryDeck(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryDeck() {
    std::error_code ignored;
    // The error_code form reports through its argument, so a file that is missing or cannot be
    // removed raises nothing from the destructor.
    std::filesystem::remove(path_, ignored);
  }
  // A copy would delete the file while the other object still stood for it.
  TemporaryDeck(const TemporaryDeck&) = delete;
  TemporaryDeck& operator=(const TemporaryDeck&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// std::unexpected converts to std::expected of any value type, so this one helper serves functions
// returning a string, a path or void.
RebuildFailed rebuild_fail(std::string code, std::string message, std::optional<Json> details = std::nullopt) {
  return RebuildFailed(edit_error(std::move(code), std::move(message), std::move(details)));
}

// Treats a key that is not there and a key set to JSON null alike.
bool rb_absent(const Json* value) { return !value || value->is_null(); }

// The result points into `object` and lives no longer than it does. A key holding null gives a
// pointer to that null, not nullptr; callers that make no difference between them use rb_absent.
const Json* member_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A member of the params, else of the params' "context" object.
const Json* rb_setting(const Json& params, std::string_view key) {
  // A key present in the params wins even when its value is null: {"template": null, "context":
  // {"template": {...}}} yields the null, and the rebuild then runs without a template.
  if (const Json* value = member_of(params, key)) return value;
  if (const Json* context = member_of(params, "context")) return member_of(*context, key);
  return nullptr;
}

// Strict on type: the number 1 and the string "true" both count as false.
bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// True when the template is in brand mode, neither clones slides nor gives a page sequence, no
// source slide is named in the slide or the page IR, and the page IR lists at least one element.
// Each refusal ends in the same kTemplateGateMessage, whichever condition failed.
bool passes_template_gate(const Json& tmpl, const Json& slide, const Json* page_ir, std::string_view slide_xml) {
  const Json* mode = member_of(tmpl, "mode");
  if (!mode || !mode->is_string() || mode->get_ref<const std::string&>() != "brand") return false;
  if (is_true(member_of(tmpl, "clone_slides")) || is_true(member_of(tmpl, "page_sequence"))) return false;
  if (!rb_absent(member_of(slide, "source_slide"))) return false;
  // The null test must stay first, since the second half dereferences `page_ir`.
  if (rb_absent(page_ir) || !rb_absent(member_of(*page_ir, "source_slide"))) return false;
  const Json* elements = member_of(*page_ir, "elements");
  if (!elements || !elements->is_array() || elements->empty()) return false;
  // The slide now in the deck must carry the marker too, so supplying page IR does not open up a
  // page that was not built from it.
  return slide_xml.find(kPageIrMarker) != std::string_view::npos;
}

// A slide without a readable relationships part gives an empty list, which single_layout then
// reports as a layout mismatch.
std::vector<Rel> rb_rels_of(const PptxDocument& doc, const std::string& part) {
  if (auto text = doc.part_text(rels_part_for(part))) return parse_rels(*text);
  return {};
}

// The one internal slideLayout relationship of a slide, resolved; used by the brand path.
std::expected<std::string, EditError> single_layout(const PptxDocument& doc, const std::string& slide_part) {
  std::optional<Rel> layout;
  for (const Rel& rel : rb_rels_of(doc, slide_part)) {
    if (rel.external || rel.kind() != "slideLayout") continue;
    // A second layout relationship is refused even if it names the same part as the first.
    if (layout)
      return rebuild_fail("template_rebuild_layout_mismatch", "brand page must have exactly one internal slideLayout");
    layout = rel;
  }
  if (!layout)
    return rebuild_fail("template_rebuild_layout_mismatch", "brand page must have exactly one internal slideLayout");
  auto part = resolve_target(slide_part, layout->target);
  if (!part) return rebuild_fail("template_rebuild_layout_mismatch", "invalid brand layout target");
  return *part;
}

// Everything the layout reaches must be the same in the rendered deck as in the target, so that the
// rebuild never has to write a part other slides share.
std::expected<void, EditError> same_brand_dependencies(const PptxDocument& target, const PptxDocument& rendered,
                                                       const std::string& layout) {
  // Depth-first walk over a stack of part names, beginning at the layout. Slide layouts and their
  // master refer to each other, so `visited` is what makes the walk end.
  std::vector<std::string> stack{layout};
  std::set<std::string> visited;
  while (!stack.empty()) {
    const std::string part = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(part).second) continue;
    // Compared byte for byte, so the same XML written with other spacing or attribute order counts
    // as changed. A part missing from either package fails too.
    auto ours = rendered.part_bytes(part);
    auto theirs = target.part_bytes(part);
    if (!ours || !theirs || *ours != *theirs)
      return rebuild_fail("template_rebuild_dependency_mismatch",
                          "brand dependency changed or is missing; repair must not overwrite shared template parts",
                          Json{{"part", part}});
    const std::string rels_name = rels_part_for(part);
    auto our_rels = rendered.part_bytes(rels_name);
    // Two optionals are compared here: both missing is equal, as for an image with no
    // relationships, while one missing is a mismatch.
    if (our_rels != target.part_bytes(rels_name))
      return rebuild_fail("template_rebuild_dependency_mismatch", "brand dependency relationships changed",
                          Json{{"part", rels_name}});
    if (!our_rels) continue;
    for (const Rel& rel : parse_rels(*our_rels)) {
      if (rel.external) continue;
      // The relationship texts were just found equal, so a target resolves to the same name in
      // both packages and one walk covers the two.
      auto next = resolve_target(part, rel.target);
      if (!next) return rebuild_fail("unsafe_slide_relationship", "invalid brand dependency target");
      stack.push_back(std::move(*next));
    }
  }
  return {};
}

// How an imported part gets its content type: the usual Default for its extension (images,
// relationships parts), a Default with the type held in the record (workbooks), or an Override for
// that one part name (charts).
enum class ContentTypeRule { StandardDefault, GivenDefault, Override };

// One part waiting to be written. `content_type` stays empty under StandardDefault, where the
// extension decides, and `bytes` is the record's own copy.
struct ImportRecord {
  ContentTypeRule rule;
  std::string content_type;
  std::string part;
  std::string bytes;
};

// The parts taken over from the rendered deck, under names free in the target.
class Importer {
 public:
  // Keeps references, so both packages must outlive the importer, and the target must not change
  // while names are being chosen.
  Importer(const PptxDocument& target, const PptxDocument& rendered) : target_(target), rendered_(rendered) {}

  // Returns the name the part will have in the target. If image1.png there has other bytes and
  // image2.png is taken, a rendered image1.png becomes image3.png.
  std::expected<std::string, EditError> import_temporary_part(const std::string& source, std::string_view prefix,
                                                              ContentTypeRule rule,
                                                              std::string_view content_type = {}) {
    const std::string ext = ext_of(source);
    // The extension is needed twice: for the new name and for the content type Default.
    if (ext.empty())
      return rebuild_fail("unsafe_slide_relationship", "imported slide part has no file extension",
                          Json{{"source_part", source}});
    auto bytes = rendered_.part_bytes(source);
    if (!bytes)
      return rebuild_fail("slide_render_package_invalid", "temporary slide relationship points to a missing part",
                          Json{{"source_part", source}});
    // An equal part under the same name is reused and gets no record. Equal bytes under a
    // different name are not looked for, so those are copied again.
    if (auto present = target_.part_bytes(source); present && *present == *bytes) return source;
    for (uint64_t n = 1;; ++n) {
      std::string name = fmt::format("{}{}.{}", prefix, n, ext);
      // Records reach the target only later, so names handed out earlier in this rebuild must be
      // checked in reserved_ as well. With image4.png free, two new PNG images become image4.png
      // and image5.png.
      if (target_.parts.contains(name) || reserved_.contains(name)) continue;
      reserved_.insert(name);
      records_.push_back({rule, std::string(content_type), name, std::string(*bytes)});
      return name;
    }
  }

  // A native chart with its one embedded workbook; the chart's new name.
  std::expected<std::string, EditError> import_chart(const std::string& chart) {
    // The XML is needed as text only to check that it names the workbook relationship; the chart
    // is copied as bytes.
    auto xml = rendered_.part_text(chart);
    if (!xml)
      return rebuild_fail("slide_render_package_invalid", "temporary chart XML is missing or not UTF-8",
                          Json{{"source_part", chart}});
    const std::string rels_name = rels_part_for(chart);
    auto rels_text = rendered_.part_text(rels_name);
    if (!rels_text)
      return rebuild_fail("slide_render_package_invalid", "temporary chart relationships are missing",
                          Json{{"source_part", chart}, {"relationships_part", rels_name}});
    std::vector<Rel> rels = parse_rels(*rels_text);
    if (rels.empty())
      return rebuild_fail("slide_render_package_invalid", "temporary chart has no embedded workbook relationship",
                          Json{{"source_part", chart}, {"relationships_part", rels_name}});
    // The chart's name is settled before its workbook is handled, because the workbook target is
    // written relative to it.
    OXV_TRY(std::string name,
            import_temporary_part(chart, "ppt/charts/chart", ContentTypeRule::Override, kChartContentType));
    for (Rel& rel : rels) {
      // An external link or any kind other than an embedded package stops the rebuild, so no chart
      // is taken over with part of its relationships left behind.
      if (rel.external || rel.kind() != "package")
        return rebuild_fail("unsafe_chart_relationship",
                            fmt::format("rebuild_slide does not import chart relationship kind `{}`", rel.kind()),
                            Json{{"relationship_id", rel.id},
                                 {"kind", std::string(rel.kind())},
                                 {"target", rel.target},
                                 {"external", rel.external}});
      // Searches for the literal attribute with double quotes, r:id="rId1" for Id rId1.
      if (xml->find(fmt::format("r:id=\"{}\"", rel.id)) == std::string_view::npos)
        return rebuild_fail("slide_render_package_invalid",
                            "temporary chart workbook relationship is not referenced by chart XML",
                            Json{{"source_part", chart}, {"relationship_id", rel.id}});
      auto workbook = resolve_target(chart, rel.target);
      if (!workbook)
        return rebuild_fail("unsafe_chart_relationship", "temporary chart contains an invalid workbook target",
                            Json{{"relationship_id", rel.id}, {"target", rel.target}});
      // Case is ignored, so a workbook ending in .XLSX passes.
      if (!oxv::text::equal_ignoring_ascii_case(ext_of(*workbook), "xlsx"))
        return rebuild_fail("unsafe_chart_relationship",
                            "temporary chart package relationship does not target an XLSX workbook",
                            Json{{"relationship_id", rel.id}, {"target", *workbook}});
      OXV_TRY(std::string imported, import_temporary_part(*workbook, "ppt/embeddings/Microsoft_Excel_Worksheet",
                                                          ContentTypeRule::GivenDefault, kWorkbookContentType));
      auto relative = relative_target(name, imported);
      if (!relative)
        return rebuild_fail("unsafe_chart_relationship", "cannot express imported workbook relative to imported chart",
                            Json{{"chart", name}, {"workbook", imported}});
      rel.target = std::move(*relative);
    }
    // Counted after the loop so that a relationship of a wrong kind is reported under its own
    // error code first. Zero was refused above, so this catches two or more.
    if (rels.size() != 1)
      return rebuild_fail("slide_render_package_invalid",
                          "temporary chart must contain exactly one embedded workbook relationship",
                          Json{{"source_part", chart}, {"package_relationships", rels.size()}});
    // The relationships part takes its name from the chart's new name. Ids are unchanged and only
    // the target differs, which is why the chart XML can be copied as it is.
    const std::string new_rels = rels_part_for(name);
    reserved_.insert(new_rels);
    records_.push_back({ContentTypeRule::StandardDefault, {}, new_rels, write_rels(rels)});
    return name;
  }

  // Returned as mutable so that the caller can move the bytes out when writing them.
  std::vector<ImportRecord>& records() { return records_; }

 private:
  const PptxDocument& target_;
  const PptxDocument& rendered_;
  std::set<std::string> reserved_;
  std::vector<ImportRecord> records_;
};

// Two records with the same extension share one Default, whereas an Override is tied to the
// record's part name.
oxv::Status register_content_type(PptxDocument& doc, const ImportRecord& record) {
  const std::string ext = ext_of(record.part);
  switch (record.rule) {
    case ContentTypeRule::StandardDefault:
      return ensure_content_type_default(doc, ext, default_ct_for_ext(ext));
    case ContentTypeRule::GivenDefault:
      return ensure_content_type_default(doc, ext, record.content_type);
    case ContentTypeRule::Override:
      return upsert_content_type_override(doc, record.part, record.content_type);
  }
  return {};
}

// The deck engine request: a one-page deck for a page IR page, else the whole deck's length of blank
// content pages with the slide at its place, so numbering and layout choices see the same position.
Json render_request(const Json& params, const Json& slide, const Json* page_ir, std::size_t slide_count,
                    std::size_t index, bool with_template) {
  // Works on a copy, because `notes` may be erased and the caller's params must stay as given.
  Json page = slide;
  // The rendered deck's notes are never imported; a value the engine would refuse outright is left out
  // so the notes check below reports it as the slide's own fault.
  if (const Json* notes = member_of(page, "notes"); notes && !notes->is_string() && !notes->is_null())
    page.erase("notes");
  Json request = Json::object();
  if (page_ir) {
    // The page IR goes with a single outline entry, so the slide sits at position 0 of the
    // rendered deck whatever its index in the target.
    request["outline"] = Json::array({std::move(page)});
    request["page_ir"] = Json{{"schema", "oxvantis.page_ir.v1"}, {"pages", Json::array({*page_ir})}};
  } else {
    Json outline = Json::array();
    // For 5 slides and index 2, entries 0, 1, 3 and 4 are untitled content pages and entry 2 is
    // the slide.
    for (std::size_t i = 0; i < slide_count; ++i)
      outline.push_back(i == index ? page : Json{{"page_type", "content"}, {"title", ""}});
    request["outline"] = std::move(outline);
  }
  for (std::string_view key : {"deck_style", "design_plan", "template"})
    if (const Json* value = rb_setting(params, key)) request[std::string(key)] = *value;
  if (with_template) request["qa_policy"] = "required";
  return request;
}

std::expected<std::filesystem::path, EditError> temporary_deck_path(uint64_t index) {
  auto folder = oxv::fs::private_temp_dir();
  if (!folder) return rebuild_fail("slide_render_failed", folder.error(), Json{{"index", index}});
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch counts as 0, which keeps a minus sign out of the file name.
  // Within one process the counter keeps names apart even when two readings are equal.
  const auto nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return *folder /
         fmt::format("oxvantis-rebuild-slide-{}-{}-{}.pptx", ::getpid(), nanos, g_temporary_deck_counter.fetch_add(1));
}

}  // namespace

std::expected<void, EditError> rebuild_slide(PptxDocument& doc, const Json& params) {
  const std::optional<uint64_t> index = op_index(params);
  if (!index) return rebuild_fail("invalid_slide_index", std::string(kIndexMessage));
  const Json* slide = member_of(params, "slide");
  if (!slide || !slide->is_object())
    return rebuild_fail("invalid_slide_spec", "rebuild_slide requires object `slide` from params.resolved.json");
  const auto slide_part = doc.slide_part_name(*index);
  if (!slide_part)
    return rebuild_fail("slide_not_found", fmt::format("slide {} not found", *index),
                        Json{{"index", *index}, {"slide_count", doc.slides.size()}});
  // A slide whose XML cannot be had reads as empty text and so as having no marker.
  const std::string slide_xml(doc.slide_xml(*index).value_or(""));
  const Json* page_ir = member_of(params, "page_ir");
  // From here on a null `page_ir` is a null pointer, and plain pointer tests are enough.
  if (rb_absent(page_ir)) page_ir = nullptr;
  if (slide_xml.find(kPageIrMarker) != std::string::npos && !page_ir)
    return rebuild_fail("page_ir_rebuild_required", "rebuilding a PageIR page requires its complete page_ir contract");

  const Json* tmpl = rb_setting(params, "template");
  const bool with_template = !rb_absent(tmpl);
  if (with_template && !passes_template_gate(*tmpl, *slide, page_ir, slide_xml))
    return rebuild_fail("template_rebuild_unsupported", std::string(kTemplateGateMessage), Json{{"index", *index}});

  const std::string slide_rels_name = rels_part_for(*slide_part);
  std::string layout_part(kBuiltinLayoutPart);
  // The rendered layout is not imported without a template, so the new slide will hang on the
  // layout already in the target. That works only if it is the layout the engine renders for,
  // hence the checks below.
  if (!with_template) {
    auto rels_text = doc.part_text(slide_rels_name);
    if (!rels_text)
      return rebuild_fail("unsupported_target_deck", "target slide has no relationships part",
                          Json{{"slide_part", *slide_part}});
    auto layout_rel = first_internal(*rels_text, "slideLayout");
    auto layout = layout_rel ? resolve_target(*slide_part, layout_rel->target) : std::nullopt;
    if (!layout)
      return rebuild_fail("unsupported_target_deck", "target slide has no internal slideLayout relationship",
                          Json{{"slide_part", *slide_part}});
    auto layout_bytes = doc.part_bytes(*layout);
    if (!layout_bytes)
      return rebuild_fail("unsupported_target_deck", "target slide layout part is missing",
                          Json{{"layout_part", *layout}});
    // Name and content must both match: slideLayout1.xml is a common name in decks from other
    // programs, so the name alone proves nothing.
    if (*layout != kBuiltinLayoutPart || *layout_bytes != engine::kBuiltinLayoutXml)
      return rebuild_fail("template_rebuild_unsupported", "target slide does not use the built-in DirectEngine layout",
                          Json{{"layout_part", *layout}, {"index", *index}});
  }

  // Done before rendering, so links already broken in the target are reported as such and not
  // blamed on the rebuild.
  if (auto problems = dangling_relationship_problems(doc); !problems.empty())
    return rebuild_fail("target_package_invalid", "target package already contains dangling relationships",
                        Json{{"problems", problems}});

  const Json request = render_request(params, *slide, page_ir, doc.slides.size(), *index, with_template);
  const std::size_t position = page_ir ? 0 : *index;
  OXV_TRY(std::filesystem::path path, temporary_deck_path(*index));
  // Declared before `opened` and therefore destroyed after it, so the file stays in place for as
  // long as the rendered package is in use.
  const TemporaryDeck temporary(std::move(path));
  if (auto made = engine::create_deck(request, temporary.path()); !made)
    return rebuild_fail("slide_render_failed", made.error(), Json{{"index", *index}});
  auto opened = PptxDocument::open(temporary.path());
  if (!opened) return rebuild_fail("slide_render_package_invalid", opened.error());
  const PptxDocument& rendered = *opened;
  const auto rendered_slide = rendered.slide_part_name(position);
  if (!rendered_slide)
    return rebuild_fail("slide_render_package_invalid", "temporary deck did not contain the requested slide");
  const auto rendered_bytes = rendered.part_bytes(*rendered_slide);
  if (!rendered_bytes) return rebuild_fail("slide_render_package_invalid", "temporary deck slide XML is missing");
  const auto rendered_rels = rendered.part_text(rels_part_for(*rendered_slide));
  if (!rendered_rels)
    return rebuild_fail("slide_render_package_invalid", "temporary deck slide relationships are missing");

  if (with_template) {
    OXV_TRY(std::string target_layout, single_layout(doc, *slide_part));
    OXV_TRY(std::string source_layout, single_layout(rendered, *rendered_slide));
    // Layouts are compared by part name first; the next step then compares their bytes and
    // everything they reach.
    if (target_layout != source_layout)
      return rebuild_fail("template_rebuild_layout_mismatch",
                          "single-page repair cannot switch the existing brand layout",
                          Json{{"target", target_layout}, {"source", source_layout}});
    OXV_TRY_VOID(same_brand_dependencies(doc, rendered, target_layout));
    layout_part = std::move(target_layout);
  }

  // What the old slide owned, before anything changes: the candidates for removal at the end.
  const auto old_rels_text = doc.part_text(slide_rels_name);
  if (!old_rels_text)
    return rebuild_fail("unsupported_target_deck", "target slide has no relationships part",
                        Json{{"slide_part", *slide_part}});
  std::vector<std::string> owned;
  std::optional<Rel> old_notes;
  for (const Rel& rel : parse_rels(*old_rels_text)) {
    if (rel.external) continue;
    const std::string_view kind = rel.kind();
    // Other kinds, the layout among them, belong to more than this slide and are not candidates
    // for removal.
    if (kind != "image" && kind != "chart" && kind != "notesSlide") continue;
    auto part = resolve_target(*slide_part, rel.target);
    if (!part)
      return rebuild_fail("target_package_invalid", "target slide contains an invalid owned relationship",
                          Json{{"relationship_id", rel.id}, {"target", rel.target}});
    owned.push_back(std::move(*part));
    // Only the first notes relationship is remembered for carrying over, though each notes part
    // found is listed in `owned`.
    if (kind == "notesSlide" && !old_notes) old_notes = rel;
  }

  Importer importer(doc, rendered);
  // A part the rendered slide names twice is taken over once.
  std::map<std::string, std::string> imported;
  std::vector<Rel> relationships;
  for (Rel rel : parse_rels(*rendered_rels)) {
    // Notes come from `slide.notes` or from the old slide, not from the rendered deck.
    if (rel.kind() == "notesSlide") continue;
    if (rel.external) {
      // External targets, such as web links, do not depend on where the slide is stored and pass
      // through unchanged.
      relationships.push_back(std::move(rel));
      continue;
    }
    auto source = resolve_target(*rendered_slide, rel.target);
    if (!source)
      return rebuild_fail("unsafe_slide_relationship", "temporary slide contains an invalid relationship target",
                          Json{{"relationship_id", rel.id}, {"target", rel.target}});
    const std::string_view kind = rel.kind();
    std::string part;
    if (kind == "slideLayout") {
      // Points at the target's own layout, whatever the layout part is called in the rendered
      // deck.
      part = layout_part;
    } else if (auto done = imported.find(*source); done != imported.end()) {
      part = done->second;
    } else if (kind == "image") {
      OXV_TRY(part, importer.import_temporary_part(*source, "ppt/media/image", ContentTypeRule::StandardDefault));
      imported.emplace(*source, part);
    } else if (kind == "chart") {
      OXV_TRY(part, importer.import_chart(*source));
      imported.emplace(*source, part);
    } else {
      return rebuild_fail("unsafe_slide_relationship",
                          fmt::format("rebuild_slide does not import relationship kind `{}`", kind),
                          Json{{"relationship_id", rel.id}, {"kind", std::string(kind)}, {"target", *source}});
    }
    // Relative to the target slide, whose folder and number may differ from those of the rendered
    // one.
    auto relative = relative_target(*slide_part, part);
    if (!relative)
      return rebuild_fail("unsafe_slide_relationship", "cannot express imported part relative to target slide",
                          Json{{"target", part}});
    // Only the target changes. The Id must stay, because the rendered slide XML refers to it and
    // is copied byte for byte.
    rel.target = std::move(*relative);
    relationships.push_back(std::move(rel));
  }

  const Json* notes = member_of(*slide, "notes");
  const bool new_notes = notes && notes->is_string() && !notes->get_ref<const std::string&>().empty();
  // With `notes` missing, null or empty, the old notes page stays attached. With new text its
  // relationship is left out here and set_notes supplies the notes below.
  if (old_notes && !new_notes) {
    const auto taken = [&](std::string_view id) {
      for (const Rel& rel : relationships)
        if (rel.id == id) return true;
      return false;
    };
    // The old notes Id can collide with a rendered one: if both are rId2, the notes relationship
    // becomes rIdRebuildNotes1. It is the one renamed because the slide XML uses the others by Id.
    if (taken(old_notes->id))
      for (uint64_t n = 1;; ++n)
        if (std::string id = fmt::format("rIdRebuildNotes{}", n); !taken(id)) {
          old_notes->id = std::move(id);
          break;
        }
    relationships.push_back(*old_notes);
  }

  // The first change to the target. An error before this line leaves the document as it was; an
  // error after it returns with the new slide already in place.
  doc.replace_part(*slide_part, std::string(*rendered_bytes));
  doc.replace_part(slide_rels_name, write_rels(relationships));
  // Parts reused from the target have no record, so they are neither rewritten nor registered
  // again.
  for (ImportRecord& record : importer.records()) {
    doc.replace_part(record.part, std::move(record.bytes));
    if (auto typed = register_content_type(doc, record); !typed)
      return rebuild_fail("content_types_update_failed", typed.error());
  }

  if (notes && !notes->is_null()) {
    if (!notes->is_string()) return rebuild_fail("invalid_slide_spec", "slide.notes must be a string or null");
    if (new_notes)
      if (auto set = set_notes(doc, Json{{"index", *index}, {"text", *notes}}); !set)
        return rebuild_fail("notes_rebuild_failed", set.error());
  }

  // Must come last, since a part is kept or removed by what points at it now. An old image that
  // the new slide reuses is kept, while a chart replaced by a new one goes together with its
  // workbook if no other part uses them.
  for (const std::string& part : owned)
    if (auto removed = remove_orphaned_part(doc, part); !removed)
      return rebuild_fail("orphan_cleanup_failed", removed.error());
  return {};
}

}  // namespace pptx_gen::edit
