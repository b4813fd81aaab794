// A workspace for driving agent tools in tests: a temporary home, a "ws" folder inside it and a tool
// context pointed at that folder. Tool test fixtures derive from it next to ::testing::Test.
#pragma once
#include <filesystem>
#include <string>

#include "agent/tool_context.h"
#include "support/recording_app.h"
#include "support/temp_home.h"

namespace oxv::testing {

class ToolWorkspace {
 public:
  ToolWorkspace();

  TempHome home;
  std::filesystem::path root;  // the home's folder with links resolved, as the tools see it
  std::filesystem::path ws;    // root / "ws", the context's workspace
  agent::tool::ToolContext context;
};

// The same with a recording application handle in the context, for tools that emit events, acting
// for the run `run_id`.
class RecordingToolWorkspace : public ToolWorkspace {
 public:
  explicit RecordingToolWorkspace(std::string run_id);

  RecordingApp app;
};

}  // namespace oxv::testing
