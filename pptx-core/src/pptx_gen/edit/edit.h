// The JSON edit operations on a deck the engine generated: one op object such as
// {"op": "set_title", "index": 0, "text": "…"} changes an opened package in place and says what kind of
// change it made, or fails with a code, a message and optional details. The office engine applies ops
// one after another; deck generation and page repair use apply_op. Saving, the resolved params, the object
// manifest and the run state are the callers' business.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/document.h"

namespace pptx_gen::edit {

struct EditError {
  std::string code;
  std::string message;
  std::optional<oxv::Json> details;  // an object, keys in insertion order

  // {"code", "message"} and "details" only when present.
  oxv::Json to_json() const;
  // "{code}: {message}".
  std::string display() const;
};

// The kinds of change, in their fixed order.
enum class EditEffect : uint8_t {
  TitleSet = 0,
  SubtitleSet = 1,
  BodySet = 2,
  ChartDataSet = 3,
  VisualCropSet = 4,
  NotesSet = 5,
  SlideAdded = 6,
  SlideDeleted = 7,
  SlideRebuilt = 8,
  SlideMoved = 9,
};

using EditResult = std::expected<EditEffect, EditError>;

// `object_binding` is set by a caller whose slide object manifest lists the op's "object_id" on the
// slide at "index" as editable by this op; without it object ids must name the page number.
EditResult apply_op_detailed_with_object_binding(PptxDocument& doc, const oxv::Json& op, bool object_binding);
EditResult apply_op_detailed(PptxDocument& doc, const oxv::Json& op);
// Errors as their display text, details dropped.
oxv::Result<EditEffect> apply_op(PptxDocument& doc, const oxv::Json& op);

// The body of "rebuild_slide": changes the copy it is given.
using SlideRebuild = std::function<std::expected<void, EditError>(PptxDocument& copy, const oxv::Json& op)>;

// Runs `rebuild` on a whole copy of the document and takes the copy only when its relationships are
// all sound ("rebuild_package_invalid" otherwise); on any failure the document is untouched.
EditResult rebuild_on_copy(PptxDocument& doc, const oxv::Json& op, const SlideRebuild& rebuild);

}  // namespace pptx_gen::edit
