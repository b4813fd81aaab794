// The slide object manifest of a generated deck: slide by slide, the objects the system knows (title,
// subtitle, body, visual, chart, table, notes, page IR elements), the named shape that carries each, where
// its content lives in the resolved params and which edit ops may touch it. Built from the params alone,
// and made trustworthy by the slide XML actually written: shapes that are missing or found twice lose
// their edit ops. The deck engine, the edit ops and job, the deck projection and the identity use it.
#pragma once
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/object_manifest/slide_shapes.h"

namespace pptx_gen::object_manifest {

// The shapes of one slide whose p:cNvPr bears a name: their "id" values in document order (ids that are
// not UTF-8 left out) and how many there are.
struct NamedShapeBinding {
  std::vector<std::string> shape_ids;
  std::size_t shape_count = 0;
};

// "parse named shape binding: {}" when the XML cannot be read.
oxv::Result<NamedShapeBinding> named_shape_binding(std::string_view slide_xml, std::string_view shape_name);

// Whether a p:cNvPr start tag names `shape_name` exactly, by a text scan that skips comments, CDATA and
// processing instructions.
bool has_named_shape(std::string_view slide_xml, std::string_view shape_name);

// (0-based slide index, "title" | "subtitle" | "body"): text objects kept even when blank.
using RetainedSlots = std::set<std::pair<uint64_t, std::string>>;

oxv::Json build_object_manifest(const oxv::Json& params);
oxv::Json build_object_manifest_with(const oxv::Json& params, const std::vector<std::string>* evidence,
                                     const RetainedSlots& retained);

// Stores under "slide_object_manifest" and drops the older "object_manifest"; nothing for params that
// are not an object.
void store_object_manifest(oxv::Json& params, oxv::Json manifest);

void attach_object_manifest(oxv::Json& params);
// `slides` holds one slide XML text per slide, in slide order.
void attach_object_manifest_from_rendered(oxv::Json& params, const std::vector<std::string>& slides);
// The same manifest from the shape facts the renderer gathered for each slide (facts[i] read from
// slides[i]); a slide without complete facts is read from its XML.
void attach_object_manifest_from_rendered(oxv::Json& params, const std::vector<std::string>& slides,
                                          const std::vector<SlideShapes>& facts);
// That manifest without storing it: it only reads the params, so it may be built while others read them.
oxv::Json object_manifest_from_rendered(const oxv::Json& params, const std::vector<std::string>& slides,
                                        const std::vector<SlideShapes>& facts);
// The named-shape check of text objects applied to an existing manifest, in place.
void constrain_object_manifest_from_rendered(oxv::Json& manifest, const std::vector<std::string>& slides);
// The text slots of the params' versioned manifest that stay listed even when blank: title, subtitle and
// body objects still bound to their named shape under their positional id and open to text edits.
RetainedSlots retained_text_slots(const oxv::Json& params);
// Only text editing stays open: title, subtitle and body keep "set_object_text" and notes "set_notes" when
// they were editable; every other object becomes not editable.
void restrict_to_text_editing(oxv::Json& manifest);
// Upkeep after a batch of edit ops (as applied): blanked text objects stay addressable.
void attach_object_manifest_after_edit(oxv::Json& params, const oxv::Json& ops, const std::vector<std::string>& slides);

// The manifest of the params ("slide_object_manifest", else "object_manifest"), or null.
const oxv::Json* manifest_of(const oxv::Json& params);
// The member `key` of an object, or null.
const oxv::Json* json_member(const oxv::Json& object, const char* key);

// Schema version 1 with a "slides" array.
bool is_versioned(const oxv::Json& manifest);

}  // namespace pptx_gen::object_manifest
