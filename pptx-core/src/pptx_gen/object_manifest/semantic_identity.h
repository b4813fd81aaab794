// The semantic identity of a generated deck: a deck id, a stable id per slide part and hashes of what each
// slide is meant to hold, kept in the resolved params and embedded in the deck, plus the slide markers
// ("OXVANTIS_SLIDE_ID:" on each slide's root group). Together they let a deck that left the application be
// matched back to its params, and let an edit job refuse params that no longer describe the deck. Deck
// creation, the edit job and external-edit recovery are the callers.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/document.h"

namespace pptx_gen::object_manifest {

inline constexpr std::size_t kMaxIdentityBytes = 262144;
inline constexpr std::size_t kMaxIdentitySlides = 512;
inline constexpr std::string_view kSlideMarkerPrefix = "OXVANTIS_SLIDE_ID:";

// 64 lower-case hexadecimal digits of the SHA-256 of the value's canonical JSON.
std::string canonical_sha256(const oxv::Json& value);

// After trimming surrounding white space, 1 to 128 ASCII letters, digits, "-" or "_".
bool is_valid_stable_slide_id(std::string_view id);
// "ppt/slides/" and a non-empty file name ending in ".xml" without "/", "\" or "..".
bool is_valid_slide_part(std::string_view part);

// The slides of a stored identity once every check passes.
oxv::Result<oxv::Json> validate_semantic_identity(const oxv::Json& identity);

// Chooses the slide ids (parts named in `renew` get new ones), writes them into the outline and the
// manifest, stores the identity under "semantic_identity" and returns it. May leave ids written when a
// later check fails.
oxv::Result<oxv::Json> build_semantic_identity(oxv::Json& params, const std::vector<std::string>& slide_parts,
                                               const std::set<std::string>& renew);
oxv::Result<oxv::Json> attach_semantic_identity(oxv::Json& params, const PptxDocument& doc);

// SHA-256 of the canonical object contract of one manifest slide entry (every object but notes, by id).
oxv::Result<std::string> object_contract_sha256(const oxv::Json& entry);

// Writes the slide ids into the outline and the manifest slides (page, slide_index, slide_id), and gives
// every object the id "{slide}:{role}" and the source path of its role.
oxv::Status apply_semantic_slide_ids(oxv::Json& params, const std::vector<std::string>& ids);

// Where the slide's root group identity start tag lies: the offsets of its "<" and of its ">".
oxv::Result<std::pair<std::size_t, std::size_t>> root_group_identity_tag(std::string_view xml);

// Writes each slide's marker into the descr of its root group's cNvPr.
oxv::Status attach_semantic_slide_markers(PptxDocument& doc, const oxv::Json& params);

// Nothing when the params may edit the document; else why not.
oxv::Status verify_semantic_edit_binding(const oxv::Json& params, const PptxDocument& doc,
                                         const oxv::Json& embedded_identity);

}  // namespace pptx_gen::object_manifest
