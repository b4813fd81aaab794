/*
 * Prepares the folders and context that a tool test starts from.
 */
#include "support/tool_workspace.h"

#include "common/fs.h"

namespace oxv::testing {

// Relies on declaration order: `home`, then `root`, then `ws`.
ToolWorkspace::ToolWorkspace() : root(oxv::fs::canonical(home.root()).value()), ws(root / "ws") {
  std::filesystem::create_directories(ws);
  context.workspace = ws;
}

RecordingToolWorkspace::RecordingToolWorkspace(std::string run_id) {
  context.app = &app;
  context.identity.run_id = std::move(run_id);
}

}  // namespace oxv::testing
