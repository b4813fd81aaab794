// The words a chart shows: what a chart part (DrawingML chart XML) writes that its frame draws, and how
// a data label draws a number in its number format. The rendered-text audit (deck_render/text_layout)
// is the caller: it reads each chart of a slide here and looks for these words among the lines the PDF
// draws in the chart's frame.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deck_render::chart_text {

using Box = std::array<double, 4>;  // x0, y0, x1, y1 in PDF points, origin top left

// What a chart part writes that its frame shows, compared with the words drawn in the frame's area:
// the chart's title, its category labels (strings, or numbers in the General format) where a category
// axis or a pie's legend shows them, the series names where a legend shows them, and the values of the
// data labels it shows, in their number format. Axis tick values are the host's own and never required.
struct ChartNumber {
  std::string value;   // as the number cache holds it
  std::string format;  // the number format the label shows it in
};
struct ChartText {
  Box area{};  // the frame, in points
  std::string shape_id, shape_name, part;
  std::optional<std::string> limit;  // why its words cannot be matched (a hidden or turned frame)
  std::vector<std::string> titles, categories, series_names;  // texts the frame must show
  std::vector<ChartNumber> labels;                             // data labels the frame must show
  std::vector<std::string> known;  // every text the chart holds: the frame may show these words
  // The host draws words of its own here (a generated title or series name, dates it formats): only
  // the words the chart writes are looked for, not the words it does not have.
  bool host_words = false;
};
// The words of a chart part; the frame's area, shape and part are the caller's to fill in.
ChartText read_chart_text(std::string_view chart_xml);

// --- Data label numbers ---

// A number as a data label shows it: its digits (leading zeros dropped) and how many of them follow the
// decimal sign, or none for a format this check does not follow (dates, fractions, exponents, scaling,
// conditions). The decimal and group signs are the host's locale's: either reads.
struct ShownNumber {
  std::string digits;
  int decimals = 0;
  std::string text;  // as written with a full stop for the decimal sign
};
// The cached value `cached` of a label in number format `format` ("General" and empty: as cached).
std::optional<ShownNumber> shown_number(const std::string& cached, std::string_view format);

// A word of digits and separators ("4,2", "1.200", "42%"), folded as the word comparison folds it.
bool is_number_word(const std::u32string& folded);

// Whether a drawn number word shows `n`: the same digits, the decimals after the last separator, or
// only thousands groups when `n` has no decimals.
bool number_shows(std::u32string word, const ShownNumber& n);

}  // namespace deck_render::chart_text
