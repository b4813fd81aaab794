// Taking over a session's deck after it was changed outside the application: the new file is bound to the
// state natively, by the semantic identity the generated deck carries, or read-only, with the annotations
// carried to the new slides; and the later recovery of a read-only state from the sidecar that belongs
// to the deck's current version. The deck-state operations and the IPC reload command call these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "office_store/artifact_state.h"
#include "office_store/session.h"

namespace office_store {

// A sidecar bigger than this is not read.
inline constexpr std::size_t kSidecarMaxBytes = 2097152;

// The session and its stored state, when the state is at `expected_revision` and the deck file now hashes
// to `actual_revision`, which differs from it; "artifact_revision_conflict" otherwise.
oxv::Result<std::pair<SessionInfo, OfficeArtifactState>> check_reload_preconditions(std::string_view session_id,
                                                                                   std::string_view expected_revision,
                                                                                   std::string_view actual_revision);

oxv::Result<OfficeArtifactState> office_artifact_reload_external(std::string_view session_id,
                                                                 std::string_view expected_revision,
                                                                 std::string_view actual_revision);

// A read-only state made text-editable again from "{deck}.resolved.json" of the deck's current version;
// none when anything does not fit. The caller holds the stripe and stores the result.
std::optional<OfficeArtifactState> recover_from_current_sidecar(std::string_view session_id,
                                                                const SessionInfo& session,
                                                                const OfficeArtifactState& state);

// Annotations carried to a new deck by slide position; orphaned unless the slide counts agree.
std::vector<oxv::Json> remap_annotations_by_index(std::vector<oxv::Json> annotations, std::size_t outline_length,
                                                  std::size_t slide_count);

// Annotations carried to a recovered deck through its slide map (for each new slide, the old slide it
// is); an object anchor stays only when the recovered manifest lists the object on the new slide.
std::vector<oxv::Json> remap_annotations_by_slide_map(std::vector<oxv::Json> annotations,
                                                      const std::vector<std::size_t>& slide_map,
                                                      const oxv::Json& recovered_params);

// The params of a deck shown read-only: one outline page and one empty manifest slide per slide, named
// after the first 12 characters of the deck's revision.
oxv::Json external_read_only_params(std::string_view actual_revision, std::size_t slide_count);

}  // namespace office_store
