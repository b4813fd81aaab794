// What a deck action's outline carries as evidence: how many pages hold a chart that will really be
// drawn and how many hold a table with rows. The office chat worker records these counts for every
// reply it stores; the refined-action checks count the same way.
#pragma once
#include <cstddef>
#include <optional>
#include <utility>

#include "common/json.h"

namespace ppt_repair {

// The page's "table" has a "rows" array with at least one non-empty array among its items.
bool has_table_rows(const oxv::Json& page);

// (chart pages, table pages) over params.outline; (0, 0) without an action or an outline. A chart in
// the encoded form (data.cols) counts only when it parses and will be drawn exactly as given; any
// other chart needs categories and a series whose values (numbers or null) match them one for one.
std::pair<std::size_t, std::size_t> ppt_evidence_counts(const std::optional<oxv::Json>& action);

}  // namespace ppt_repair
