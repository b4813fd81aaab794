// One file a conversation turn changed, as the turn snapshots list it and as the turn's metadata and a
// staged revert keep it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/record.h"

namespace office_store {

struct TurnFileChangeSummary {
  std::string path;                     // relative, "/" separated; the start path of a deleted file
  std::string status;                   // "added", "modified", "deleted" or "renamed"
  std::optional<std::string> old_path;  // for "renamed" only
  uint32_t added = 0;
  uint32_t deleted = 0;
  bool is_binary = false;

  bool operator==(const TurnFileChangeSummary&) const = default;
};
// Keys "path", "status", "old_path" (left out when none), "added", "deleted", "is_binary".
const oxv::Record<TurnFileChangeSummary>& record_fields(oxv::Of<TurnFileChangeSummary>);

}  // namespace office_store
