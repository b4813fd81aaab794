// The language and writing direction of a text a new deck writes, judged by its strong characters, so that
// an office program spell-checks each run in its own language and lays a right-to-left paragraph out from
// the right. The shape, table and page writers call it for every run and paragraph they write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pptx_gen {

struct RunLanguage {
  std::string_view lang;     // BCP 47 tag for `lang` of a:rPr
  bool right_to_left;        // the run's script is written right to left
  std::string_view cs_face;  // complex-script face for a:cs; empty when the script needs none
};

// The language of the script that dominates the run's strong characters (digits, punctuation, spaces,
// symbols and emoji are neutral); a run without any letter is taken as Chinese, as the decks were before.
RunLanguage text_language(std::string_view text);

// The run's complex-script face element, <a:cs typeface="…"/> (it follows a:ea in a:rPr), or nothing.
std::string cs_face_xml(const RunLanguage& language);

// Whether a paragraph is right to left: its first strong character is.
bool paragraph_is_rtl(std::string_view text);

// Whether a table is right to left, judged from its cells as a whole: more cells start with a
// right-to-left strong character than with a left-to-right one (cells of numbers only count for
// neither, so a table of figures stays left to right).
bool table_is_rtl(const std::vector<std::vector<std::string>>& rows);

// The a:pPr alignment value of a paragraph: a right-to-left paragraph starts at the right, so its
// left alignment becomes right; centred and right alignment stay.
std::string_view paragraph_align(std::string_view algn, bool right_to_left);

}  // namespace pptx_gen
