// The few services of other subsystems that the office store calls (the run registry, the turn
// snapshots, the module store, the model catalog, the message store, the process task registry). Each owner registers its function
// at start-up; until it does, the store behaves as a process without that subsystem: no run or process
// task is active, no snapshot or module metadata exists to remove or write, and the catalog names no
// default model.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace office_store {

struct StoreServices {
  // Whether an active run belongs to the project (project id trimmed).
  std::function<bool(std::string_view project_id)> is_project_running_anywhere;
  // Removes the turn snapshots kept for a workspace; the bytes freed.
  std::function<uint64_t(const std::filesystem::path& office_root, const std::filesystem::path& workspace)>
      purge_workspace_snapshots_in_root;
  // Removes the module store's data of a project; the store is rooted at the application home.
  std::function<oxv::Status(const std::filesystem::path& app_home, std::string_view project_id)>
      project_remove_metadata;
  // The model catalog's current default model id.
  std::function<std::optional<std::string>()> runtime_default_model_id;
  // Appends the tool message that shows an artifact entry in the session's conversation (the message
  // store's append with role "tool", empty content, display = entry, to_model false, to_view true).
  std::function<oxv::Status(std::string_view session_id, const oxv::Json& display)> append_artifact_message;
  // Drops the session's workspace-backup journal entries recorded at or after a message sequence
  // number; called when a staged revert is committed, its result ignored.
  std::function<oxv::Status(std::string_view session_id, uint32_t seq)> prune_session_journal_at_or_after;

  // Whether an active run belongs to the office session (session id trimmed).
  std::function<bool(std::string_view session_id)> is_session_running_anywhere;
  // Whether a supervised process task owned by the session is still active (session id trimmed).
  std::function<bool(std::string_view session_id)> has_active_process_task_for_session;
  // Reads the project's agent policy from the module store at the application home, which writes the
  // default policy and lock when the project has none yet.
  std::function<oxv::Status(const std::filesystem::path& app_home, std::string_view project_id)> project_policy_get;
};

// Replaces the registered services (start-up; tests).
void set_store_services(StoreServices services);
// A copy of the registered services.
StoreServices store_services();

}  // namespace office_store
