#include "pptx_gen/chart/values.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace pptx_gen::chart {

std::string decimal_text(double value) {
  if (!std::isfinite(value)) return "0";
  // The fixed format's shortest round trip: at most 309 integer digits or 1074 + 17 fraction digits.
  char buffer[1200];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::optional<double> parse_number(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // An out-of-range text is still a number: it reads as the infinity or zero it rounds to.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    const bool negative = text.front() == '-';
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    return tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<double> number_or_numeric_text(const oxv::Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_number(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string json_number_text(const oxv::Json& number) { return oxv::json::compact(number); }

bool has_cjk(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    i += len;
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0x20000 && c <= 0x2EBEF))
      return true;
  }
  return false;
}

}  // namespace pptx_gen::chart
