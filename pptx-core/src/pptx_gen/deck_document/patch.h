// Deck patches: one local change the front end or the agent asks for on a generated deck's document (new
// text, chart data, a visual or its crop, speaker notes, a comment added or resolved, a slide moved).
// A patch is read from its JSON form, checked against a document and applied to it; it changes only the
// document, never a deck file. The deck-patch path of the office production tool is the caller.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/deck_document/document.h"

namespace pptx_gen::deck_document {

struct SetObjectTextPatch {
  std::string object_id;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> bullets;
};
struct SetChartDataPatch {
  std::string object_id;
  oxv::Json chart;
};
struct ReplaceVisualPatch {
  std::string object_id;
  oxv::Json visual;
};
struct SetVisualCropPatch {
  std::string object_id;
  oxv::Json crop;
};
struct SetNotesPatch {
  std::string object_id;
  std::string notes;
};
struct AddCommentPatch {
  std::string id;
  std::string slide_id;
  std::optional<std::string> object_id;
  std::string text;
  std::string author;
};
struct ResolveCommentPatch {
  std::string id;
  bool resolved = false;
};
struct MoveSlidePatch {
  std::string slide_id;
  std::uint64_t to_index = 0;
};

using DeckPatch = std::variant<SetObjectTextPatch, SetChartDataPatch, ReplaceVisualPatch, SetVisualCropPatch,
                               SetNotesPatch, AddCommentPatch, ResolveCommentPatch, MoveSlidePatch>;

// The patch named by "op"; the record decoder's text for a missing or unknown "op", a missing required
// member or a member of the wrong type. Members a patch does not have are ignored.
oxv::Result<DeckPatch> read_deck_patch(const oxv::Json& value);

DeckStatus validate_patch(const OfficeDeckDocument& document, const DeckPatch& patch);
// Validates, applies, refreshes the design context, raises the revision (saturating) and validates the
// result. A failure before the change leaves the document as it was; a failing final validation is
// reported with the change kept.
DeckStatus apply_patch(OfficeDeckDocument& document, DeckPatch patch);

}  // namespace pptx_gen::deck_document
