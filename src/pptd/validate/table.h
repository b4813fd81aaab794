// Table elements of a page: ratio lists of columns and rows, rows of cells placed on a merge grid, cell
// text and styles, and table styles (inline, or declared in the main file's theme).
#pragma once
#include <string_view>
#include <utility>

#include "pptd/validate/values.h"

namespace pptd::validate::table {

// The table checks of one table element at `path`.
void check_table(const ValidationContext& cx, const YamlValue& element, std::string_view path);

void check_table_style(const ValidationContext& cx, const YamlValue* value, std::string_view path);
// (passed, item count)
std::pair<bool, size_t> check_ratios(const ValidationContext& cx, const YamlValue* value, std::string_view path);
// (passed, span; 1 when absent)
std::pair<bool, uint64_t> check_span(const ValidationContext& cx, const YamlValue* value, std::string_view path);

}  // namespace pptd::validate::table
