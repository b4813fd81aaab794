// Checks a deck request against the design contract the user set: every body page states a claim, claims
// and data name their sources, data declared verbatim matches its source values, no synthetic data, no
// long runs of one page type, no card walls. It checks structure and declarations only, never whether a
// claim or a source is true, and its report says so. Findings are errors only under an explicit user
// contract whose rule switch is on. Deck generation, the office tools, preflight and the edit runner
// call it.
#pragma once
#include <optional>
#include <set>
#include <string>

#include "common/json.h"

namespace pptx_gen::design_contract {

// The "oxvantis.design_contract.v1" report; never fails, malformed members count as absent.
oxv::Json validate(const oxv::Json& request);

std::optional<std::string> trimmed_str(const oxv::Json* value);
bool flag_set(const oxv::Json& object, std::string_view key);
std::set<std::string> ref_set(const oxv::Json* list);
void push_issue(oxv::Json& issues, std::string_view code, bool error, std::size_t page, std::string field,
                std::string_view message);
// The path down to the first differing item of two equally long arrays, else the path itself.
std::string first_difference_path(const oxv::Json& declared, const oxv::Json& source, std::string path);

}  // namespace pptx_gen::design_contract
