// What office_job does with a deck the engine reports as written: the success test of a job result, the
// output verification (re-hash the file, compare the hashes the engine claims), the commit of a deck-patch
// state transaction only when the engine attests every operation, the commit of the session's deck
// editing state, and the bounded, redacted "agent://ppt_ready" notification. The session's deck state
// sits behind DeckStateStore so that its owner can wire the persisted state in one place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.h"
#include "agent/tools/office/office_rules.h"
#include "common/json.h"
#include "common/result.h"
#include "office_store/artifact_state.h"

namespace agent::tools::office {

// `ok` decides when it is a boolean; otherwise `status` "done", "success", "created" or "edited".
bool job_succeeded(const oxv::Json& result);
// Compact JSON of at most `limit` bytes.
bool event_fits(const oxv::Json& value, std::size_t limit);
// A copy with sensitive keys' values replaced by "[redacted]"; none when a depth, size or budget limit is
// hit. `budget` is shared by every copy of one notification and shrinks as they are made.
std::optional<oxv::Json> redacted_bounded_copy(const oxv::Json& value, std::size_t depth, std::size_t& budget);
bool is_sensitive_key(std::string_view key);

inline constexpr std::size_t kReadyEventLimit = 2097152;

// The session's deck editing state as office_job reads and writes it.
class DeckStateStore {
 public:
  struct ConflictStatus {
    std::string kind;  // "conflict" when the active deck was changed outside the application
    std::string path;
    std::string expected_revision;  // the deck's SHA-256 the state records
    std::string actual_revision;    // the SHA-256 of the file now; "" when it cannot be read
  };
  virtual ~DeckStateStore() = default;
  // none: the session has no deck yet.
  virtual oxv::Result<std::optional<office_store::OfficeArtifactState>> load(std::string_view session_id) const;
  virtual oxv::Result<ConflictStatus> conflict_status(std::string_view session_id) const;
  // Re-binds the state to the deck as it is on disk now (the file itself is left as it is); the default
  // keeps no state and so refuses with "artifact_revision_conflict".
  virtual oxv::Result<office_store::OfficeArtifactState> reload_external(std::string_view session_id,
                                                                        std::string_view expected_revision,
                                                                        std::string_view actual_revision) const;
  virtual oxv::Status register_paths(std::string_view session_id, const std::vector<std::string>& paths) const;
  // The new state revision; none while no persisted state is kept for decks.
  virtual oxv::Result<std::optional<uint64_t>> save_with_expected(std::string_view session_id,
                                                                  const office_store::OfficeArtifactState& state,
                                                                  uint64_t expected_revision) const;
};
// The registered store, else the default above (no state found, paths registered with the session's
// artifacts, no state saved). Never null.
std::shared_ptr<const DeckStateStore> deck_state_store();
std::shared_ptr<const DeckStateStore> register_deck_state_store(std::shared_ptr<const DeckStateStore> store);

// Records a successful deck-producing result as the session's deck; "agent_artifact_state_commit_failed: …".
agent_records::tool::ToolResult<void> commit_office_artifact_state(const tool::ToolContext& context, std::string_view action,
                                                    const std::optional<office_store::OfficeArtifactState>& prior,
                                                    oxv::Json& result);
// Sends "agent://ppt_ready" when every condition holds; never fails.
void notify_ppt_ready(const tool::ToolContext& context, std::string_view action, const oxv::Json& result);
// The payload notify_ppt_ready would stamp and send, or none. Params that do not fit the event are
// replaced by omitted_params_marker.

std::optional<oxv::Json> ppt_ready_payload(std::string_view tool_call_id, std::string_view action,
                                           const oxv::Json& result);
// {"omitted": true, "sha256", "bytes" (of the params' pretty form), "command": "office_artifact_state_get"}.
oxv::Json omitted_params_marker(const oxv::Json& params);
// Whether a ready payload carries the marker instead of its params.
bool params_omitted(const oxv::Json& payload);

// Re-hashes the reported output of a successful "ppt_create" / "ppt_edit" result and records the facts.
agent_records::tool::ToolResult<void> verify_job_output(std::string_view action, oxv::Json& result,
                                         const std::optional<DeckFileFacts>& prepared_target);
// Commits a deck-patch transaction into the result once the engine attested every expected operation.
agent_records::tool::ToolResult<void> commit_state_transaction(const oxv::Json& transaction, oxv::Json& result);

}  // namespace agent::tools::office
