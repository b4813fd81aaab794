#include "main/quillmark_commands.h"

#include "agent/quillmark_bridge/install.h"
#include "agent/quillmark_bridge/location.h"

namespace main_app {

namespace qb = agent::quillmark_bridge;

void add_quillmark_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["quillmark_status"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return qb::inspect_status().to_json_value();
  };
  // Neither result of the two installs is part of the reply: the status is read afresh after them.
  bodies["quillmark_ensure_runtime"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return run_blocking([]() -> oxv::Result<oxv::Json> {
      OXV_TRY_VOID(qb::ensure_headless_pack());
      OXV_TRY_VOID(qb::ensure_headless_node());
      return qb::inspect_status().to_json_value();
    });
  };
}

}  // namespace main_app
