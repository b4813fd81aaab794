#include "main/codex_history_commands.h"

#include <string>
#include <vector>

#include "profiles/codex_history.h"

namespace main_app {

namespace {

// The reply of a history operation: its record's JSON, or its error text unchanged.
template <class T>
oxv::Result<oxv::Json> chc_reply(const oxv::Result<T>& result) {
  if (!result) return oxv::fail(result.error());
  if constexpr (requires { json_list(*result); }) {
    return json_list(*result);
  } else {
    return result->to_json_value();
  }
}

}  // namespace

void add_codex_history_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["codex_conversations"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return run_blocking([]() -> oxv::Result<oxv::Json> {
      return codex_history::codex_conversation_catalog().to_json_value();
    });
  };
  bodies["codex_conversation_messages"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(std::string source_path, arg<std::string>(call, "sourcePath"));
    return run_blocking([source_path = std::move(source_path)]() -> oxv::Result<oxv::Json> {
      return chc_reply(codex_history::codex_conversation_messages(source_path));
    });
  };
  bodies["codex_resume_info"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(std::string source_path, arg<std::string>(call, "sourcePath"));
    OXV_TRY(std::string session_id, arg<std::string>(call, "sessionId"));
    return run_blocking([source_path = std::move(source_path), session_id = std::move(session_id)]() {
      return chc_reply(codex_history::codex_resume_info(source_path, session_id));
    });
  };
  bodies["codex_sync_conversations"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(std::string target, arg<std::string>(call, "targetHomeId"));
    return run_blocking([target = std::move(target)]() {
      return chc_reply(codex_history::sync_codex_conversations(target));
    });
  };
  bodies["codex_backup_conversations"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return run_blocking([]() { return chc_reply(codex_history::create_codex_conversation_backup()); });
  };
  bodies["codex_conversation_backups"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return run_blocking([]() -> oxv::Result<oxv::Json> {
      return json_list(codex_history::list_codex_conversation_backups());
    });
  };
  bodies["codex_restore_conversations"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(std::string backup_id, arg<std::string>(call, "backupId"));
    OXV_TRY(std::string target, arg<std::string>(call, "targetHomeId"));
    return run_blocking([backup_id = std::move(backup_id), target = std::move(target)]() {
      return chc_reply(codex_history::restore_codex_conversation_backup(backup_id, target));
    });
  };
}

}  // namespace main_app
