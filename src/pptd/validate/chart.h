// Chart elements of a page: the data table, series and their channels, axes, legend, titles, labels and
// series styles, with the value and style rules charts share. Findings use the chart codes
// ("InvalidValueError", ...) beside the value rules' own.
#pragma once
#include <optional>
#include <string_view>

#include "pptd/validate/values.h"

namespace pptd::validate::chart {

void validate_chart(const ValidationContext& cx, const YamlValue& element, std::string_view path);

void validate_text_style(const ValidationContext& cx, const YamlValue* value, std::string_view path);
void validate_title(const ValidationContext& cx, const YamlValue* value, std::string_view path);
void validate_data_labels(const ValidationContext& cx, const YamlValue* value, std::string_view path,
                          std::optional<std::string_view> series_type);
void validate_series_style(const ValidationContext& cx, const YamlValue* value, std::string_view path,
                           std::string_view series_type);

// "12.5" (blanks around it allowed), "1e3": a number or a string that reads as a finite number.
std::optional<double> numeric_cell(const YamlValue& value);
// The shortest decimal text that reads back to `value`, without exponent.
std::string plain_number(double value);

}  // namespace pptd::validate::chart
