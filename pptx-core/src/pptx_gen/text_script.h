// The language and writing direction of a text a new deck writes, judged by its strong characters, so that
// an office program spell-checks each run in its own language, draws it with a face that has its letters
// and lays a right-to-left paragraph out from the right. The shape, table, chart, notes and page writers
// call it for every run and paragraph they write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pptx_gen {

struct RunLanguage {
  std::string_view lang;     // BCP 47 tag for `lang` of a:rPr
  bool right_to_left;        // the run's script is written right to left
  std::string_view cs_face;  // complex-script face for a:cs; empty when the script needs none
  bool face_lacks_digits = false;  // the complex-script face has no European digits of its own
};

// The language of the script that dominates the run's strong characters (digits, punctuation, spaces,
// symbols and emoji are neutral); a run without any letter is taken as Chinese, as the decks were before.
RunLanguage text_language(std::string_view text);
// The same, with `fallback` for a text without any letter (a number in a table of another language).
RunLanguage text_language(std::string_view text, const RunLanguage& fallback);

// The run's complex-script face element, <a:cs typeface="…"/> (it follows a:ea in a:rPr), or nothing.
std::string cs_face_xml(const RunLanguage& language);

// One run of a text as it is written: a stretch of one script with the digits, signs and spaces it
// holds, or an emoji sequence.
struct ScriptRun {
  enum class Faces {
    Text,     // the writer's Latin and East Asian faces, and the script's complex-script face
    Digits,   // European digits in a script whose complex-script face lacks them: drawn in the Latin face
    Emoji,    // an emoji sequence: the emoji face on every channel
  };
  std::string_view text;
  RunLanguage language;
  Faces faces = Faces::Text;
};

// The runs a text is written as, in order, covering the whole text: split where its script changes, so
// that each run carries its own language. Marks stay with their letter; spaces and signs go with the
// run they stand in; digits between two scripts, and a text with no letter at all, take `context` (the
// language of the paragraph or table they stand in). An empty text is one empty run.
std::vector<ScriptRun> script_runs(std::string_view text, const RunLanguage& context);

// The face elements of a run's a:rPr: <a:latin/> and <a:ea/> with the writer's faces (already escaped)
// and the complex-script face where the run's script has one.
std::string run_faces_xml(const ScriptRun& run, std::string_view latin_escaped, std::string_view ea_escaped);

// Whether a paragraph is right to left: its first strong character is.
bool paragraph_is_rtl(std::string_view text);

// For the lines a writer would join with line breaks in one paragraph, whether each line must open a
// paragraph of its own to be drawn as written. An office program resolves the directions of a paragraph's
// characters over all its lines at once, so in a right-to-left paragraph a line that opens with a bullet
// or digits after a line ending in a Latin word takes that word's direction: its digits are drawn at the
// line's start and its bullet after them, mid-line. A line opens a paragraph where joining it to the
// lines before would draw any of their characters in another direction than each line alone; lines
// drawn alike stay joined. Left-to-right paragraphs stay whole. The first line always opens one.
std::vector<bool> lines_opening_paragraphs(const std::vector<std::string_view>& lines, bool right_to_left);

// Whether a table is right to left, judged from its cells as a whole: more cells start with a
// right-to-left strong character than with a left-to-right one (cells of numbers only count for
// neither, so a table of figures stays left to right).
bool table_is_rtl(const std::vector<std::vector<std::string>>& rows);

// The language of a table's cells as a whole, which a cell without letters of its own takes.
RunLanguage table_language_of(const std::vector<std::vector<std::string>>& rows);

// The a:pPr alignment value of a paragraph: a right-to-left paragraph starts at the right, so its
// left alignment becomes right; centred and right alignment stay.
std::string_view paragraph_align(std::string_view algn, bool right_to_left);

}  // namespace pptx_gen
