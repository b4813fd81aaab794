// The cheap checks a deck request passes before any image is generated or page rendered: page-count
// bounds, the strict page count the user asked for, chart provenance, chart variety of data reports and
// table page capacity. A failing check is no error: it is the early-stop result the model reads
// ({"ok":false,"error":{"code","message",...},"render_attempted":false,"image_generation_attempted":false}).
// Every check passes at once for an action other than "ppt_create".
#pragma once
#include <optional>
#include <string_view>

#include "common/json.h"

namespace agent::tools::office {

using EarlyStop = std::optional<oxv::Json>;

bool table_pagination_allowed(const oxv::Json& request);
EarlyStop check_page_count_bounds(std::string_view action, const oxv::Json& request);
EarlyStop check_strict_page_count(std::string_view action, const oxv::Json& request, bool strict, uint64_t expected);
EarlyStop check_chart_provenance(std::string_view action, const oxv::Json& request);
EarlyStop check_data_report_chart_variety(std::string_view action, const oxv::Json& request);
EarlyStop check_table_page_capacity(std::string_view action, const oxv::Json& request, bool strict, uint64_t expected);

// The early-stop result around an error object that already holds "code" and "message".
oxv::Json early_stop(oxv::Json error);

}  // namespace agent::tools::office
