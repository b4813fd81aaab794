// The word comparison of the rendered-text audit: the text a deck wrote against the lines a PDF
// extraction read back from the page, word for word, so that text laid out in other lines is not a
// difference and right-to-left lines are read in the order a reader reads them. The rendered-text audit
// (deck_render/text_layout) is the caller: it picks the lines of each text box and compares them here.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deck_render::word_compare {

// Texts are compared as sequences of words: Latin words and numbers (lower-cased; "31.5", "1,200" and
// "18%" one word each), each Han, kana or Hangul character, each emoji, currency signs; other punctuation, symbols
// and white space dropped, typographic ligatures, quotes, dashes and full-width forms folded to plain
// ones. Words split or joined in other places (hyphenation across lines, spacing the extractor read as a
// gap) are the same words, and list numbers drawn at the start of a rendered line are not words of the
// text.
struct WordDifference {
  std::string written;   // the written words that differ ("" when the page shows extra words)
  std::string rendered;  // the rendered words in their place ("" when the page lacks them)
};
std::size_t compare_word_count(std::string_view text);
// None when the texts are too long to align.
std::optional<std::vector<WordDifference>> compare_words(std::string_view written,
                                                         const std::vector<std::string>& rendered_lines);
// The same where a rendered line may be read in more than one order (right-to-left text, below): each
// line is taken in the reading that matches the written words best, so lines read in another order than
// written are other words, and other words are never made to match.
std::optional<std::vector<WordDifference>> compare_words(std::string_view written,
                                                         const std::vector<std::vector<std::string>>& line_readings);

// A line as drawn, left to right, read back in reading order with the bidirectional algorithm: laid
// out in a left-to-right paragraph (first) and in a right-to-left one (second, only when that reads
// otherwise). The PDF does not say how the line was laid out, and one drawing can come from two texts:
// both drawn in a left-to-right paragraph, "سلام GCC 2027" reads back right in the first reading and
// "צמיחה 12% 2026" in the second.
std::vector<std::string> reading_orders(std::string_view visual);

// The written words against lines as drawn, left to right, each line holding right-to-left text read
// as the audit reads it: as the run of written words it shows when that run lays out as the line is
// drawn, else in the bidirectional algorithm's reading of the drawn order.
std::optional<std::vector<WordDifference>> compare_drawn_lines(std::string_view written,
                                                               const std::vector<std::string>& drawn_lines);

// --- The pieces the audit's own checks are built from ---

// A word as the comparison sees it.
struct Word {
  std::u32string text;      // as compared (reader_key of `folded`)
  std::u32string shown;     // as written or drawn
  bool line_start = false;  // the first word of a rendered line
  std::u32string folded;    // the characters `text` is made of
};

// The words of `text` appended to `out`; the first of them marked as a line's first word.
void append_words(std::string_view text, std::vector<Word>& out);
std::vector<Word> words_of_lines(const std::vector<std::string>& lines);

// Folded characters as compared: a word's marks (vowel signs, tone marks, harakat, niqqud) as a set
// beside its letters in order, Thai and Lao SARA AM as its two parts.
std::u32string reader_key(const std::u32string& folded);

// Differences between two word sequences; none when they are too long to align.
std::optional<std::vector<WordDifference>> diff_words(const std::vector<Word>& written, const std::vector<Word>& rendered);

// Words [begin, end) as one string, as shown: a space between two words unless both are Han (or kana,
// Hangul) characters.
std::string join_words(const std::vector<Word>& words, std::size_t begin, std::size_t end);

// What an automatic list may draw before a paragraph: "1", "a", "iv".
bool is_list_marker(const std::u32string& word);

bool is_digit(char32_t c);         // an ASCII digit (digits of other scripts are folded to these)
bool is_currency(char32_t c);      // a currency sign, a word of its own
bool is_right_to_left(char32_t c); // a Hebrew, Arabic or other right-to-left letter
bool is_emoji(char32_t c);         // an emoji, a word of its own

std::string utf8_of(const std::u32string& text);

// Each rendered line as drawn when it holds right-to-left text, none for other lines.
using DrawnLines = std::vector<std::optional<std::string>>;

// A comparison of the written words with the rendered lines, each line in the reading taken.
struct Comparison {
  std::vector<WordDifference> differences;
  std::vector<std::string> lines;
  std::size_t cost = 0;  // the words that differ, on both sides
};

// The written words against lines that each have one or more readings, each line in the reading that
// matches best; a line `drawn` gives is first read as the run of written words it shows, when some run
// lays out as it is drawn. None when the texts are too long to align.
std::optional<Comparison> compare_readings(const std::vector<Word>& written, std::vector<std::vector<std::string>> readings,
                                           const DrawnLines* drawn = nullptr);

}  // namespace deck_render::word_compare
