// What a transcript says about a session's decks: the files its messages registered, the latest deck
// revision and the canvas that carried it, and the deck state that belongs to such a revision. The
// revert staging and the session fork rebuild a session's deck state at a transcript point from these.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "office_store/artifact_state.h"
#include "office_store/message.h"

namespace office_store {

struct ArtifactView {
  std::vector<std::string> paths;          // trimmed, each once, in transcript order
  std::optional<std::string> revision;     // the last valid revision in transcript order
  std::optional<oxv::Json> canvas;         // the canvas of the last artifact message that set a revision
};

// From the "artifact" and "agent_result" displays of the messages, in order.
ArtifactView artifact_view_of_messages(const std::vector<StoredMessage>& messages);

// The deck state of `revision`: the state copy saved with its snapshot, else the current state when it
// is at that revision, else a fresh state built from the canvas; none when nothing fits.
std::optional<OfficeArtifactState> artifact_state_at_revision(std::string_view session_id, std::string_view revision,
                                                              const std::optional<oxv::Json>& canvas);

// The deck state record of the session when it reads; none otherwise.
std::optional<OfficeArtifactState> read_artifact_state_file(const std::filesystem::path& path);

}  // namespace office_store
