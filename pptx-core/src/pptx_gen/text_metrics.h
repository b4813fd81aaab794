// Text widths and line breaking without font files: every character has a built-in width estimate, and
// lines are broken by CJK typesetting rules. Slide text blocks, outline pagination, template text fitting
// and page IR rendering size their boxes and detect overflow with it. Pure functions, any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pptx_gen {

// Only selects the cap on line length for text that holds East Asian characters.
enum class TextRole : uint8_t { Title = 0, Subtitle = 1, Body = 2, Caption = 3 };

struct TextLayoutStyle {
  std::string latin_typeface;       // carried for callers; estimates do not depend on it
  std::string east_asian_typeface;  // likewise
  double size_pt = 12.0;            // callers pass at least 1
  double line_spacing = 1.2;        // line pitch as a multiple of the size
  TextRole role = TextRole::Body;
  bool bold = false;
};

struct LayoutLine {
  std::string text;       // white space trimmed at both ends
  double width_pt = 0.0;  // sum of the estimates of exactly the characters of `text`
  bool hanging = false;   // closed by punctuation protruding past the width
};

struct TextLayout {
  std::vector<LayoutLine> lines;  // never empty
  double line_height_pt = 0.0;
  double max_width_pt = 0.0;  // the effective width the lines were broken against
};

// Breaks each line-feed separated paragraph into lines no wider than the box less its insets (with the
// exceptions of hanging punctuation and unbreakable words). Invalid UTF-8 is read as U+FFFD.
TextLayout layout_text(std::string_view text, const TextLayoutStyle& style, double box_width_pt,
                       double inset_pt);

// The widest line-feed separated piece, every character counted, nothing trimmed.
double measure_unwrapped_width(std::string_view text, const TextLayoutStyle& style);

bool contains_east_asian(std::string_view text);

double estimate_char_width(char32_t c, bool bold, double size_pt);

// Character classes of the breaking rules.
bool is_east_asian_char(char32_t c);
bool is_opening_punct(char32_t c);  // may not end a line
bool is_closing_punct(char32_t c);  // may not begin a line
bool can_break_between(char32_t previous, char32_t next);

}  // namespace pptx_gen
