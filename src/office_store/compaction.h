// The compaction record of a session: the model-made summary of the older part of its transcript and
// how many model-visible messages it covers, so the summary is not made again on every run. The run
// engine's history builder reads and writes it; transcript truncation removes one that covers too much.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.h"
#include "common/result.h"

namespace office_store {

inline constexpr size_t kCompactionMaxChars = 1800;

struct CompactionRecord {
  std::string text;
  uint64_t covered_total = 0;
  uint64_t updated = 0;

  bool operator==(const CompactionRecord&) const = default;
};
const oxv::Record<CompactionRecord>& record_fields(oxv::Of<CompactionRecord>);

// None for a missing, unreadable or undecodable record, and for one whose text is blank.
std::optional<CompactionRecord> office_compaction_get(std::string_view session_id);
// Replaces the record with the trimmed summary (first 1800 characters) and the covered count.
oxv::Status office_compaction_put(std::string_view session_id, std::string_view text, uint64_t covered_total);

}  // namespace office_store
