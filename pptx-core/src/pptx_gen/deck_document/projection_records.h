// The front end's view of an editable deck document: the deck, its slides and its objects as the office
// session store keeps them and the canvas state carries them under "deck_document". The deck document
// writes these records; the session store reads them back from its stored JSON, where every member may
// be missing and takes its default.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace pptx_gen::deck_document {

inline constexpr std::uint32_t kProjectionSchemaVersion = 2;

struct OfficeDeckSlideProjection {
  std::string slide_id;
  std::uint64_t slide_index = 0;  // 0-based position
  std::uint64_t page = 0;         // 1-based position
  std::string page_type;
  std::string layout_variant;
  std::string title;
  std::vector<std::string> object_ids;
};

struct OfficeDeckObjectProjection {
  std::string object_id;
  std::string slide_id;
  std::string role;
  std::string kind;
  bool editable = false;
  std::vector<std::string> edit_ops;
  std::string source_path;
};

struct OfficeDeckProjection {
  std::uint32_t schema_version = kProjectionSchemaVersion;
  std::string deck_id;
  std::uint64_t revision = 0;
  std::uint64_t current_slide = 0;
  std::vector<OfficeDeckSlideProjection> slides;
  std::vector<OfficeDeckObjectProjection> objects;
  // Written only when the document has them. Read back, a null counts as absent.
  std::optional<oxv::Json> semantic_identity;
  std::optional<oxv::Json> design_plan;
  std::optional<oxv::Json> design_context;
  std::optional<oxv::Json> outline_review;
  std::optional<oxv::Json> visual_lock;
  std::vector<oxv::Json> annotations;
  oxv::Json measure = nullptr;
  oxv::Json validation = nullptr;
};

// Field tables for the record decoder, so a projection can be a member of other records.
const oxv::Record<OfficeDeckSlideProjection>& record_fields(oxv::Of<OfficeDeckSlideProjection>);
const oxv::Record<OfficeDeckObjectProjection>& record_fields(oxv::Of<OfficeDeckObjectProjection>);
const oxv::Record<OfficeDeckProjection>& record_fields(oxv::Of<OfficeDeckProjection>);

// The JSON form, keys in the order the front end reads them.
oxv::Json serialize_office_deck_projection(const OfficeDeckProjection& projection);
// A stored projection read back with its defaults; the decoder's text when a member has the wrong type
// or a slide or object lacks a required member.
oxv::Result<OfficeDeckProjection> read_office_deck_projection(const oxv::Json& value);

}  // namespace pptx_gen::deck_document
