/*
 * Turns JSON patches into typed edits and applies them to a deck document. Reading takes two
 * passes, first the operation tag and then the members that belong to it, and yields one variant.
 * validate_patch() checks the document and then the patch against it without changing either;
 * apply_patch() repeats that check before it edits, so its appliers can rely on the IDs and
 * indexes being good. Edits land in the outline or the annotations, and only a slide move also
 * touches the manifest. After an edit the design context is rebuilt and the revision goes up.
 */
#include "pptx_gen/deck_document/patch.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/record.h"
#include "common/text.h"
#include "pptx_gen/object_manifest/manifest.h"

namespace pptx_gen::deck_document {

// A new operation needs an entry here, a word in the table below, a record, a case in
// read_deck_patch() and an overload in both Validator and Applier.
enum class DeckPatchOp {
  SetObjectText,
  SetChartData,
  ReplaceVisual,
  SetVisualCrop,
  SetNotes,
  AddComment,
  ResolveComment,
  MoveSlide,
};

// These words are the wire spelling of the operations, so changing one breaks existing senders.
// The table is static because it is returned by reference.
const oxv::EnumWords<DeckPatchOp>& enum_words(oxv::Of<DeckPatchOp>) {
  static const oxv::EnumWords<DeckPatchOp> words{
      {DeckPatchOp::SetObjectText, "set_object_text"}, {DeckPatchOp::SetChartData, "set_chart_data"},
      {DeckPatchOp::ReplaceVisual, "replace_visual"},  {DeckPatchOp::SetVisualCrop, "set_visual_crop"},
      {DeckPatchOp::SetNotes, "set_notes"},            {DeckPatchOp::AddComment, "add_comment"},
      {DeckPatchOp::ResolveComment, "resolve_comment"}, {DeckPatchOp::MoveSlide, "move_slide"}};
  return words;
}

// The tag alone, read first so that an unknown "op" is refused before any member is looked at.
struct PatchHead {
  DeckPatchOp op = DeckPatchOp::SetObjectText;
};

// Decoded from the same JSON value as the full patch, although it names only the tag.
const oxv::Record<PatchHead>& record_fields(oxv::Of<PatchHead>) {
  static const oxv::Record<PatchHead> record("DeckPatch", {}, oxv::required("op", &PatchHead::op));
  return record;
}
// Text and bullets are both optional at this level; the rule that at least one must be given is
// enforced by Validator.
const oxv::Record<SetObjectTextPatch>& record_fields(oxv::Of<SetObjectTextPatch>) {
  using P = SetObjectTextPatch;
  static const oxv::Record<P> record("SetObjectText", {}, oxv::required("object_id", &P::object_id),
                                     oxv::optional("text", &P::text), oxv::optional("bullets", &P::bullets));
  return record;
}
const oxv::Record<SetChartDataPatch>& record_fields(oxv::Of<SetChartDataPatch>) {
  using P = SetChartDataPatch;
  static const oxv::Record<P> record("SetChartData", {}, oxv::required("object_id", &P::object_id),
                                     oxv::required("chart", &P::chart));
  return record;
}
const oxv::Record<ReplaceVisualPatch>& record_fields(oxv::Of<ReplaceVisualPatch>) {
  using P = ReplaceVisualPatch;
  static const oxv::Record<P> record("ReplaceVisual", {}, oxv::required("object_id", &P::object_id),
                                     oxv::required("visual", &P::visual));
  return record;
}
const oxv::Record<SetVisualCropPatch>& record_fields(oxv::Of<SetVisualCropPatch>) {
  using P = SetVisualCropPatch;
  static const oxv::Record<P> record("SetVisualCrop", {}, oxv::required("object_id", &P::object_id),
                                     oxv::required("crop", &P::crop));
  return record;
}
const oxv::Record<SetNotesPatch>& record_fields(oxv::Of<SetNotesPatch>) {
  using P = SetNotesPatch;
  static const oxv::Record<P> record("SetNotes", {}, oxv::required("object_id", &P::object_id),
                                     oxv::required("notes", &P::notes));
  return record;
}
// Without an object_id the comment belongs to the slide as a whole.
const oxv::Record<AddCommentPatch>& record_fields(oxv::Of<AddCommentPatch>) {
  using P = AddCommentPatch;
  static const oxv::Record<P> record("AddComment", {}, oxv::required("id", &P::id),
                                     oxv::required("slide_id", &P::slide_id), oxv::optional("object_id", &P::object_id),
                                     oxv::required("text", &P::text), oxv::defaulted("author", &P::author));
  return record;
}
const oxv::Record<ResolveCommentPatch>& record_fields(oxv::Of<ResolveCommentPatch>) {
  using P = ResolveCommentPatch;
  static const oxv::Record<P> record("ResolveComment", {}, oxv::required("id", &P::id),
                                     oxv::required("resolved", &P::resolved));
  return record;
}
// Whether to_index fits the deck cannot be known while reading, so Validator compares it with the
// outline.
const oxv::Record<MoveSlidePatch>& record_fields(oxv::Of<MoveSlidePatch>) {
  using P = MoveSlidePatch;
  static const oxv::Record<P> record("MoveSlide", {}, oxv::required("slide_id", &P::slide_id),
                                     oxv::required("to_index", &P::to_index).usize());
  return record;
}

namespace {

using oxv::Json;
using pptx_gen::object_manifest::json_member;

std::unexpected<DeckPatchError> patch_error(DeckPatchErrorKind kind, std::string message) {
  return std::unexpected(DeckPatchError{kind, std::move(message)});
}
std::unexpected<DeckPatchError> invalid_patch(std::string message) {
  return patch_error(DeckPatchErrorKind::InvalidPatch, std::move(message));
}

// Decodes the whole value, tag included, and wraps the result in the variant, so every case of
// read_deck_patch() has the same return type.
template <class P>
oxv::Result<DeckPatch> read_as(const Json& value) {
  OXV_TRY(P patch, oxv::decode<P>(value));
  return DeckPatch(std::move(patch));
}

// The slide whose outline page carries this slide id, by position.
std::optional<std::size_t> slide_position(const OfficeDeckDocument& document, const std::string& slide_id) {
  for (std::size_t i = 0; i < document.outline.size(); ++i) {
    const Json* id = json_member(document.outline[i], "slide_id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == slide_id) return i;
  }
  return std::nullopt;
}

// The pointer goes stale once annotations grows. The callers here only test it for null.
const Json* find_comment(const std::vector<Json>& annotations, const std::string& id) {
  for (const auto& comment : annotations) {
    const Json* own = json_member(comment, "id");
    if (own && own->is_string() && own->get_ref<const std::string&>() == id) return &comment;
  }
  return nullptr;
}

// Gives a failed lookup its own error kind, with the object ID as the message, so callers can tell
// an unknown object from a badly formed patch.
DeckResult<std::pair<std::size_t, std::string>> locate(const OfficeDeckDocument& document, const std::string& object_id) {
  auto found = document.object_location(object_id);
  if (!found) return patch_error(DeckPatchErrorKind::ObjectNotFound, object_id);
  return std::move(*found);
}

// An unknown object and an object of the wrong role give different error kinds. The role must
// match exactly: "chart-2" is not "chart".
DeckStatus require_role(const OfficeDeckDocument& document, const std::string& object_id, std::string_view role) {
  OXV_TRY(const auto location, locate(document, object_id));
  if (location.second != role)
    return patch_error(DeckPatchErrorKind::UnsupportedTarget, fmt::format("{} is not a {} object", object_id, role));
  return {};
}

// Only reads, and holds a reference, so the document must outlive it. It expects a document that
// has passed validate(), because it uses manifest indexes on the outline.
struct Validator {
  const OfficeDeckDocument& document;

  DeckStatus operator()(const SetObjectTextPatch& p) const {
    // An empty string counts as given, which is how a text is cleared.
    if (!p.text && !p.bullets) return invalid_patch("set_object_text requires text or bullets");
    OXV_TRY(const auto location, locate(document, p.object_id));
    // Title and subtitle are also the page keys that Applier writes to, so widening this list
    // changes which keys a patch can set.
    if (location.second != "title" && location.second != "subtitle" && location.second != "body")
      return patch_error(DeckPatchErrorKind::UnsupportedTarget, fmt::format("{} is not a text object", p.object_id));
    return {};
  }
  DeckStatus operator()(const SetChartDataPatch& p) const { return require_role(document, p.object_id, "chart"); }
  DeckStatus operator()(const ReplaceVisualPatch& p) const { return require_role(document, p.object_id, "visual"); }
  DeckStatus operator()(const SetVisualCropPatch& p) const { return require_role(document, p.object_id, "visual"); }
  DeckStatus operator()(const SetNotesPatch& p) const { return require_role(document, p.object_id, "notes"); }
  DeckStatus operator()(const AddCommentPatch& p) const {
    // Trimming serves the test alone; the comment is stored with its text as sent.
    if (!is_stable_id(p.id) || oxv::text::trim(p.text).empty()) return invalid_patch("comment id and text are required");
    if (!slide_position(document, p.slide_id)) return invalid_patch(fmt::format("unknown slide {}", p.slide_id));
    if (p.object_id) {
      OXV_TRY(const auto location, locate(document, *p.object_id));
      // The index comes from the manifest but is used on the outline, which works because
      // validate() has shown both to have the same length and the same slide IDs.
      const Json* owner = json_member(document.outline[location.first], "slide_id");
      if (!owner || !owner->is_string() || owner->get_ref<const std::string&>() != p.slide_id)
        return invalid_patch("comment object does not belong to comment slide");
    }
    // Unique comment IDs let a later resolve_comment settle on a single entry.
    if (find_comment(document.annotations, p.id)) return invalid_patch(fmt::format("comment {} already exists", p.id));
    return {};
  }
  // The comment's present status does not matter, so resolving twice is accepted, and resolved =
  // false opens it again.
  DeckStatus operator()(const ResolveCommentPatch& p) const {
    if (!find_comment(document.annotations, p.id)) return invalid_patch(fmt::format("comment {} does not exist", p.id));
    return {};
  }
  DeckStatus operator()(const MoveSlidePatch& p) const {
    if (!slide_position(document, p.slide_id)) return invalid_patch(fmt::format("unknown slide {}", p.slide_id));
    // The destination is the index the slide has after the move: with three slides, 0 to 2 are
    // valid and 3 is refused. The slide's present position is allowed too.
    if (p.to_index >= document.outline.size()) return invalid_patch("slide destination is out of range");
    return {};
  }
};

// Body text given as one string: a bullet per line, trimmed, blank lines dropped.
std::vector<std::string> bullets_of_text(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= so that a text ending in a newline, or an empty one, passes through once more
  // with an empty piece, which is dropped. For "a\n\n b " the pieces are "a", an empty one and " b
  // ", giving "a" and "b"; start then reaches 7, past the size of 6.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece = oxv::text::trim(std::string_view(text).substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// Both indexes must be below the size, and the target counts in the final order. In A B C D,
// moving 0 to 2 leaves B C D and inserts at 2, giving B C A D. Moving to the last index is valid
// since the insertion then falls at the end.
template <class T>
void move_to(std::vector<T>& items, std::size_t from, std::size_t to) {
  T item = std::move(items[from]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(from));
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(to), std::move(item));
}

// Takes patches by mutable reference so their contents can be moved into the document; a patch is
// spent afterwards. It must run after Validator, and a new overload has to make its refusals
// before its first change.
struct Applier {
  OfficeDeckDocument& document;

  // The pointer refers into the outline, so it must not be kept across a change that moves or
  // reallocates the pages.
  DeckResult<Json*> page_of(const std::string& object_id) {
    OXV_TRY(const auto location, locate(document, object_id));
    Json& page = document.outline[location.first];
    if (!page.is_object())
      return patch_error(DeckPatchErrorKind::InvalidDocument, "outline page is not an object");
    return &page;
  }

  DeckStatus operator()(SetObjectTextPatch& p) {
    // The role picks the target: body goes to the "bullets" array, while title and subtitle serve
    // as page keys themselves.
    OXV_TRY(const auto location, locate(document, p.object_id));
    OXV_TRY(Json* page, page_of(p.object_id));
    if (location.second == "body") {
      Json bullets = Json::array();
      // For a body, bullets win when both are given and are taken as sent. Text is split only
      // without them: "One\n\nTwo" becomes two bullets, and an empty text leaves an empty array.
      for (auto& line : p.bullets ? std::move(*p.bullets) : bullets_of_text(p.text.value_or("")))
        bullets.push_back(std::move(line));
      (*page)["bullets"] = std::move(bullets);
    } else {
      (*page)[location.second] = p.text.value_or("");
    }
    return {};
  }
  DeckStatus operator()(SetChartDataPatch& p) {
    OXV_TRY(Json* page, page_of(p.object_id));
    (*page)["chart"] = std::move(p.chart);
    return {};
  }
  DeckStatus operator()(ReplaceVisualPatch& p) {
    OXV_TRY(Json* page, page_of(p.object_id));
    (*page)["visual"] = std::move(p.visual);
    return {};
  }
  DeckStatus operator()(SetVisualCropPatch& p) {
    OXV_TRY(Json* page, page_of(p.object_id));
    // contains() guards the subscript, which would otherwise insert a null visual into the page
    // before the refusal.
    if (page->contains("visual") && !(*page)["visual"].is_object()) return invalid_patch("visual must be an object");
    // A page without a visual gets an object holding only the crop. In an existing one just "crop"
    // is replaced, so its source and other settings stay.
    if (!page->contains("visual")) (*page)["visual"] = Json::object();
    (*page)["visual"]["crop"] = std::move(p.crop);
    return {};
  }
  DeckStatus operator()(SetNotesPatch& p) {
    OXV_TRY(Json* page, page_of(p.object_id));
    (*page)["notes"] = std::move(p.notes);
    return {};
  }
  DeckStatus operator()(AddCommentPatch& p) {
    Json comment = Json::object();
    comment["id"] = std::move(p.id);
    comment["slide_id"] = std::move(p.slide_id);
    // The key is written in either case, with null for a comment on the whole slide.
    comment["object_id"] = p.object_id ? Json(std::move(*p.object_id)) : Json(nullptr);
    comment["text"] = std::move(p.text);
    comment["author"] = std::move(p.author);
    // Comments start as open; only ResolveCommentPatch switches the status.
    comment["status"] = "open";
    document.annotations.push_back(std::move(comment));
    return {};
  }
  // Validator has already found the ID, so the loop is expected to hit. Entries without a string
  // ID are passed over.
  DeckStatus operator()(ResolveCommentPatch& p) {
    for (auto& comment : document.annotations) {
      const Json* own = json_member(comment, "id");
      if (!own || !own->is_string() || own->get_ref<const std::string&>() != p.id) continue;
      comment["status"] = p.resolved ? "resolved" : "open";
      break;
    }
    return {};
  }
  // Slide and object IDs travel with the page, so a moved "slide-1" keeps its name at any position
  // and comments still refer to the right slide. Only the position fields are renumbered.
  DeckStatus operator()(MoveSlidePatch& p) {
    Json* slides = document.slide_object_manifest.is_object() && document.slide_object_manifest.contains("slides")
                       ? &document.slide_object_manifest["slides"]
                       : nullptr;
    if (!slides || !slides->is_array())
      return patch_error(DeckPatchErrorKind::InvalidDocument, "manifest slides are unavailable");
    // The selection is remembered by slide ID, because after the move the same index may belong to
    // another slide.
    std::optional<std::string> selected;
    if (document.current_slide < document.outline.size())
      if (const Json* id = json_member(document.outline[document.current_slide], "slide_id"); id && id->is_string())
        selected = id->get<std::string>();
    // The dereference depends on Validator having found this slide.
    const std::size_t from = *slide_position(document, p.slide_id);
    const std::size_t to = static_cast<std::size_t>(p.to_index);
    move_to(document.outline, from, to);
    // The manifest keeps one entry per outline page, so the same move applies when it is long enough.
    if (from < slides->size() && to < slides->size()) {
      // Moving the entry out leaves a null in its place, which the erase removes before the
      // insertion; this matches the order in move_to().
      Json item = std::move((*slides)[from]);
      slides->erase(from);
      slides->insert(slides->begin() + static_cast<std::ptrdiff_t>(to), std::move(item));
    }
    // Every entry is renumbered, since all slides between the two positions shift by one.
    for (std::size_t i = 0; i < slides->size(); ++i) {
      Json& slide = (*slides)[i];
      if (!slide.is_object()) continue;
      slide["slide_index"] = i;
      slide["page"] = i + 1;
    }
    // Keeps the same slide selected: with A B C and B selected at 1, moving A to 2 gives B C A and
    // the selection becomes 0.
    std::optional<std::size_t> now = selected ? slide_position(document, *selected) : std::nullopt;
    // The clamp applies when no slide could be remembered, as when current_slide already lay past
    // the end of the outline.
    document.current_slide = now ? *now
                                 : std::min<std::uint64_t>(document.current_slide, document.outline.size() - 1);
    return {};
  }
};

}  // namespace

// Checks form only and needs no document; whether the IDs exist is left to validate_patch().
oxv::Result<DeckPatch> read_deck_patch(const oxv::Json& value) {
  OXV_TRY(const PatchHead head, oxv::decode<PatchHead>(value));
  switch (head.op) {
    case DeckPatchOp::SetObjectText: return read_as<SetObjectTextPatch>(value);
    case DeckPatchOp::SetChartData: return read_as<SetChartDataPatch>(value);
    case DeckPatchOp::ReplaceVisual: return read_as<ReplaceVisualPatch>(value);
    case DeckPatchOp::SetVisualCrop: return read_as<SetVisualCropPatch>(value);
    case DeckPatchOp::SetNotes: return read_as<SetNotesPatch>(value);
    case DeckPatchOp::AddComment: return read_as<AddCommentPatch>(value);
    case DeckPatchOp::ResolveComment: return read_as<ResolveCommentPatch>(value);
    case DeckPatchOp::MoveSlide: return read_as<MoveSlidePatch>(value);
  }
  // Reached only if op holds a value without a case above.
  return oxv::fail("unknown deck patch");
}

// The document comes first because Validator indexes the outline by manifest position. Nothing is
// changed, so this can also serve to test a patch without applying it.
DeckStatus validate_patch(const OfficeDeckDocument& document, const DeckPatch& patch) {
  OXV_TRY_VOID(document.validate());
  return std::visit(Validator{document}, patch);
}

// Edits the document in place. The patch is taken by value because the appliers move its contents
// out.
DeckStatus apply_patch(OfficeDeckDocument& document, DeckPatch patch) {
  OXV_TRY_VOID(validate_patch(document, patch));
  // Every refusal of the appliers comes before their first change, so a refused patch leaves the
  // document as it was.
  OXV_TRY_VOID(std::visit(Applier{document}, patch));
  // A document without a design context does not gain one through a patch.
  if (document.design_context) {
    // Fresh params of the document carry no top-level design members, so the context rebuilt from them
    // is the old one with new page entries; only its own member is needed to rebuild it.
    Json fresh = Json::object();
    // The old context is moved out, so the member holds no usable value until the next line
    // assigns the rebuilt one. That rebuild reads the outline and must therefore follow the edit,
    // or a moved slide would keep its old page number.
    fresh["design_context"] = std::move(*document.design_context);
    document.design_context = build_design_context(fresh, document.outline);
  }
  // At the largest value the revision stays put, because wrapping to 0 would make the newest state
  // look like the oldest.
  if (document.revision != std::numeric_limits<std::uint64_t>::max()) ++document.revision;
  // Holds the edited document to the same rules it met on entry.
  return document.validate();
}

}  // namespace pptx_gen::deck_document
