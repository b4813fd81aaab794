// Who a run is: its own id, its session and project, the principal it acts for and its place in a
// delegation tree. The run engine stamps it into every event of the run; tool contexts carry it unchanged
// to the approval broker.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace agent::run {

struct RunIdentity {
  std::string run_id;
  std::string session_id;
  std::optional<std::string> project_id;
  std::string principal;
  std::string root_run_id;
  std::optional<std::string> parent_run_id;
  uint32_t delegation_depth = 0;

  bool operator==(const RunIdentity&) const = default;
};

}  // namespace agent::run
