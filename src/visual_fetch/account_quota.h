// The account quota summary of a deck job: from the attempt records the images generator kept, the
// latest quota observation is read whatever shape the provider gave it (remaining, used and total
// amounts, units, resets, exhaustion texts), checked for agreement, and classified as "available",
// "low" or "exhausted"; otherwise the summary says why it cannot tell. Nothing here talks to the network.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace visual_fetch {

struct QuotaCandidate {
  oxv::Json value;  // a finite, non-negative JSON number as the provider sent it
  std::optional<std::string> unit;
};

struct QuotaFieldCandidates {
  std::vector<QuotaCandidate> remaining;
  std::vector<QuotaCandidate> limit;
  std::vector<QuotaCandidate> used;
  std::vector<std::string> unit_texts;
  std::vector<oxv::Json> resets;
  bool field_seen = false;
  bool account_scope = false;
  bool invalid_field = false;
  bool exhaustion_marker = false;
};

std::vector<std::string> quota_key_tokens(std::string_view key_path);
bool mentions_account_exhaustion(std::string_view text);
void collect_quota_fields(const oxv::Json& value, const std::string& prefix, QuotaFieldCandidates& candidates);

struct AgreedQuotaValue {
  bool conflict = false;
  std::optional<oxv::Json> value;
};
AgreedQuotaValue agree_quota_value(const std::vector<QuotaCandidate>& candidates);

// The last record that has `key` (for "http_status" its value must also be an unsigned integer).
const oxv::Json* last_diagnostic_with(const std::vector<oxv::Json>& records, std::string_view key);

oxv::Json summarize_account_quota(const std::vector<oxv::Json>& records, std::uint64_t low_threshold_percent,
                                  const std::optional<std::string>& observation_reason);

}  // namespace visual_fetch
