/*
 * Derives the native-edit params of a deck from its parts. build_native_params hashes every part,
 * looks for an earlier derivation under a key made from those hashes, and otherwise runs
 * np_derive, which reads the slots of each slide and its notes and has np_object judge them one by
 * one. The cached value holds only what follows from the parts; the caller's context and deck
 * digest are added afterwards. project.cpp compares stored manifests with fresh ones, so changing
 * the manifest's rules, fields or ids makes params stored earlier fail that check.
 */
#include "pptx_gen/native_edit/params.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/crypto.h"
#include "common/recent.h"
#include "common/text.h"
#include "common/timing.h"
#include "common/xml.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/binding.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/slot_edit.h"
#include "pptx_gen/template/text_slots.h"

namespace pptx_gen::native_edit {

namespace {

using oxv::Json;

// One part under this folder marks the package as signed, and then no slot is editable, since a
// changed part could invalidate the signature.
constexpr std::string_view kNpSignaturePrefix = "_xmlsignatures/";
constexpr std::string_view kNpTrialColor = "#1E293B";

std::string np_short_hash(std::string_view text) { return oxv::crypto::sha256_hex(text).substr(0, 20); }

bool np_blank(std::string_view text) { return oxv::text::trim(text).empty(); }

const Json* np_params_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string np_text_of(const Json& object, std::string_view key) {
  const Json* value = np_params_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

Json np_or_null(const Json& object, std::string_view key) {
  const Json* value = np_params_member(object, key);
  return value != nullptr ? *value : Json(nullptr);
}

bool np_positive_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return false;
  auto number = oxv::json::as_i64(*value);
  return number && *number > 0;
}

bool np_unsigned_positive(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return false;
  auto number = oxv::json::as_u64(*value);
  return number && *number > 0;
}

// A decimal unsigned 64-bit integer, an optional leading plus sign allowed.
bool np_is_shape_number(std::string_view text) {
  // from_chars takes no plus sign, so it is removed first. "+12" passes; "12a" leaves text over
  // and "-1" does not parse as unsigned, so both fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view np_without_at(std::string_view key) {
  while (!key.empty() && key.front() == '@') key.remove_prefix(1);
  return key;
}

// The shapes of a part that cannot be found again without doubt: those holding a field, and every id
// that more than one shape carries.
oxv::Result<std::set<std::string>> np_ambiguous_shapes(std::string_view xml) {
  // Counts every cNvPr that has an id, those of pictures and groups too, since an id shared with
  // one of them is just as doubtful. With ids 4, 4 and 7 and a field inside shape 7, the result is
  // 4 and 7.
  std::map<std::string, uint64_t, std::less<>> ids;
  std::set<std::string> dynamic;
  std::optional<std::string> current;
  oxv::xml::Tokenizer tokens(xml);
  for (;;) {
    OXV_TRY(const oxv::xml::Event* event, tokens.next());
    if (event->kind == oxv::xml::EventKind::end_of_input) break;
    if (event->kind != oxv::xml::EventKind::start_element && event->kind != oxv::xml::EventKind::empty_element) continue;
    const std::string_view local = event->name.local;
    if (local == "sp" || local == "graphicFrame") {
      // Forgets the previous shape until this one's cNvPr is read; otherwise a field in a shape
      // without an id would be charged to the shape before it.
      current.reset();
    } else if (local == "cNvPr") {
      if (const oxv::xml::Attribute* id = event->attribute("id")) {
        ++ids[std::string(id->value)];
        current = std::string(id->value);
      } else {
        current.reset();
      }
    } else if (local == "fld" && current) {
      dynamic.insert(*current);
    }
  }
  for (const auto& [id, count] : ids)
    if (count > 1) dynamic.insert(id);
  return dynamic;
}

struct NpSource {
  std::string part;
  bool notes = false;
  std::vector<Json> slots;
};

// Facts that a single slot cannot show: whether the package is signed, and how many slides point
// at each notes part.
struct NpParamsDeck {
  bool signed_package = false;
  std::unordered_map<std::string, uint64_t> notes_users;
};

// The part's own slots, read once for every colour trial of the part (the trial of each slot would
// otherwise read the whole part again).
struct NpColorTrial {
  std::string_view part_xml;
  std::optional<oxv::Result<std::vector<tmpl::TextSlot>>> slots;

  bool succeeds(std::string_view key) {
    // A failed read is kept as well, so later slots of the part fail at once. part_xml is only a
    // view, so the caller must keep the text alive as long as the trial.
    if (!slots) slots = tmpl::collect_text_slots(part_xml);
    return *slots && tmpl::set_native_text_color(part_xml, **slots, key, kNpTrialColor).has_value();
  }
};

// Judges one slot and writes its manifest record. The doubts are gathered first; the slot is
// editable when none holds, its key occurs exactly once in the part and it has at least one run.
// Operations and reason then follow from these flags. A read-only slot is recorded too, with an
// empty operation list.
Json np_object(const NpParamsDeck& deck, const NpSource& source, NpColorTrial& trial, const std::string& slide_id,
               const Json& slot, const std::set<std::string>& ambiguous_shapes,
               const std::map<std::string, uint64_t>& key_counts) {
  const std::string key = np_text_of(slot, "replacement_key");
  const std::string text = np_text_of(slot, "text");
  const Json* shape_id = np_params_member(slot, "shape_id");
  const Json* runs = np_params_member(slot, "runs");
  const std::size_t run_count = runs != nullptr && runs->is_array() ? runs->size() : 0;

  const bool ambiguous = shape_id == nullptr || !shape_id->is_string() ||
                         !np_is_shape_number(shape_id->get_ref<const std::string&>()) ||
                         ambiguous_shapes.contains(shape_id->get_ref<const std::string&>());
  bool shared = false, metadata = false, capacity_unresolved = false;
  // Editing a notes part that two slides point at would change both, so a count of 2 makes its
  // slots read-only on each. A notes slot without a placeholder type is not metadata; one typed
  // "sldNum" is.
  if (source.notes) {
    auto users = deck.notes_users.find(source.part);
    shared = users != deck.notes_users.end() && users->second > 1;
    const Json* type = np_params_member(slot, "placeholder_type");
    metadata = type != nullptr && type->is_string() && type->get_ref<const std::string&>() != "body";
  } else {
    // Slide text needs a known box and a known, positive font size for every run: a width of 0, or
    // one run of three without a size, leaves the capacity unresolved. An empty runs array passes
    // here and is stopped by run_count below.
    const Json* bounds = np_params_member(slot, "bounds");
    bool resolved = bounds != nullptr && np_positive_integer(np_params_member(*bounds, "w")) &&
                    np_positive_integer(np_params_member(*bounds, "h")) && runs != nullptr && runs->is_array();
    if (resolved)
      for (const Json& run : *runs) resolved = resolved && np_unsigned_positive(np_params_member(run, "font_size_sz100"));
    capacity_unresolved = !resolved;
  }
  auto count = key_counts.find(key);
  const bool editable = !metadata && !ambiguous && !shared && !capacity_unresolved && !deck.signed_package &&
                        count != key_counts.end() && count->second == 1 && run_count > 0;

  Json ops = Json::array();
  if (editable) {
    // Replacing the whole text is offered for a single run only; with several runs it would not
    // say which run's formatting each piece of the new text takes.
    if (run_count == 1) ops.push_back(source.notes ? "set_notes" : "set_object_text");
    ops.push_back("set_text_runs");
    // The trial performs a real edit on the part's text, so it is run only for editable slide
    // slots.
    if (!source.notes && trial.succeeds(np_without_at(key))) ops.push_back("set_text_color");
  }
  // The first matching cause wins: a shared notes part in a signed package reports
  // "signed_package". An editable slot with several runs also gets a text here, so the editable
  // flag, not an empty reason, tells whether it can be edited.
  std::string reason;
  if (deck.signed_package)
    reason = "signed_package";
  else if (shared)
    reason = "shared_notes_part";
  else if (metadata)
    reason = "notes_metadata_placeholder";
  else if (capacity_unresolved)
    reason = "text_capacity_unresolved";
  else if (!editable)
    reason = "ambiguous_or_dynamic_source";
  else if (run_count > 1)
    reason = "explicit_run_edit_required";

  Json object = Json::object();
  // Part and key make the id repeatable across derivations, and the slide id in front keeps apart
  // the records of a notes part that two slides share.
  object["object_id"] = slide_id + ":text-" + np_short_hash(source.part + ":" + key);
  object["slide_id"] = slide_id;
  object["role"] = source.notes ? "notes" : "body";
  object["kind"] = "text";
  object["editable"] = editable;
  object["edit_ops"] = std::move(ops);
  object["source_part"] = source.part;
  object["slot_key"] = key;
  object["shape_id"] = np_or_null(slot, "shape_id");
  object["text"] = text;
  object["runs"] = np_or_null(slot, "runs");
  object["bounds"] = source.notes ? Json(nullptr) : np_or_null(slot, "bounds");
  object["table_cell"] = np_or_null(slot, "table_cell");
  object["explicit_line_breaks"] = np_or_null(slot, "explicit_line_breaks");
  object["label"] = np_or_null(slot, "shape_name");
  object["source_text_sha256"] = oxv::crypto::sha256_hex(text);
  object["read_only_reason"] = reason;
  return object;
}

// Nothing in here may depend on the binding context or the caller's digest, because the cache
// hands the same value to every caller whose parts match.
struct NpDerived {
  Json outline;
  Json manifest_slides;
};

// What the slot readers made of a document, kept for the few documents read last: every read of a
// project checks its binding by deriving the params again, and a run reads the same version many times.
// The key is made of every part's name and digest and the slide order, so it stands for the parts the
// derivation reads, whatever digest a caller claims for the deck.
oxv::RecentValues<NpDerived>& np_derived_cache() {
  static oxv::RecentValues<NpDerived> cache(2);
  return cache;
}

std::string np_derived_key(const std::map<std::string, std::string>& part_sha256, const PptxDocument& document) {
  std::string text;
  text.reserve(part_sha256.size() * 100 + document.slides.size() * 32);
  // The map yields names in sorted order, so the same parts give the same text however the package
  // lists them. The separators keep a name from running into its digest.
  for (const auto& [name, digest] : part_sha256) text.append(name).append(1, '\0').append(digest).append(1, '\n');
  text += "slides";
  for (const std::string& slide : document.slides) text.append(1, '\0').append(slide);
  return oxv::crypto::sha256_hex(text);
}

// The outline and manifest slides of a document, which depend on its parts alone.
oxv::Result<NpDerived> np_derive(const PptxDocument& document, NpParamsDeck deck) {
  const std::size_t slide_count = document.slides.size();
  std::vector<std::optional<std::string>> notes_parts(slide_count);
  for (std::size_t i = 0; i < slide_count; ++i) {
    // The slides are all counted before any slot is judged; counting along the way would leave the
    // first user of a shared notes part unaware of the second.
    notes_parts[i] = notes_part_for_slide(document, i);
    if (notes_parts[i]) ++deck.notes_users[*notes_parts[i]];
  }

  Json outline = Json::array();
  Json manifest_slides = Json::array();
  for (std::size_t i = 0; i < slide_count; ++i) {
    const std::string& slide_part = document.slides[i];
    // The id comes from the part name, not the position, so a moved slide keeps its id while
    // "page" follows its new place.
    const std::string slide_id = "slide-native-" + np_short_hash(slide_part);
    std::vector<NpSource> sources;
    OXV_TRY(auto slide_slots, tmpl::current_document_text_slots(document, i));
    sources.push_back(NpSource{slide_part, false, std::move(slide_slots)});
    if (notes_parts[i])
      if (auto notes_xml = document.part_text(*notes_parts[i])) {
        OXV_TRY(auto notes_slots, tmpl::detached_text_slots(*notes_xml));
        sources.push_back(NpSource{*notes_parts[i], true, std::move(notes_slots)});
      }

    Json objects = Json::array();
    std::optional<std::string> title;
    Json bullets = Json::array();
    std::vector<std::string> notes;
    for (const NpSource& source : sources) {
      auto part_xml = document.part_text(source.part);
      if (!part_xml) return oxv::fail("native_pptx_missing_source_part");
      OXV_TRY(auto ambiguous, np_ambiguous_shapes(*part_xml));
      std::map<std::string, uint64_t> key_counts;
      // Counted per part, so one key used in both the slide and its notes makes neither ambiguous.
      for (const Json& slot : source.slots) ++key_counts[np_text_of(slot, "replacement_key")];
      NpColorTrial trial{*part_xml, std::nullopt};
      for (const Json& slot : source.slots) {
        Json object = np_object(deck, source, trial, slide_id, slot, ambiguous, key_counts);
        // This refers into the object, so its uses must come before the object is moved into the
        // list.
        const std::string& text = object["text"].get_ref<const std::string&>();
        // Blank slots stay in the manifest but not in the outline: the texts "", "Plan" and
        // "Scope" give the title "Plan" and the one bullet "Scope".
        if (!source.notes && !np_blank(text)) {
          if (!title)
            title = text;
          else
            bullets.push_back(text);
        }
        if (source.notes && object["editable"].get<bool>()) notes.push_back(text);
        objects.push_back(std::move(object));
      }
    }
    std::string joined_notes;
    for (std::size_t n = 0; n < notes.size(); ++n) joined_notes += (n == 0 ? "" : "\n") + notes[n];
    outline.push_back(Json{{"slide_id", slide_id},
                           {"title", title ? *title : fmt::format("第 {} 页", i + 1)},
                           {"bullets", std::move(bullets)},
                           {"notes", std::move(joined_notes)},
                           {"page_type", "external"},
                           {"layout_variant", "native-source"}});
    manifest_slides.push_back(Json{{"slide_id", slide_id},
                                   {"slide_index", i},
                                   {"page", i + 1},
                                   {"source_part", slide_part},
                                   {"objects", std::move(objects)}});
  }

  return NpDerived{std::move(outline), std::move(manifest_slides)};
}

}  // namespace

Json capabilities() {
  return Json::array({"set_object_text", "set_text_runs", "set_text_color", "set_notes", "comment"});
}

std::optional<std::string> notes_part_for_slide(const PptxDocument& document, std::size_t slide_index) {
  auto slide = document.slide_part_name(slide_index);
  if (!slide) return std::nullopt;
  auto rels = document.part_text(rels_part_for(*slide));
  for (const Rel& rel : parse_rels(rels.value_or("")))
    if (rel.kind() == "notesSlide") return resolve_target(*slide, rel.target);
  return std::nullopt;
}

oxv::Result<Json> build_native_params(const PptxDocument& document, const std::string& pptx_sha256,
                                      const Json& binding_context) {
  const std::size_t slide_count = document.slides.size();
  // An empty deck is refused with the same text as one over the limit.
  if (slide_count == 0 || slide_count > kMaxNativeSlides) return oxv::fail("native_pptx_page_limit");

  NpParamsDeck deck;
  std::map<std::string, std::string> part_sha256;
  for (const auto& [name, bytes] : document.parts) {
    // The flag needs no place of its own in the cache key: it follows from the part names, which
    // the key holds.
    if (name.starts_with(kNpSignaturePrefix)) deck.signed_package = true;
    part_sha256.emplace(name, oxv::crypto::sha256_hex(bytes));
  }
  // Must be made before the digests are moved into the binding further down.
  const std::string key = np_derived_key(part_sha256, document);
  std::shared_ptr<const NpDerived> derived = np_derived_cache().find(key);
  if (!derived) {
    oxv::timing::Span span("native.derive_slots");
    OXV_TRY(NpDerived fresh, np_derive(document, deck));
    derived = std::make_shared<const NpDerived>(std::move(fresh));
    np_derived_cache().remember(key, derived);
  }
  // Copies, because the cached value is shared and these two are moved into the params.
  Json outline = derived->outline;
  Json manifest_slides = derived->manifest_slides;

  // The context's other members are kept while "schema" and "part_sha256" are overwritten. A
  // stored binding can therefore serve as context again, its old hashes giving way to those of the
  // parts at hand. A context that is no object counts as empty.
  Json binding = binding_context.is_object() ? binding_context : Json::object();
  binding["schema"] = std::string(kNativeBindingSchema);
  // Appended in one pass: the names come sorted and once each, and a keyed insert would search them all.
  Json hashes = Json::object();
  auto& members = hashes.get_ref<Json::object_t&>();
  members.reserve(part_sha256.size());
  for (auto& [name, digest] : part_sha256) members.emplace_back(name, std::move(digest));
  binding["part_sha256"] = std::move(hashes);

  Json params = Json::object();
  params["schema_version"] = 1;
  params["canvas_mode"] = "editable_ooxml";
  params["canvas_capabilities"] = capabilities();
  // Recorded as given and not checked here; the caller must pass the digest of the bytes the
  // document was opened from.
  params["pptx_sha256"] = pptx_sha256;
  params["native_pptx_binding"] = std::move(binding);
  params["outline"] = std::move(outline);
  params["slide_object_manifest"] = Json{{"schema_version", 1}, {"slides", std::move(manifest_slides)}};
  params["limitations"] = Json::array(
      {"复杂对象原样保留；只开放已验证对象的edit_ops", "富文本必须逐run修改，保留原强调与显式换行", "视觉验收须另行运行inspect_deck"});
  return params;
}

}  // namespace pptx_gen::native_edit
