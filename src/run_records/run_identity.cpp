#include "agent/run/run_identity.h"

namespace agent::run {

oxv::Json RunIdentity::stamp(oxv::Json payload) const {
  if (!payload.is_object()) return payload;
  payload["run_id"] = run_id;
  const std::pair<const char*, const std::optional<std::string>*> parts[] = {
      {"session_id", &session_id},   {"project_id", &project_id},   {"principal_id", &principal_id},
      {"principal_type", &principal_type}, {"root_run_id", &root_run_id}, {"parent_run_id", &parent_run_id},
  };
  for (const auto& [key, value] : parts) {
    if (value->has_value()) payload[key] = **value;
  }
  if (delegation_depth) payload["delegation_depth"] = *delegation_depth;
  return payload;
}

}  // namespace agent::run
