// Binding a deck editing state to its deck file: the content rules, the file that must be a registered
// .pptx with the recorded SHA-256, the canvas mode and what it allows, the manifest in outline order, the
// editable deck document and its projection, the selection and the annotation anchors. Nothing is
// written here; the deck-state operations and the external reload store what comes out.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "office_store/artifact_state.h"
#include "office_store/session.h"

namespace office_store {

inline constexpr std::string_view kSemanticReadOnlyReason =
    "外部修改已恢复文字与讲稿编辑；布局、图片、图表和整页重建保持锁定";
inline constexpr std::string_view kExternalReadOnlyReason = "外部版本无法完整恢复为沃凡缇可编辑结构";

// The state checked and bound to its deck for the session `requested_session_id`. `existing_file` is true
// when the state was read from the session's own file: a missing or unreadable deck then reads as
// "artifact_revision_conflict".
oxv::Result<OfficeArtifactState> normalize_artifact_state(OfficeArtifactState state,
                                                          std::string_view requested_session_id,
                                                          const SessionInfo& session, bool existing_file);

// The canonical path of a .pptx listed in the session's artifacts. "artifact output_path is not
// accessible: <cause>", "artifact output_path must be a canonical .pptx file", "artifact output_path is
// not registered in this session".
oxv::Result<std::filesystem::path> resolve_artifact_output_path(const SessionInfo& session,
                                                                std::string_view output_path);

// Trimmed text of 1 to 160 bytes of ASCII letters, digits, "_", ":" and "-"; none otherwise.
std::optional<std::string> stable_slide_id(const oxv::Json* value);

// What the front end may do on a canvas of this mode.
std::vector<std::string> canvas_capabilities_for_mode(std::string_view mode);

}  // namespace office_store
