// The per-project collaboration log: an append-only list of events (conversations, tasks, branches,
// reviews, patches, comments, agent runs), one pretty-printed JSON file per event under
// "collaboration/<project id>" of the application home, named by its 20-digit sequence number. The
// front end appends and pages through it with the collaboration commands; the agent-run code records
// the start, delegation and end of every run of a project. CollaborationStore is a handle: copies share
// one lock and one table of sequence numbers, so appends to one project never share a sequence.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/lock.h"
#include "common/record.h"
#include "common/result.h"

namespace agent_records::run {
struct RunState;
}

namespace collaboration {

inline constexpr std::size_t kMaxEventBytes = 524288;
inline constexpr std::size_t kMaxExtensionBytes = 131072;
inline constexpr uint64_t kDefaultPageLimit = 100;
inline constexpr uint64_t kMaxPageLimit = 500;

enum class PrincipalType { kUser, kDevice, kCoordinator, kAgent };
const oxv::EnumWords<PrincipalType>& enum_words(oxv::Of<PrincipalType>);

struct CollaborationPrincipal {
  std::string principal_id;
  PrincipalType principal_type = PrincipalType::kUser;
};
const oxv::Record<CollaborationPrincipal>& record_fields(oxv::Of<CollaborationPrincipal>);

struct CollaborationExtension {
  std::string schema_version;
  oxv::Json data;
};
const oxv::Record<CollaborationExtension>& record_fields(oxv::Of<CollaborationExtension>);

// What an appender gives; also read from an array of the seven values in order.
struct CollaborationEventInput {
  std::string project_id;
  std::string branch_id;
  std::optional<std::string> parent_event_id;
  CollaborationPrincipal principal;
  std::string event_type;
  oxv::Json payload;  // null when absent, which the store refuses
  std::map<std::string, CollaborationExtension> extensions;
};
const oxv::Record<CollaborationEventInput>& record_fields(oxv::Of<CollaborationEventInput>);

struct CollaborationEvent {
  std::string schema_version;
  std::string event_id;
  std::string project_id;
  std::string branch_id;
  std::optional<std::string> parent_event_id;  // written as null when none
  uint64_t sequence = 0;
  uint64_t occurred_at = 0;
  CollaborationPrincipal principal;
  std::string event_type;
  oxv::Json payload;
  std::map<std::string, CollaborationExtension> extensions;  // names sorted

  oxv::Json to_json_value() const;
};
const oxv::Record<CollaborationEvent>& record_fields(oxv::Of<CollaborationEvent>);

struct CollaborationEventPage {
  std::string schema_version;
  std::string project_id;
  uint64_t after_sequence = 0;
  uint64_t last_sequence = 0;
  bool has_more = false;
  std::vector<CollaborationEvent> events;

  oxv::Json to_json_value() const;
};

// Who appends: the front end may not write the host's "agent_run." events.
enum class EventOrigin { kFrontEnd, kHost };

enum class AgentRunEventKind { kStarted, kFinished, kCancelled };

class CollaborationStore {
 public:
  // The log at the application home (OXVANTIS_HOME, else ".oxvantis" in the home folder). Touches
  // nothing on disk.
  CollaborationStore();
  // The log below `app_home`, with a lock of its own.
  explicit CollaborationStore(std::filesystem::path app_home);

  // "collaboration" in the application home.
  std::filesystem::path root() const;

  // Checks the input in a fixed order (type, payload, extensions, origin, project, branch, principal,
  // parent, size), then stores it with the project's next sequence number. A refusal writes nothing and
  // uses no sequence number.
  oxv::Result<CollaborationEvent> append(const CollaborationEventInput& input, EventOrigin origin) const;
  // At most `limit` events (100 when none, clamped to 1..500) after `after_sequence`, in sequence order;
  // only the files of the events returned are read.
  oxv::Result<CollaborationEventPage> list(std::string_view project_id, uint64_t after_sequence,
                                           std::optional<uint64_t> limit) const;

  // The host's record of a run's start, end or cancellation in its project, principal "agent:<agent
  // id>"; its event id, or none (and nothing written) for a run without a project.
  oxv::Result<std::optional<std::string>> append_agent_run_event(const agent_records::run::RunState& state,
                                                                 AgentRunEventKind kind) const;
  oxv::Result<std::optional<std::string>> append_agent_run_event_with_parent(
      const agent_records::run::RunState& state, AgentRunEventKind kind, const std::string& parent_event_id) const;
  // "agent_run.delegated" of a child run, caused by its parent's agent.
  oxv::Result<std::optional<std::string>> append_agent_run_delegated(const agent_records::run::RunState& child,
                                                                     const agent_records::run::RunState& parent) const;

 private:
  struct State;
  std::filesystem::path app_home_;
  std::shared_ptr<oxv::Mutex<State>> state_;
};

// "agent_run.started", "agent_run.finished", "agent_run.cancelled".
std::string_view agent_run_event_type(AgentRunEventKind kind);

}  // namespace collaboration
