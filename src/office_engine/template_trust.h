// Where a deck job may take a user template from. The template path comes from a model's tool call or
// from the front end, so it is accepted only for a file the user made available: one inside the
// session's workspace or reference roots or the template library (session form), or the exact file whose
// trusted handle the agent's tool context created (agent form). Both checks rewrite "template.path" to
// the canonical path, so everything downstream opens the file that was checked.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace office_engine {

struct TemplateTrust {
  enum class Kind { SessionRoots, AgentHandle };
  Kind kind = Kind::SessionRoots;
  // SessionRoots: canonical folders or files; none when the caller has no session.
  std::optional<std::vector<std::filesystem::path>> roots;
  // AgentHandle: the trusted template path of the tool context.
  std::optional<std::filesystem::path> handle;

  static TemplateTrust session_roots(std::optional<std::vector<std::filesystem::path>> roots) {
    return {Kind::SessionRoots, std::move(roots), std::nullopt};
  }
  static TemplateTrust agent_handle(std::optional<std::filesystem::path> handle) {
    return {Kind::AgentHandle, std::nullopt, std::move(handle)};
  }
};

// The extension is "pptx" or "potx", ASCII case ignored.
bool is_pptx_or_potx_path(const std::filesystem::path& path);

// The canonical "templates" folder of the office home, only when it lies inside the canonical home.
std::optional<std::filesystem::path> office_templates_dir();

oxv::Status verify_agent_template_handle(oxv::Json& params, const std::optional<std::filesystem::path>& handle);
oxv::Status resolve_session_template_path(oxv::Json& params,
                                          const std::optional<std::vector<std::filesystem::path>>& roots);

}  // namespace office_engine
