/*
 * Applies one edit op at a time to the deck held in an EditRun and keeps the records beside it in
 * step. A deck-editor op first gathers facts the edit would destroy, then changes the document,
 * and only on success brings the typography record (chosen by the reported effect) and the
 * resolved parameters (chosen by op name) up to date. Template text replacement and page repair
 * take their own paths without those two upkeep steps. Outcomes collect in the run's applied,
 * detail and skipped lists, whose order follows the calls. Ops count slides from 0 while "page"
 * fields count from 1, hence the recurring index + 1.
 */
#include "office_engine/ppt_edit_ops.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/crypto.h"
#include "common/text.h"
#include "office_engine/utilities.h"
#include "pptx_gen/edit/edit.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/page_repair/repair.h"
#include "pptx_gen/page_type.h"
#include "pptx_gen/qa_gate/probes.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/clone_pages.h"

namespace office_engine::edit_run {

namespace {

using oxv::Json;
using pptx_gen::edit::EditEffect;

// The roles of a typography object as a plain role object, when complete.
std::optional<Json> ops_roles_of(const Json& value) {
  // An incomplete role set gives none, which lets callers fall through to their next source of
  // fonts.
  const auto roles = typography_roles(value);
  if (!roles) return std::nullopt;
  return Json{{"title_latin", roles->title_latin},
              {"title_ea", roles->title_ea},
              {"body_latin", roles->body_latin},
              {"body_ea", roles->body_ea}};
}

// Moves every override whose page is greater than `after` by `delta` pages.
void ops_shift_overrides(Json& typography, uint64_t after, int delta) {
  // Without a "page_overrides" array there is nothing to renumber, and none is created.
  Json* overrides = typography.is_object() && typography.contains("page_overrides") ? &typography["page_overrides"] : nullptr;
  if (overrides == nullptr || !overrides->is_array()) return;
  for (Json& entry : *overrides) {
    // Entries without a usable page number stay as they are. The sum is signed so that a delta of
    // -1 works; a page that passes the test is at least 1, so the result cannot go below 0. With
    // after 2 and delta 1, pages 1, 2, 3, 5 become 1, 2, 4, 6.
    const auto page = whole_number(member(entry, "page"));
    if (page && *page > after) entry["page"] = static_cast<uint64_t>(static_cast<int64_t>(*page) + delta);
  }
}

// Copies the entries to keep into a new array, so duplicates for the page all go. An entry with no
// usable page number compares unequal to the page and is kept.
void ops_remove_override(Json& typography, uint64_t page) {
  Json* overrides = typography.is_object() && typography.contains("page_overrides") ? &typography["page_overrides"] : nullptr;
  if (overrides == nullptr || !overrides->is_array()) return;
  Json kept = Json::array();
  for (const Json& entry : *overrides)
    if (whole_number(member(entry, "page")) != page) kept.push_back(entry);
  *overrides = std::move(kept);
}

// Runs after the document has changed, so the slide count from before the edit has to be passed
// in. A run without a typography record is left without one.
void ops_typography_upkeep(EditRun& run, const Json& op, EditEffect effect, uint64_t count_before) {
  if (!run.typography) return;
  Json& typography = *run.typography;
  const auto index = whole_number(member(op, "index"));
  switch (effect) {
    // A body edit changes only the two body fonts. The title fonts are carried over from the
    // page's own override or, failing that, from the deck-wide roles, because the override written
    // here holds all four.
    case EditEffect::BodySet: {
      if (!index) return;
      std::optional<Json> roles;
      if (const Json* overrides = member(typography, "page_overrides"); overrides != nullptr && overrides->is_array())
        for (const Json& entry : *overrides)
          if (whole_number(member(entry, "page")) == *index + 1) {
            // The first entry for the page decides: if its roles are incomplete, the search stops
            // and the deck-wide roles are used.
            roles = ops_roles_of(entry);
            break;
          }
      if (!roles) roles = ops_roles_of(typography);
      // With no complete role set there are no title fonts to carry over, so no override is
      // written.
      if (!roles) return;
      (*roles)["body_latin"] = "Arial";
      (*roles)["body_ea"] = "PingFang SC";
      upsert_page_typography(typography, *index + 1, *roles);
      return;
    }
    // A missing or too large "at" means the slide went to the end. The shift must come before the
    // insert: for at 2 the overrides of pages 3 and up move up by one, then page 3 is written for
    // the new slide. In the other order the new entry would itself be moved to page 4.
    case EditEffect::SlideAdded: {
      auto at = whole_number(member(op, "at"));
      if (!at || *at > count_before) at = count_before;
      ops_shift_overrides(typography, *at, 1);
      // The roles of an added page come from resolving this fixed one-page request; nothing from
      // the op goes into it.
      const Json request = {{"deck_style", {{"preset", "executive-clean"}}},
                            {"outline", Json::array({{{"page_type", "content"}}})}};
      const Json report = pptx_gen::engine::resolved_typography(request);
      upsert_page_typography(typography, *at + 1, report);
      return;
    }
    // Removal comes before the shift. For index 2, page 3 is dropped and page 4 then becomes 3;
    // shifting first would give the old page 4 the number 3 and the removal would drop it too.
    case EditEffect::SlideDeleted: {
      if (!index) return;
      ops_remove_override(typography, *index + 1);
      ops_shift_overrides(typography, *index + 1, -1);
      return;
    }
    // Resolves the fonts of the rebuilt slide alone by posing it as a deck of one page, with the
    // style and plan added only when the op carries them.
    case EditEffect::SlideRebuilt: {
      if (!index) return;
      const Json* slide = member(op, "slide");
      Json request = {{"outline", Json::array({slide != nullptr ? *slide : Json(nullptr)})}};
      if (const Json* style = member(op, "deck_style")) request["deck_style"] = *style;
      if (const Json* plan = member(op, "design_plan")) request["design_plan"] = *plan;
      const Json report = pptx_gen::engine::resolved_typography(request);
      std::optional<Json> roles;
      // The request has a single page, so the first override can only concern that slide; its
      // number is ignored and replaced by the real page below. The report's deck-wide roles serve
      // when there is no complete override.
      if (const Json* overrides = member(report, "page_overrides");
          overrides != nullptr && overrides->is_array() && !overrides->empty())
        roles = ops_roles_of((*overrides)[0]);
      if (!roles) roles = ops_roles_of(report);
      if (roles) upsert_page_typography(typography, *index + 1, *roles);
      return;
    }
    default:
      return;
  }
}

// Moves entry `from` of an array to `to` when both are in range.
bool ops_move_entry(Json* list, uint64_t from, uint64_t to) {
  // Both indexes are checked against this list's own length, so a missing or shorter list is left
  // alone. The target is the position in the finished list, since the insert follows the erase:
  // moving 0 to 2 in A, B, C, D gives B, C, A, D.
  if (list == nullptr || !list->is_array() || from >= list->size() || to >= list->size()) return false;
  // The copy is taken first because the erase destroys the original.
  Json entry = (*list)[from];
  list->erase(list->begin() + static_cast<std::ptrdiff_t>(from));
  list->insert(list->begin() + static_cast<std::ptrdiff_t>(to), std::move(entry));
  return true;
}

// A null result tells callers to leave that part of the record alone.
Json* ops_mutable(Json& object, const char* pointer) {
  return object.is_object() ? oxv::json::pointer(object, pointer) : nullptr;
}

// Splits on newlines, trims each line and drops blank ones, so "a", an empty line and " b " give
// "a" and "b". Empty text gives no lines.
std::vector<std::string> ops_body_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    // A last line without a newline ends at the text's end; start then becomes size + 1, which
    // stops the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = oxv::text::trim(text.substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Mirrors a successful edit in the resolved parameters. Moving, deleting and adding change the
// lists and return early; the remaining ops work on one existing outline entry. Without an outline
// array the record is not touched.
void ops_resolved_upkeep(EditRun& run, const Json& op) {
  Json& resolved = run.resolved;
  if (!resolved.is_object() || !resolved.contains("outline") || !resolved["outline"].is_array()) return;
  Json& outline = resolved["outline"];
  const Json* name_value = member(op, "op");
  if (name_value == nullptr || !name_value->is_string()) return;
  const std::string& name = name_value->get_ref<const std::string&>();

  if (name == "move_slide") {
    const auto from = whole_number(member(op, "from_index"));
    const auto to = whole_number(member(op, "to_index"));
    // The outline's length decides whether the move is mirrored at all; the other two lists are
    // then checked one by one against their own lengths.
    if (!from || !to || *from >= outline.size() || *to >= outline.size()) return;
    ops_move_entry(&outline, *from, *to);
    ops_move_entry(ops_mutable(resolved, "/page_ir/pages"), *from, *to);
    Json* slides = ops_mutable(resolved, "/slide_object_manifest/slides");
    ops_move_entry(slides, *from, *to);
    // Manifest entries carry their own position, so after a move the whole list is renumbered:
    // "slide_index" from 0 and "page" from 1.
    if (slides != nullptr && slides->is_array())
      for (std::size_t k = 0; k < slides->size(); ++k)
        if ((*slides)[k].is_object()) {
          (*slides)[k]["slide_index"] = k;
          (*slides)[k]["page"] = k + 1;
        }
    return;
  }
  if (name == "delete_slide") {
    const auto index = whole_number(member(op, "index"));
    if (!index || *index >= outline.size()) return;
    outline.erase(outline.begin() + static_cast<std::ptrdiff_t>(*index));
    // The page IR list may be shorter than the outline, so it needs its own range check.
    if (Json* pages = ops_mutable(resolved, "/page_ir/pages"); pages != nullptr && pages->is_array() && *index < pages->size())
      pages->erase(pages->begin() + static_cast<std::ptrdiff_t>(*index));
    return;
  }
  if (name == "add_slide") {
    auto at = whole_number(member(op, "at"));
    // The position is limited by the outline's own length, which need not equal the deck's slide
    // count.
    if (!at || *at > outline.size()) at = outline.size();
    const Json* title = member(op, "title");
    const Json* subtitle = member(op, "subtitle");
    // Bullets that are not strings are dropped rather than making the op fail.
    Json bullets = Json::array();
    if (const Json* given = member(op, "bullets"); given != nullptr && given->is_array())
      for (const Json& bullet : *given)
        if (bullet.is_string()) bullets.push_back(bullet);
    const Json* type = member(op, "page_type");
    // The type goes through PageType and back, so the outline stores the spelling as_slug gives
    // rather than the op's raw text. A missing or non-string type is looked up as an empty slug.
    const std::string slug(pptx_gen::PageType::from_slug(type != nullptr && type->is_string()
                                                             ? std::string_view(type->get_ref<const std::string&>())
                                                             : std::string_view())
                               .as_slug());
    Json entry = {{"title", title != nullptr && title->is_string() ? *title : Json("")},
                  {"subtitle", subtitle != nullptr && subtitle->is_string() ? *subtitle : Json("")},
                  {"bullets", std::move(bullets)},
                  {"page_type", slug}};
    outline.insert(outline.begin() + static_cast<std::ptrdiff_t>(*at), std::move(entry));
    return;
  }
  const auto index = whole_number(member(op, "index"));
  if (!index || *index >= outline.size()) return;
  if (name == "rebuild_slide") {
    if (const Json* slide = member(op, "slide")) outline[*index] = *slide;
    if (const Json* page = member(op, "page_ir"))
      if (Json* pages = ops_mutable(resolved, "/page_ir/pages"); pages != nullptr && pages->is_array() && *index < pages->size())
        (*pages)[*index] = *page;
    // Rendered pages are found by their "page" number, not by position. Those of the rebuilt slide
    // are dropped, since they belong to its former content; entries without a usable number stay.
    if (Json* rendered = ops_mutable(resolved, "/page_ir_render/pages"); rendered != nullptr && rendered->is_array()) {
      Json kept = Json::array();
      for (const Json& entry : *rendered)
        if (whole_number(member(entry, "page")) != *index + 1) kept.push_back(entry);
      *rendered = std::move(kept);
    }
  }
  Json& page = outline[*index];
  // A rebuild may just have stored a slide that is not an object, and such an entry has no fields
  // to set.
  if (!page.is_object()) return;
  // A "text" that is present wins whatever its type. The string check comes afterwards, so a
  // number there leaves the field unchanged even when the fallback key holds a string.
  auto text_or = [&](const char* fallback) -> const Json* {
    if (const Json* text = member(op, "text")) return text;
    return member(op, fallback);
  };
  if (name == "set_title" || name == "set_subtitle") {
    const char* key = name == "set_title" ? "title" : "subtitle";
    if (const Json* value = text_or(key); value != nullptr && value->is_string()) page[key] = *value;
  } else if (name == "set_bullets") {
    if (const Json* bullets = member(op, "bullets"); bullets != nullptr && bullets->is_array()) page["bullets"] = *bullets;
  } else if (name == "set_notes") {
    if (const Json* text = member(op, "text"); text != nullptr && text->is_string()) page["notes"] = *text;
  } else if (name == "set_object_text") {
    const Json* object_id = member(op, "object_id");
    if (object_id == nullptr || !object_id->is_string()) return;
    const std::string& id = object_id->get_ref<const std::string&>();
    // The role is all that follows the first colon: "a:title" gives "title", while "a:b:title"
    // gives "b:title", which matches no role and changes nothing.
    const std::size_t colon = id.find(':');
    if (colon == std::string::npos) return;
    const std::string role = id.substr(colon + 1);
    const Json* text = member(op, "text");
    if (role == "title" || role == "subtitle") {
      if (text != nullptr && text->is_string()) page[role] = *text;
    } else if (role == "body") {
      // An array of bullets takes precedence over text; text alone is split into one bullet per
      // non-blank line.
      if (const Json* bullets = member(op, "bullets"); bullets != nullptr && bullets->is_array()) {
        page["bullets"] = *bullets;
      } else if (text != nullptr && text->is_string()) {
        Json lines = Json::array();
        for (auto& line : ops_body_lines(text->get_ref<const std::string&>())) lines.push_back(std::move(line));
        page["bullets"] = std::move(lines);
      }
    }
  } else if (name == "set_chart_data") {
    if (const Json* chart = member(op, "chart")) page["chart"] = *chart;
  } else if (name == "set_visual_crop") {
    if (const Json* crop = member(op, "crop")) {
      // A missing visual is created to hold the crop, but an existing one that is not an object is
      // not overwritten.
      if (!page.contains("visual")) page["visual"] = Json::object();
      if (page["visual"].is_object()) page["visual"]["crop"] = *crop;
    }
  }
}

}  // namespace

std::string op_name(const Json& op) {
  const Json* name = member(op, "op");
  return name != nullptr && name->is_string() ? name->get<std::string>() : std::string("(missing)");
}

// The unsigned case comes first so that values above the signed 64-bit maximum survive. Negative
// numbers, fractions and floating-point forms such as 3.0 give none.
std::optional<uint64_t> whole_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

// The pointer leads into the object itself and holds only while that object is unchanged. A key
// whose value is JSON null still gives a non-null pointer, so callers test the type separately.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_sha256(std::string_view text) { return oxv::crypto::sha256_hex(text); }

std::vector<std::string> slide_texts(const pptx_gen::PptxDocument& doc) {
  std::vector<std::string> texts;
  texts.reserve(doc.slides.size());
  for (std::size_t k = 0; k < doc.slides.size(); ++k) {
    const auto xml = doc.slide_xml(k);
    // The empty placeholder keeps each text at the position of its slide.
    texts.emplace_back(xml ? std::string(*xml) : std::string());
  }
  return texts;
}

// Pages are matched by the index stored in them, not by their place in the list; a page without a
// usable one never matches.
const Json* page_state(const std::optional<Json>& run_state, uint64_t index) {
  if (!run_state) return nullptr;
  const Json* pages = member(*run_state, "pages");
  if (pages == nullptr || !pages->is_array()) return nullptr;
  for (const Json& page : *pages)
    if (whole_number(member(page, "edit_index")) == index) return &page;
  return nullptr;
}

// A malformed op returns an error, whereas a replacement the clone refuses is only recorded as
// skipped and the run goes on.
oxv::Status apply_replace_template_text(EditRun& run, const Json& op) {
  const auto index = whole_number(member(op, "index"));
  if (!index)
    return oxv::fail("replace_template_text requires 0-based index on each op; same-page slots belong in one "
                     "template_text_replacements map");
  const Json* given = member(op, "template_text_replacements");
  if (given == nullptr || !given->is_object() || given->empty())
    return oxv::fail("replace_template_text requires nonempty op.template_text_replacements object mapping "
                     "replacement_key to new text; op.replacement_key/text are not supported");
  pptx_gen::tmpl::Replacements replacements;
  for (auto it = given->begin(); it != given->end(); ++it) {
    // The values are checked while the map is built, before the document is touched, so one bad
    // value leaves the slide as it was.
    if (!it->is_string()) return oxv::fail("template_text_replacements values must be strings");
    replacements[it.key()] = it->get<std::string>();
  }
  const auto canvas = pptx_gen::qa_gate::document_canvas_size(run.doc);
  if (!canvas) return oxv::fail("template canvas missing");
  OXV_TRY(const auto bundle, pptx_gen::tmpl::TemplateBundle::load(run.path.string(), {}, canvas->cx, canvas->cy));
  // The bundle is loaded from the deck's path, but the slide XML comes from the open document and
  // so includes edits made earlier in this run.
  const auto xml = run.doc.slide_xml(*index);
  if (!xml) return oxv::fail("template page missing");
  auto replaced = pptx_gen::tmpl::replace_current_clone_text(bundle, *index + 1, *xml, replacements);
  if (!replaced) {
    run.skipped.push_back({{"op", "replace_template_text"}, {"error", replaced.error()}});
    return {};
  }
  OXV_TRY_VOID(run.doc.replace_slide_xml(*index, std::move(replaced->xml)));
  Json record = Json::object();
  for (const auto& [key, text] : replacements) record[key] = text;
  // A record that is not an object cannot hold pages; it is replaced by one that does.
  if (!run.resolved.is_object()) run.resolved = Json::object();
  if (!run.resolved.contains("template_edit_overrides") || !run.resolved["template_edit_overrides"].is_object())
    run.resolved["template_edit_overrides"] = Json::object();
  // Keyed by the 0-based index as text, so slide 3 is stored under "2". A second replacement on
  // the same slide overwrites the first record instead of merging with it.
  run.resolved["template_edit_overrides"][std::to_string(*index)] = std::move(record);
  run.applied.push_back("replace_template_text");
  run.applied_details.push_back(op);
  return {};
}

void apply_page_repair(EditRun& run, const std::string& name) {
  const bool rebuild = name == "rebuild_marked_pages";
  if (!run.run_state) {
    run.skipped.push_back({{"op", name},
                           {"error", std::string(rebuild ? pptx_gen::page_repair::kRebuildWithoutRunState
                                                         : pptx_gen::page_repair::kRepairWithoutRunState)}});
    return;
  }
  // The editor's resolved parameters: the caller's, else the deck's own sidecar the run bound (with the
  // page IR the pages were drawn from).
  const Json* given = member(run.params, "resolved_params");
  // The caller's parameters win by being present, even when they are empty.
  const Json& request = given != nullptr ? *given : run.resolved;
  auto report = rebuild ? pptx_gen::page_repair::rebuild_marked_pages(run.doc, *run.run_state, request)
                        : pptx_gen::page_repair::repair_placeholder_pages(run.doc, *run.run_state, request);
  if (!report) {
    run.skipped.push_back({{"op", name}, {"error", report.error()}});
    return;
  }
  // A box the repair could not fit is not repaired: the batch says so beside what it did change.
  if (const Json* unfitted = member(*report, "unfitted"); unfitted != nullptr && unfitted->is_array())
    for (const Json& box : *unfitted)
      run.skipped.push_back({{"op", name}, {"page", box.value("page", Json())}, {"error", box.value("message", "")}});
  // An op with unfitted boxes therefore appears in both the applied and the skipped list. The
  // detail stored is the repair's report, not the op, and it is moved out only now because the
  // loop above still reads from it.
  run.applied.push_back(name);
  run.applied_details.push_back(std::move(*report));
}

void apply_deck_editor_op(EditRun& run, const Json& op, const std::string& name) {
  const auto index = whole_number(member(op, "index"));
  std::optional<std::string> deleted_part;
  // The part name must be read before the edit; after a deletion this index names the next slide
  // or none.
  if (name == "delete_slide" && index && *index < run.doc.slides.size()) deleted_part = run.doc.slides[*index];
  // Stays false unless one of three object ops names an object for which the manifest explicitly
  // allows that op. Other ops pass false without consulting the manifest.
  bool binding = false;
  if ((name == "set_object_text" || name == "set_chart_data" || name == "set_visual_crop") && index) {
    const Json* object_id = member(op, "object_id");
    if (object_id != nullptr && object_id->is_string())
      binding = manifest_object_allows_op(run.resolved, *index, object_id->get_ref<const std::string&>(), name) ==
                ManifestAnswer::allowed;
  }
  // Taken before the edit because upkeep needs it to tell where an added slide without a valid
  // position went.
  const uint64_t count_before = run.doc.slides.size();
  const auto outcome = pptx_gen::edit::apply_op_detailed_with_object_binding(run.doc, op, binding);
  // Returning here keeps a failed op from reaching the deleted parts, the typography and the
  // resolved parameters.
  if (!outcome) {
    run.skipped.push_back({{"op", name}, {"error", outcome.error().to_json()}});
    return;
  }
  // Recorded only once the deletion has succeeded, and not twice for the same part.
  if (deleted_part && std::find(run.deleted_parts.begin(), run.deleted_parts.end(), *deleted_part) == run.deleted_parts.end())
    run.deleted_parts.push_back(*deleted_part);
  ops_typography_upkeep(run, op, *outcome, count_before);
  ops_resolved_upkeep(run, op);
  run.applied.push_back(name);
  run.applied_details.push_back(op);
}

}  // namespace office_engine::edit_run
