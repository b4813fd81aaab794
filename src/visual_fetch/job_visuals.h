// The visual resolution of one office deck job, run by the office job dispatcher right before a
// "ppt_create" or "ppt_edit" job: one images generator for the job, every page or edit visual served
// from the generated-image cache or generated, and an `image_generation` record in the job with the
// counters, the request settings, what the remote answers said (with the account quota summary) and
// the cache collection's report. It never fails: every problem is written into a visual or the record.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace visual_fetch {

std::string page_visual_context(const oxv::Json& page);
bool page_has_chart_data(const oxv::Json& page);
bool page_has_table_rows(const oxv::Json& page);
// The job's image budget: `design_plan.image_budget` (at most 10), else by outline length, else 4.
std::uint64_t job_image_budget(const oxv::Json& job);
std::string job_art_direction(const oxv::Json& job);

// `job` is changed in place. `account_token`: the signed-in account's gateway token (may be empty);
// `credential_error`: why there is none, when the caller knows.
void resolve_job_visuals_with_auth_context(std::string_view action, oxv::Json& job,
                                           const std::optional<std::filesystem::path>& cache_override,
                                           std::string_view account_token,
                                           const std::optional<std::string>& credential_error);

}  // namespace visual_fetch
