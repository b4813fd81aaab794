// The editable deck document: a generated deck's outline and slide object manifest with stable slide and
// object ids, its comments, the selected slide and an edit revision, plus the design facts shown beside
// the slides. Built from resolved params, projected for the front end, changed by deck patches and
// written back into params. The office session store, the deck-patch path of the office production tool
// and the office worker own one for the length of a request.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "pptx_gen/deck_document/projection_records.h"

namespace pptx_gen::deck_document {

enum class DeckPatchErrorKind { InvalidDocument, InvalidPatch, UnsupportedTarget, ObjectNotFound };

struct DeckPatchError {
  DeckPatchErrorKind kind = DeckPatchErrorKind::InvalidDocument;
  std::string message;

  // "invalid deck document: …", "invalid deck patch: …", "unsupported patch target: …",
  // "object not found: …".
  std::string text() const;
  friend bool operator==(const DeckPatchError&, const DeckPatchError&) = default;
};

template <class T>
using DeckResult = std::expected<T, DeckPatchError>;
using DeckStatus = std::expected<void, DeckPatchError>;

// 1 to 160 bytes, each an ASCII letter or digit, "-", ":" or "_": deck, slide, object and comment ids.
bool is_stable_id(std::string_view id);

// The role of a manifest object: its "role" string, else the part of its "object_id" after the first ":".
std::optional<std::string> manifest_object_role(const oxv::Json& object);

struct OfficeDeckDocument {
  std::string deck_id;
  std::vector<oxv::Json> outline;
  std::vector<oxv::Json> annotations;
  oxv::Json slide_object_manifest;
  oxv::Json measure = nullptr;
  oxv::Json validation = nullptr;
  std::optional<oxv::Json> semantic_identity;
  std::optional<oxv::Json> design_plan;
  std::optional<oxv::Json> design_context;
  std::optional<oxv::Json> outline_review;
  std::optional<oxv::Json> visual_lock;
  std::uint64_t revision = 0;
  std::uint64_t current_slide = 0;
  std::uint32_t schema_version = kProjectionSchemaVersion;

  // Reads the params without changing them; the annotations are taken over as they are.
  static DeckResult<OfficeDeckDocument> from_resolved_params(const oxv::Json& params, std::uint64_t revision,
                                                             std::uint64_t current_slide,
                                                             std::vector<oxv::Json> annotations);

  DeckStatus validate() const;
  DeckResult<OfficeDeckProjection> projection() const;
  // (0-based slide index, role) of the first manifest object with this id that has a role.
  std::optional<std::pair<std::size_t, std::string>> object_location(std::string_view object_id) const;
  oxv::Json to_resolved_params() const;
  // Writes the document's members into existing params; their other keys stay where they are.
  DeckStatus merge_into_resolved_params(oxv::Json& params) const;
};

// The design context of params and an outline: the params' "design_context" object, the top-level design
// members laid over it and one "pages" entry per outline page with a slide id. None when it stays empty.
std::optional<oxv::Json> build_design_context(const oxv::Json& params, const std::vector<oxv::Json>& outline);

}  // namespace pptx_gen::deck_document
