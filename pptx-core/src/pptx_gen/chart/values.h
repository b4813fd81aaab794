// Small conversions the chart readers and writers share: numbers written as the shortest decimal text
// without an exponent (what the chart XML, the workbook and the labels carry), numbers read back from
// text, JSON numbers given as numbers or numeric texts, and the CJK test that picks Chinese defaults.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace pptx_gen::chart {

// The shortest text that reads back to the same double, never in exponent form ("2", "2.5", "-0.001",
// 1e300 as a 1 and 300 zeros). Non-finite values have no such text; callers skip them ("0" is written).
std::string decimal_text(double value);

// The whole text as a number (an optional sign, digits, point, exponent; also inf and nan). No white space.
std::optional<double> parse_number(std::string_view text);

// A JSON number, or a string holding a number.
std::optional<double> number_or_numeric_text(const oxv::Json& value);

// The member `key` of an object; null when it is absent or `value` is no object.
const oxv::Json* json_member(const oxv::Json& value, std::string_view key);

// A JSON number as JSON writes it (integers without a point).
std::string json_number_text(const oxv::Json& number);

// Whether the text holds a CJK ideograph (the unified blocks, extension A and the compatibility block).
bool has_cjk(std::string_view text);

}  // namespace pptx_gen::chart
