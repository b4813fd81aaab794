#include "document_readers/workbook.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "document_readers/document_input.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/xml_text.h"

namespace document_readers {
namespace {

constexpr uint32_t kWorkbookU32Max = std::numeric_limits<uint32_t>::max();

// Digits only, with an optional leading "+", fitting `max`.
std::optional<uint64_t> workbook_unsigned(std::string_view text, uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t workbook_add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Element names and cell types, compared byte by byte: this runs several times per cell, where the
// library comparison is a call.
bool workbook_is(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != name[i]) return false;
  }
  return true;
}

uint32_t workbook_add_saturating_u32(uint32_t a, uint32_t b) { return a > kWorkbookU32Max - b ? kWorkbookU32Max : a + b; }

// The decoded text of a text or CDATA event appended to `out` in place: a cell's value is mostly one
// short text event, so no string is made for it.
agent_records::tool::ToolResult<void> append_workbook_event_text(std::string& out, std::string_view xml, const oxv::xml::Event& e) {
  if (e.kind == oxv::xml::EventKind::text) {
    const std::string_view raw = e.content.of(xml);
    // The reader hands out a text as written only when it holds no reference to resolve.
    if (e.text.data() == raw.data() && oxv::text::is_valid_utf8(raw)) {
      out += raw;
      return {};
    }
    return append_xml_text(out, raw);
  }
  OXV_TRY(auto text, decode_xml_cdata(e.content.of(xml)));
  out += text;
  return {};
}

std::optional<std::string> workbook_optional_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return truncate_chars(text, kWorkbookTextChars);
}

struct WorkbookSheetEntry {
  std::string name;
  std::string relationship_id;
  std::string part;
  std::string state;
};

struct WorkbookNamedRange {
  std::string name;
  std::string formula;
  std::optional<uint64_t> local_sheet_id;
  bool hidden = false;

  oxv::Json to_json() const {
    oxv::Json out = oxv::Json::object();
    out["name"] = name;
    out["formula"] = formula;
    out["local_sheet_id"] = local_sheet_id ? oxv::Json(*local_sheet_id) : oxv::Json(nullptr);
    out["hidden"] = hidden;
    return out;
  }
};

struct WorksheetFacts {
  std::string name;
  std::string part;
  std::string state;
  std::optional<std::string> dimension;
  uint64_t non_empty_cells = 0;
  uint64_t formula_cells = 0;
  std::vector<std::string> merged_ranges;
  uint64_t merge_count = 0;
  uint64_t chart_count = 0;
  bool scan_truncated = false;

  oxv::Json to_json() const {
    oxv::Json out = oxv::Json::object();
    out["name"] = name;
    out["part"] = part;
    out["state"] = state;
    out["dimension"] = dimension ? oxv::Json(*dimension) : oxv::Json(nullptr);
    out["non_empty_cells"] = std::min(non_empty_cells, kWorkbookCellsMax);
    out["formula_cells"] = formula_cells;
    out["merged_ranges"] = merged_ranges;
    out["merge_count"] = merge_count;
    out["chart_count"] = chart_count;
    out["scan_truncated"] = scan_truncated;
    return out;
  }
};

// What the workbook part gives: the sheet entries that can be chosen (every entry is counted), and the
// defined names.
struct WorkbookFacts {
  uint64_t sheet_count = 0;
  std::vector<WorkbookSheetEntry> chosen;
  uint64_t named_range_count = 0;
  std::vector<WorkbookNamedRange> named_ranges;
  bool names_truncated = false;
};

// The shared strings, one after another in one text: a table of a million short strings costs no
// allocation and no copy per string as it grows.
class SharedStrings {
 public:
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // Room for the strings of a part of `part_bytes`: decoding never lengthens a text and the markup
  // around each is longer than a cut's ellipsis, so they fit; reserving touches no memory.
  void reserve(std::size_t part_bytes) { text_.reserve(part_bytes); }
  void push_back(std::string_view text) {
    text_ += text;
    ends_.push_back(text_.size());
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// Everything one call gathers.
struct WorkbookReading {
  bool extract = false;
  std::optional<SheetRange> range;
  SharedStrings shared_strings;
  std::vector<WorksheetFacts> sheets;
  oxv::Json cells = oxv::Json::array();
  std::vector<ChartRecord> charts;
  uint64_t total_cells = 0;
  uint64_t total_formulas = 0;
  bool scan_truncated = false;
  bool truncated = false;
  uint64_t record_chars = 0;
  std::string preview;
  uint64_t preview_chars = 0;
  // Per worksheet, the first row whose cells the model's preview lacks, and the chosen worksheets never
  // read: the notice after the preview names them and the ranges that read them.
  std::vector<std::pair<std::string, uint32_t>> cut_rows;
  std::vector<std::string> unread_sheets;

  void note_cut(const std::string& sheet, uint32_t row) {
    for (auto& [name, first] : cut_rows) {
      if (name == sheet) {
        first = std::min(first, row);
        return;
      }
    }
    cut_rows.emplace_back(sheet, row);
  }
};

agent_records::tool::ToolResult<WorkbookFacts> read_workbook_part(const OoxmlPackage& package,
                                                   const std::optional<std::string>& requested) {
  constexpr std::string_view kPart = "xl/workbook.xml";
  OXV_TRY(const std::string xml, read_xml_part(package, kPart));
  OXV_TRY(const auto relationships, read_part_relationships(package, kPart));
  std::map<std::string, std::string, std::less<>> targets;
  for (const auto& rel : relationships) {
    if (rel.external) continue;
    if (auto part = resolve_relationship_target(kPart, rel.target)) targets[rel.id] = *part;
  }

  WorkbookFacts facts;
  std::optional<WorkbookNamedRange> open_name;
  oxv::xml::Tokenizer reader(xml, document_xml_options());
  for (;;) {
    auto event = reader.next();
    if (!event) {
      return std::unexpected(workbook_reader_failure(*reader.error(), "spreadsheet_workbook_invalid: xl/workbook.xml 无效"));
    }
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    const bool start = e.kind == oxv::xml::EventKind::start_element;
    const bool empty = e.kind == oxv::xml::EventKind::empty_element;
    const std::string_view local = (start || empty || e.kind == oxv::xml::EventKind::end_element)
                                       ? xml_local_name(e.name.qualified)
                                       : std::string_view{};
    if ((start || empty) && local == "sheet") {
      // A workbook may list millions of empty sheet tags: all are counted, but only the entries that can
      // be chosen are kept.
      const uint64_t n = ++facts.sheet_count;
      OXV_TRY(auto name, xml_attribute(xml, e, "name"));
      WorkbookSheetEntry entry;
      entry.name = name ? std::move(*name) : fmt::format("Sheet{}", n);
      if (facts.chosen.size() >= kWorkbookSheetsRead || (requested && entry.name != *requested)) continue;
      OXV_TRY(auto id, xml_attribute(xml, e, "r:id"));
      OXV_TRY(auto state, xml_attribute(xml, e, "state"));
      entry.relationship_id = id ? std::move(*id) : std::string();
      auto target = targets.find(entry.relationship_id);
      entry.part = target != targets.end() ? target->second : fmt::format("xl/worksheets/sheet{}.xml", n);
      entry.state = state ? std::move(*state) : std::string("visible");
      facts.chosen.push_back(std::move(entry));
    } else if (start && local == "definedName") {
      OXV_TRY(auto name, xml_attribute(xml, e, "name"));
      OXV_TRY(auto sheet_id, xml_attribute(xml, e, "localSheetId"));
      OXV_TRY(auto hidden, xml_attribute(xml, e, "hidden"));
      WorkbookNamedRange range;
      range.name = name ? std::move(*name) : std::string();
      if (sheet_id) range.local_sheet_id = workbook_unsigned(*sheet_id, kWorkbookU32Max);
      range.hidden = hidden && (*hidden == "1" || *hidden == "true");
      open_name = std::move(range);
    } else if ((e.kind == oxv::xml::EventKind::text) && open_name) {
      OXV_TRY(auto text, decode_xml_text(e.content.of(xml)));
      open_name->formula += truncate_chars(text, kWorkbookTextChars);
    } else if (e.kind == oxv::xml::EventKind::end_element && local == "definedName" && open_name) {
      if (!open_name->name.empty()) {
        ++facts.named_range_count;
        if (facts.named_ranges.size() < kWorkbookNamedRangesKept) {
          facts.named_ranges.push_back(std::move(*open_name));
        } else {
          facts.names_truncated = true;
        }
      }
      open_name.reset();
    }
  }
  return facts;
}

// With `check`, the shared strings are checked as they are read, as scan_worksheet checks a worksheet;
// the part is added to `checked` once read in full.
agent_records::tool::ToolResult<SharedStrings> read_shared_strings(const OoxmlPackage& package,
                                                    std::set<std::string, std::less<>>& checked) {
  constexpr std::string_view kPart = "xl/sharedStrings.xml";
  SharedStrings strings;
  if (!package.parts.contains(kPart)) return strings;
  const bool check = left_unchecked(package, kPart, checked);
  OXV_TRY(const std::string xml, check ? read_package_part(package, kPart) : read_xml_part(package, kPart));
  if (check && xml_declares_dtd(xml)) return agent_records::tool::tool_error("ooxml_dtd_rejected");
  strings.reserve(xml.size());
  // The text of the open "si", kept between strings so that its room is reused.
  std::string current;
  bool open = false;
  bool in_t = false;
  oxv::xml::Tokenizer reader(xml, document_xml_options());
  for (;;) {
    auto event = reader.next();
    if (!event) {
      return std::unexpected(workbook_reader_failure(
          *reader.error(), "spreadsheet_shared_strings_invalid: xl/sharedStrings.xml 无效"));
    }
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    if (check) OXV_TRY_VOID(check_xml_event(kPart, xml, e));
    if (e.kind == oxv::xml::EventKind::start_element) {
      const std::string_view local = xml_local_name(e.name.qualified);
      if (workbook_is(local, "si")) {
        current.clear();
        open = true;
      }
      if (workbook_is(local, "t")) in_t = true;
    } else if (e.kind == oxv::xml::EventKind::end_element) {
      const std::string_view local = xml_local_name(e.name.qualified);
      if (workbook_is(local, "t")) in_t = false;
      if (workbook_is(local, "si")) {
        if (!open) current.clear();
        // A text of at most as many bytes as the limit has characters needs no cut.
        if (current.size() <= kWorkbookTextChars) strings.push_back(current);
        else strings.push_back(truncate_chars(current, kWorkbookTextChars));
        open = false;
        if (strings.size() > kWorkbookSharedStringsMax) {
          return agent_records::tool::tool_error("spreadsheet_shared_strings_limit: shared strings 超过 1000000");
        }
      }
    } else if ((e.kind == oxv::xml::EventKind::text || e.kind == oxv::xml::EventKind::cdata) && in_t && open) {
      OXV_TRY_VOID(append_workbook_event_text(current, xml, e));
    }
  }
  if (check) checked.insert(std::string(kPart));
  return strings;
}

// How a shared formula's text names cells, read as the engine pack reads it (its formula grammar), so
// that a cell of a shared range reads here exactly as the pack's reading gives it: the master's text
// with every relative reference moved by the cell's offset from the master. Strings, array constants,
// names, structured references and references into other workbooks are left as written.
constexpr uint32_t kFormulaMaxRow = 1'048'576;
constexpr uint32_t kFormulaMaxColumn = 16'384;

// The code point at `i` and its length; a byte that starts no valid sequence counts as one character
// of the upper range (a name character, as U+FFFD would be).
std::pair<char32_t, std::size_t> formula_char_at(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return {byte, 1};
  const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (length == 1 || i + length > text.size()) return {0xFFFD, 1};
  char32_t cp = byte & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, length};
}

bool formula_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool formula_digit(char32_t c) { return c >= '0' && c <= '9'; }
// The upper range of the pack's character classes (U+00C0 on, surrogates included).
bool formula_wide(char32_t c) { return c >= 0xC0; }
bool formula_name_start(char32_t c) { return formula_ascii_letter(c) || c == '_' || c == '\\' || formula_wide(c); }
bool formula_name_char(char32_t c) {
  return formula_name_start(c) || formula_digit(c) || c == '.' || c == '?';
}
bool formula_sheet_start(char32_t c) { return formula_ascii_letter(c) || c == '_' || formula_wide(c); }
bool formula_sheet_char(char32_t c) { return formula_sheet_start(c) || formula_digit(c) || c == '.'; }
// What may not follow a reference: it would make it part of a name, a function or a sheet prefix.
bool formula_after_ref(char32_t c) { return formula_name_char(c) || c == '(' || c == '$' || c == '!'; }
bool formula_ref_start(char32_t c) {
  return formula_ascii_letter(c) || formula_digit(c) || c == '_' || c == '\\' || formula_wide(c) || c == '$' ||
         c == '\'' || c == '[';
}
bool formula_space(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char32_t formula_cp(std::string_view text, std::size_t i) { return i < text.size() ? formula_char_at(text, i).first : 0; }

bool formula_ends(std::string_view text, std::size_t i) { return i >= text.size() || !formula_after_ref(formula_cp(text, i)); }

// The end of the name at `i`, or npos.
std::size_t formula_name_end(std::string_view text, std::size_t i) {
  if (i >= text.size() || !formula_name_start(formula_cp(text, i))) return std::string_view::npos;
  std::size_t j = i + formula_char_at(text, i).second;
  while (j < text.size() && formula_name_char(formula_cp(text, j))) j += formula_char_at(text, j).second;
  return j;
}

// An error literal at `i` ("#DIV/0!", in any case): its end, or npos.
std::size_t formula_error_end(std::string_view text, std::size_t i) {
  static constexpr std::string_view kErrors[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!",
                                                 "#N/A", "#GETTING_DATA", "#SPILL!", "#CALC!", "#FIELD!",
                                                 "#BLOCKED!", "#CONNECT!", "#BUSY!", "#UNKNOWN!"};
  for (const std::string_view error : kErrors) {
    if (text.size() - i < error.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < error.size() && same; ++k) same = oxv::text::ascii_lower(text[i + k]) == oxv::text::ascii_lower(error[k]);
    if (same) return i + error.size();
  }
  return std::string_view::npos;
}

// The run of up to `most` ASCII letters at `i`: its length (0 when none).
std::size_t formula_letters(std::string_view text, std::size_t i, std::size_t most) {
  std::size_t n = 0;
  while (n < most && i + n < text.size() && formula_ascii_letter(static_cast<unsigned char>(text[i + n]))) ++n;
  return n;
}

uint64_t formula_column_number(std::string_view letters) {
  uint64_t n = 0;
  for (const char c : letters) n = n * 26 + static_cast<uint64_t>((c & ~32) - 'A' + 1);
  return n;
}

// The digits at `i` as a number (saturating) and their end; none without a digit.
std::optional<std::pair<uint64_t, std::size_t>> formula_number_at(std::string_view text, std::size_t i) {
  std::size_t j = i;
  uint64_t n = 0;
  while (j < text.size() && formula_digit(static_cast<unsigned char>(text[j]))) {
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(text[j] - '0'), uint64_t{1} << 40);
    ++j;
  }
  if (j == i) return std::nullopt;
  return std::pair{n, j};
}

// A "$" at `k`, stepped over.
bool formula_dollar(std::string_view text, std::size_t& k) {
  if (k >= text.size() || text[k] != '$') return false;
  ++k;
  return true;
}

struct FormulaPoint {
  std::optional<uint32_t> column;
  bool column_absolute = false;
  std::optional<uint32_t> row;
  bool row_absolute = false;
};

// A reference the shifting moves: its place in the text, where its sheet prefix ends, and its one or two
// corners (whole columns and whole rows have only one of the two coordinates).
struct FormulaReference {
  std::size_t start = 0;
  std::size_t target = 0;
  std::size_t end = 0;
  FormulaPoint a;
  std::optional<FormulaPoint> b;
};

// A cell at `i` within the sheet's bounds, whatever follows it.
std::optional<std::pair<FormulaPoint, std::size_t>> formula_cell_part(std::string_view text, std::size_t i) {
  std::size_t j = i;
  FormulaPoint p;
  p.column_absolute = formula_dollar(text, j);
  const std::size_t letters = formula_letters(text, j, 4);
  if (letters == 0 || letters > 3) return std::nullopt;
  const uint64_t column = formula_column_number(text.substr(j, letters));
  j += letters;
  p.row_absolute = formula_dollar(text, j);
  const auto row = formula_number_at(text, j);
  if (!row) return std::nullopt;
  if (column > kFormulaMaxColumn || row->first < 1 || row->first > kFormulaMaxRow) return std::nullopt;
  p.column = static_cast<uint32_t>(column);
  p.row = static_cast<uint32_t>(row->first);
  return std::pair{p, row->second};
}

// The end of the bracketed part of a structured reference at `i` (a "[").
std::size_t formula_structured_end(std::string_view text, std::size_t i) {
  int depth = 0;
  std::size_t k = i;
  for (; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '\'' && k + 1 < text.size()) {
      ++k;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth == 0) return k + 1;
    }
  }
  return text.size();
}

// The end of the text quoted from `i` (a '"' or "'", doubled inside), or npos when it is not closed.
std::size_t formula_quoted_end(std::string_view text, std::size_t i) {
  const char q = text[i];
  for (std::size_t j = i + 1;;) {
    const std::size_t k = text.find(q, j);
    if (k == std::string_view::npos) return k;
    if (k + 1 >= text.size() || text[k + 1] != q) return k + 1;
    j = k + 2;
  }
}

struct FormulaPrefix {
  std::size_t end = 0;
  bool other_book = false;
};

// A sheet prefix ("Data!", "'My sheet'!", "Sheet1:Sheet3!", "[1]Prices!") at `i`, ending after its "!".
std::optional<FormulaPrefix> formula_prefix_at(std::string_view text, std::size_t i) {
  if (text[i] == '\'') {
    const std::size_t close = formula_quoted_end(text, i);
    if (close == std::string_view::npos || close >= text.size() || text[close] != '!') return std::nullopt;
    std::string inner;
    for (std::size_t k = i + 1; k + 1 < close; ++k) {
      inner += text[k];
      if (text[k] == '\'') ++k;
    }
    const std::size_t open = inner.find('[');
    const std::size_t shut = open == std::string::npos ? open : inner.find(']', open + 1);
    return FormulaPrefix{close + 1, shut != std::string::npos && shut > open + 1};
  }
  std::size_t j = i;
  bool book = false;
  if (text[j] == '[') {
    std::size_t k = j + 1;
    while (k < text.size() && std::string_view("] \t\r\n\f\v'\"!").find(text[k]) == std::string_view::npos) ++k;
    if (k == j + 1 || k >= text.size() || text[k] != ']') return std::nullopt;
    book = true;
    j = k + 1;
  }
  auto sheet_name = [&](std::size_t at) -> std::size_t {
    if (at >= text.size() || !formula_sheet_start(formula_cp(text, at))) return std::string_view::npos;
    std::size_t k = at + formula_char_at(text, at).second;
    while (k < text.size() && formula_sheet_char(formula_cp(text, k))) k += formula_char_at(text, k).second;
    return k;
  };
  bool sheet = false;
  bool last_sheet = false;
  if (const std::size_t k = sheet_name(j); k != std::string_view::npos) {
    sheet = true;
    j = k;
  }
  if (j < text.size() && text[j] == ':') {
    if (const std::size_t k = sheet_name(j + 1); k != std::string_view::npos) {
      last_sheet = true;
      j = k;
    }
  }
  if (j >= text.size() || text[j] != '!') return std::nullopt;
  if (!sheet && (!book || last_sheet)) return std::nullopt;
  return FormulaPrefix{j + 1, book};
}

// What stands at `j` after a prefix (or with none): a reference to move, or only the end of a token
// that is not moved (a name, a structured reference, an error after a prefix). Nothing when no
// reference starts there.
struct FormulaTarget {
  std::size_t end = 0;
  std::optional<FormulaReference> movable;
};

std::optional<FormulaTarget> formula_target_at(std::string_view text, std::size_t j, bool prefixed) {
  if (prefixed) {
    if (const std::size_t e = formula_error_end(text, j); e != std::string_view::npos) return FormulaTarget{e, {}};
  }
  FormulaReference ref;
  ref.target = j;
  // Whole columns, "$A:C".
  {
    std::size_t k = j;
    FormulaPoint a, b;
    a.column_absolute = formula_dollar(text, k);
    const std::size_t first = formula_letters(text, k, 4);
    if (first >= 1 && first <= 3 && k + first < text.size() && text[k + first] == ':') {
      const uint64_t c1 = formula_column_number(text.substr(k, first));
      k += first + 1;
      b.column_absolute = formula_dollar(text, k);
      const std::size_t second = formula_letters(text, k, 3);
      if (second >= 1) {
        const uint64_t c2 = formula_column_number(text.substr(k, second));
        k += second;
        if (formula_ends(text, k) && c1 <= kFormulaMaxColumn && c2 <= kFormulaMaxColumn) {
          a.column = static_cast<uint32_t>(c1);
          b.column = static_cast<uint32_t>(c2);
          ref.a = a;
          ref.b = b;
          ref.end = k;
          return FormulaTarget{k, ref};
        }
      }
    }
  }
  // Whole rows, "1:$3".
  {
    std::size_t k = j;
    FormulaPoint a, b;
    a.row_absolute = formula_dollar(text, k);
    const auto r1 = formula_number_at(text, k);
    if (r1 && r1->second < text.size() && text[r1->second] == ':') {
      k = r1->second + 1;
      b.row_absolute = formula_dollar(text, k);
      const auto r2 = formula_number_at(text, k);
      if (r2 && formula_ends(text, r2->second) && r1->first >= 1 && r1->first <= kFormulaMaxRow && r2->first >= 1 &&
          r2->first <= kFormulaMaxRow) {
        a.row = static_cast<uint32_t>(r1->first);
        b.row = static_cast<uint32_t>(r2->first);
        ref.a = a;
        ref.b = b;
        ref.end = r2->second;
        return FormulaTarget{ref.end, ref};
      }
    }
  }
  if (const auto a = formula_cell_part(text, j)) {
    if (a->second < text.size() && text[a->second] == ':') {
      const auto b = formula_cell_part(text, a->second + 1);
      if (b && formula_ends(text, b->second)) {
        ref.a = a->first;
        ref.b = b->first;
        ref.end = b->second;
        return FormulaTarget{ref.end, ref};
      }
    }
    if (formula_ends(text, a->second)) {
      ref.a = a->first;
      ref.end = a->second;
      return FormulaTarget{ref.end, ref};
    }
  }
  if (const std::size_t name = formula_name_end(text, j); name != std::string_view::npos) {
    if (name < text.size() && text[name] == '[') return FormulaTarget{formula_structured_end(text, name), {}};
    return FormulaTarget{name, {}};
  }
  return std::nullopt;
}

bool formula_bool_at(std::string_view text, std::size_t i, std::size_t& end) {
  for (const std::string_view word : {std::string_view("TRUE"), std::string_view("FALSE")}) {
    if (text.size() - i < word.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < word.size() && same; ++k) same = (text[i + k] & ~32) == word[k];
    if (!same) continue;
    const std::size_t after = i + word.size();
    if (after < text.size()) {
      const char32_t c = formula_cp(text, after);
      if (formula_name_char(c) || c == '(' || c == '!') continue;
    }
    end = after;
    return true;
  }
  return false;
}

// The end of a number ("12", "1.5e3", ".5") at `i`, or npos.
std::size_t formula_number_end(std::string_view text, std::size_t i) {
  std::size_t j = i;
  while (j < text.size() && formula_digit(static_cast<unsigned char>(text[j]))) ++j;
  if (j > i) {
    if (j < text.size() && text[j] == '.') {
      ++j;
      while (j < text.size() && formula_digit(static_cast<unsigned char>(text[j]))) ++j;
    }
  } else {
    if (j >= text.size() || text[j] != '.' || j + 1 >= text.size() || !formula_digit(static_cast<unsigned char>(text[j + 1])))
      return std::string_view::npos;
    j += 1;
    while (j < text.size() && formula_digit(static_cast<unsigned char>(text[j]))) ++j;
  }
  if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    const std::size_t digits = k;
    while (k < text.size() && formula_digit(static_cast<unsigned char>(text[k]))) ++k;
    if (k > digits) j = k;
  }
  return j;
}

// The references of a formula that move when it is shared, in text order.
std::vector<FormulaReference> formula_movable_references(std::string_view text) {
  std::vector<FormulaReference> refs;
  const bool bang = text.find('!') != std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, width] = formula_char_at(text, i);
    if (formula_space(c)) {
      while (i < text.size() && formula_space(formula_cp(text, i))) ++i;
      continue;
    }
    if (c == '"') {
      const std::size_t end = formula_quoted_end(text, i);
      i = end == std::string_view::npos ? text.size() : end;
      continue;
    }
    if (c == '{') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '}') {
        if (text[j] == '"') {
          const std::size_t end = formula_quoted_end(text, j);
          j = end == std::string_view::npos ? text.size() : end;
        } else {
          ++j;
        }
      }
      i = std::min(j + 1, text.size());
      continue;
    }
    if (c == '#') {
      const std::size_t end = formula_error_end(text, i);
      i = end == std::string_view::npos ? i + 1 : end;
      continue;
    }
    if (formula_ref_start(c)) {
      const std::size_t name = formula_name_end(text, i);
      if (name != std::string_view::npos && name < text.size() && text[name] == '(') {
        i = name;
        continue;
      }
      if (bang || c == '\'') {
        if (const auto prefix = formula_prefix_at(text, i)) {
          if (auto target = formula_target_at(text, prefix->end, true)) {
            if (target->movable && !prefix->other_book) {
              target->movable->start = i;
              refs.push_back(*target->movable);
            }
            i = target->end;
            continue;
          }
        }
      }
      std::size_t end = 0;
      if (formula_bool_at(text, i, end)) {
        i = end;
        continue;
      }
      if (c == '[') {
        i = formula_structured_end(text, i);
        continue;
      }
      if (auto target = formula_target_at(text, i, false)) {
        if (target->movable) {
          target->movable->start = i;
          refs.push_back(*target->movable);
        }
        i = target->end;
        continue;
      }
    }
    if (formula_digit(c) || c == '.') {
      if (const std::size_t end = formula_number_end(text, i); end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    i += width;
  }
  return refs;
}

// One corner moved, or none when it leaves the sheet.
bool formula_append_point(std::string& out, const FormulaPoint& p, int64_t rows, int64_t columns) {
  std::string piece;
  if (p.column) {
    const int64_t column = p.column_absolute ? *p.column : *p.column + columns;
    if (column < 1 || column > kFormulaMaxColumn) return false;
    if (p.column_absolute) piece += '$';
    piece += column_letters(static_cast<uint32_t>(column));
  }
  if (p.row) {
    const int64_t row = p.row_absolute ? *p.row : *p.row + rows;
    if (row < 1 || row > kFormulaMaxRow) return false;
    if (p.row_absolute) piece += '$';
    piece += std::to_string(row);
  }
  out += piece;
  return true;
}

// The master's text with its movable references moved by (rows, columns); a reference moved off the
// sheet becomes "#REF!". The text ends soon after `max_bytes`: a worksheet may share one long formula
// with a million cells, of which only as much is kept as a cut record holds.
std::string formula_shifted(std::string_view text, const std::vector<FormulaReference>& references, int64_t rows,
                            int64_t columns, std::size_t max_bytes = std::string::npos) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  auto put = [&](std::string_view piece) { out.append(piece.substr(0, max_bytes - std::min(out.size(), max_bytes))); };
  std::size_t last = 0;
  std::string moved;
  for (const FormulaReference& ref : references) {
    if (out.size() >= max_bytes) return out;
    put(text.substr(last, ref.target - last));
    moved.clear();
    bool inside = formula_append_point(moved, ref.a, rows, columns);
    if (inside && ref.b) {
      moved += ':';
      inside = formula_append_point(moved, *ref.b, rows, columns);
    }
    out += inside ? std::string_view(moved) : std::string_view("#REF!");
    last = ref.end;
  }
  put(text.substr(last));
  return out;
}

// The state of one worksheet scan.
struct WorksheetScan {
  const WorkbookSheetEntry& entry;
  WorksheetFacts facts;
  uint32_t row = 1;
  uint32_t column = 0;
  struct OpenCell {
    std::string reference;
    std::string type;
    std::string formula;
    std::string value;
    std::string inline_text;
    // The "t", "si" and "ref" of its "f": a cell of a shared range writes only the range's index.
    std::string formula_kind;
    std::string shared_index;
    bool shared_master = false;
  };
  // The shared formulas met so far, by index: the master's text, its references, and its cell.
  struct SharedMaster {
    std::string text;
    std::vector<FormulaReference> references;
    uint32_t row = 0;
    uint32_t column = 0;
  };
  // The cell being read, when `cell_open`: one record whose strings keep their room from cell to cell.
  OpenCell cell;
  bool cell_open = false;
  enum class Target { formula, value, inline_text } target = Target::value;
  bool in_text = false;
  oxv::Json cells = oxv::Json::array();
  std::map<uint32_t, std::vector<std::pair<uint32_t, std::string>>> preview;
  std::unordered_map<std::string, SharedMaster> shared;
};

// xml_attribute into `out`, which keeps its room: a value without references, as a cell's reference and
// type always are, is taken as written. False when the tag has no such attribute.
agent_records::tool::ToolResult<bool> workbook_cell_attribute(std::string_view xml, const oxv::xml::Event& tag, std::string_view name,
                                               std::string& out) {
  for (const auto& attribute : tag.attributes) {
    const std::string_view key = attribute.name.qualified;
    if (!workbook_is(key, name) && !workbook_is(xml_local_name(key), name)) continue;
    const std::string_view raw = attribute.raw_value.of(xml);
    // The reader hands out a value as written only when it holds no reference to resolve.
    const bool plain = attribute.value.data() == raw.data() || raw.find('&') == std::string_view::npos;
    if (!plain || !oxv::text::is_valid_utf8(raw)) {
      OXV_TRY(auto value, xml_attribute(xml, tag, name));
      out = std::move(*value);
    } else {
      out.assign(raw);
    }
    return true;
  }
  return false;
}

// A view into `raw`, a shared string or a literal: nothing is copied for a cell that is only counted.
std::string_view workbook_display_text(const WorksheetScan::OpenCell& cell, const std::string& raw,
                                       const SharedStrings& shared_strings) {
  if (workbook_is(cell.type, "s")) {
    const auto index = workbook_unsigned(raw, std::numeric_limits<uint64_t>::max());
    if (index && *index < shared_strings.size()) return shared_strings[*index];
    return raw;
  }
  if (workbook_is(cell.type, "b")) {
    if (workbook_is(raw, "0")) return "false";
    if (workbook_is(raw, "1")) return "true";
  }
  return raw;
}

// Finishes the open cell; false when the worksheet's cell limit ends the scan.
// A cell of a shared-formula range: the master keeps its text for the cells after it; for every other
// cell of the range, the master and the cell's offset from it, whose moved text is made only for a
// kept record. A cell whose master was not met keeps what it holds.
struct SharedFormulaUse {
  const WorksheetScan::SharedMaster* master = nullptr;
  int64_t rows = 0;
  int64_t columns = 0;
};

SharedFormulaUse resolve_shared_formula(WorksheetScan& scan) {
  const WorksheetScan::OpenCell& cell = scan.cell;
  uint32_t row = scan.row;
  uint32_t column = scan.column == 0 ? 1 : scan.column;
  if (auto position = parse_cell_reference(cell.reference)) std::tie(row, column) = *position;
  if (!cell.formula.empty()) {
    if (cell.shared_master) {
      WorksheetScan::SharedMaster& master = scan.shared[cell.shared_index];
      master.text = cell.formula;
      master.references = formula_movable_references(master.text);
      master.row = row;
      master.column = column;
    }
    return {};
  }
  const auto master = scan.shared.find(cell.shared_index);
  if (master == scan.shared.end()) return {};
  return {&master->second, int64_t{row} - master->second.row, int64_t{column} - master->second.column};
}

bool finish_workbook_cell(WorksheetScan& scan, WorkbookReading& reading) {
  const SharedFormulaUse shared =
      workbook_is(scan.cell.formula_kind, "shared") ? resolve_shared_formula(scan) : SharedFormulaUse{};
  const WorksheetScan::OpenCell& cell = scan.cell;
  scan.cell_open = false;
  const std::string& raw = workbook_is(cell.type, "inlineStr") ? cell.inline_text : cell.value;
  const std::string_view display = workbook_display_text(cell, raw, reading.shared_strings);
  const bool has_formula = !cell.formula.empty() || shared.master;
  if (display.empty() && !has_formula) return true;
  ++scan.facts.non_empty_cells;
  if (has_formula) ++scan.facts.formula_cells;
  if (scan.facts.non_empty_cells == kWorkbookCellsMax + 1) {
    scan.facts.scan_truncated = true;
    return false;
  }
  if (!reading.extract) return true;
  uint32_t row = scan.row;
  uint32_t column = scan.column == 0 ? 1 : scan.column;
  if (auto position = parse_cell_reference(cell.reference)) std::tie(row, column) = *position;
  const auto& range = reading.range;
  if (range && (row < range->start_row || row > range->end_row || column < range->start_column ||
                column > range->end_column)) {
    return true;
  }
  CellRecord record;
  record.sheet = scan.entry.name;
  record.reference = cell.reference;
  record.row = row;
  record.column = column;
  record.value_type = cell.type;
  record.value = workbook_optional_text(display);
  if (shared.master) {
    // Enough bytes for the characters a record keeps and one more, which tells that it was cut, even
    // when the cut falls inside a character.
    constexpr std::size_t kKeptBytes = 4 * (kWorkbookTextChars + 2);
    record.formula = workbook_optional_text(formula_shifted(shared.master->text, shared.master->references,
                                                            shared.rows, shared.columns, kKeptBytes));
  } else {
    record.formula = workbook_optional_text(cell.formula);
  }
  if (record.formula) record.cached_value = workbook_optional_text(cell.value);
  record.provenance.part = scan.entry.part;
  record.provenance.element = "c";
  record.provenance.index = scan.facts.non_empty_cells;
  record.provenance.container_id = scan.entry.name;
  record.provenance.row = row;
  record.provenance.column = column;
  // Counted without building the record: a worksheet of a million cells is measured cell by cell.
  const uint64_t cost = record.json_chars();
  if (reading.record_chars + cost > kWorkbookRecordChars) {
    reading.truncated = true;
    reading.note_cut(scan.entry.name, row);
    return true;
  }
  reading.record_chars += cost;
  const uint32_t row_bound = range ? workbook_add_saturating_u32(range->start_row, kWorkbookPreviewRows) : kWorkbookPreviewRows + 1;
  const uint32_t column_bound =
      range ? workbook_add_saturating_u32(range->start_column, kWorkbookPreviewColumns) : kWorkbookPreviewColumns + 1;
  if (row < row_bound && column < column_bound) {
    std::string entry = record.formula ? fmt::format("={} [cached={}]", *record.formula, record.cached_value.value_or(""))
                                       : record.value.value_or("");
    scan.preview[row].emplace_back(column, truncate_chars(entry, kWorkbookPreviewEntryChars));
  } else if (row >= row_bound) {
    reading.note_cut(scan.entry.name, row_bound);
  }
  scan.cells.push_back(record.to_json());
  return true;
}

// Reads the cells of one worksheet. With `check`, the same pass also makes the package scan's checks of
// the part, to its end even once the cell limit stops the reading: any failure then, of the reading or
// of the checks, leaves it to check_parts_left_to_reader to say which part fails first and why.
agent_records::tool::ToolResult<void> scan_worksheet(const std::string& xml, WorksheetScan& scan, WorkbookReading& reading,
                                      bool check) {
  if (check && xml_declares_dtd(xml)) return agent_records::tool::tool_error("ooxml_dtd_rejected");
  oxv::xml::Tokenizer reader(xml, document_xml_options());
  bool reading_cells = true;
  for (;;) {
    auto event = reader.next();
    if (!event) {
      const oxv::xml::Error& error = *reader.error();
      const std::string message = fmt::format("spreadsheet_sheet_invalid: {} 在字节 {} 附近无效",
                                              scan.entry.part, error.offset);
      return std::unexpected(workbook_reader_failure(error, message));
    }
    const oxv::xml::Event& e = **event;
    using Kind = oxv::xml::EventKind;
    if (e.kind == Kind::end_of_input) return {};
    if (check) OXV_TRY_VOID(check_xml_event(scan.entry.part, xml, e));
    if (!reading_cells) continue;
    if (e.kind == Kind::start_element || e.kind == Kind::empty_element) {
      const std::string_view local = xml_local_name(e.name.qualified);
      if (workbook_is(local, "dimension")) {
        OXV_TRY(auto ref, xml_attribute(xml, e, "ref"));
        scan.facts.dimension = std::move(ref);
      } else if (workbook_is(local, "mergeCell")) {
        ++scan.facts.merge_count;
        OXV_TRY(auto ref, xml_attribute(xml, e, "ref"));
        if (ref && scan.facts.merged_ranges.size() < kWorkbookMergesKept) scan.facts.merged_ranges.push_back(*ref);
      }
      if (workbook_is(local, "f") && scan.cell_open) {
        WorksheetScan::OpenCell& cell = scan.cell;
        OXV_TRY(const bool has_kind, workbook_cell_attribute(xml, e, "t", cell.formula_kind));
        if (!has_kind) cell.formula_kind.clear();
        OXV_TRY(const bool has_index, workbook_cell_attribute(xml, e, "si", cell.shared_index));
        if (!has_index) cell.shared_index.clear();
        std::string ref;
        OXV_TRY(cell.shared_master, workbook_cell_attribute(xml, e, "ref", ref));
      }
      if (e.kind == Kind::empty_element) continue;
      if (workbook_is(local, "row")) {
        OXV_TRY(auto r, xml_attribute(xml, e, "r"));
        if (r) {
          if (auto n = workbook_unsigned(*r, kWorkbookU32Max)) scan.row = static_cast<uint32_t>(*n);
        }
        scan.column = 0;
      } else if (workbook_is(local, "c")) {
        if (scan.column < kWorkbookU32Max) ++scan.column;
        WorksheetScan::OpenCell& cell = scan.cell;
        OXV_TRY(const bool has_reference, workbook_cell_attribute(xml, e, "r", cell.reference));
        OXV_TRY(const bool has_type, workbook_cell_attribute(xml, e, "t", cell.type));
        if (!has_reference) cell.reference = fmt::format("{}{}", column_letters(scan.column), scan.row);
        if (!has_type) cell.type = "n";
        cell.formula.clear();
        cell.value.clear();
        cell.inline_text.clear();
        cell.formula_kind.clear();
        cell.shared_index.clear();
        cell.shared_master = false;
        scan.cell_open = true;
      } else if (workbook_is(local, "f")) {
        scan.target = WorksheetScan::Target::formula;
        scan.in_text = true;
      } else if (workbook_is(local, "v")) {
        scan.target = WorksheetScan::Target::value;
        scan.in_text = true;
      } else if (workbook_is(local, "t") && scan.cell_open) {
        scan.target = WorksheetScan::Target::inline_text;
        scan.in_text = true;
      }
    } else if (e.kind == Kind::end_element) {
      const std::string_view local = xml_local_name(e.name.qualified);
      if (workbook_is(local, "f") || workbook_is(local, "v") || workbook_is(local, "t")) {
        scan.in_text = false;
      } else if (workbook_is(local, "c") && scan.cell_open) {
        if (!finish_workbook_cell(scan, reading)) {
          if (!check) return {};
          reading_cells = false;
        }
      }
    } else if ((e.kind == Kind::text || e.kind == Kind::cdata) && scan.cell_open && scan.in_text) {
      std::string& target = scan.target == WorksheetScan::Target::formula ? scan.cell.formula
                            : scan.target == WorksheetScan::Target::value ? scan.cell.value
                                                                          : scan.cell.inline_text;
      OXV_TRY_VOID(append_workbook_event_text(target, xml, e));
    }
  }
}

// A cell's text in its row's line: each line break ("\r\n", "\n" or "\r") becomes "<br>", as in the
// cells of the Word listing, so that one row stays one line.
void append_preview_text(std::string& out, std::string_view text) {
  for (std::size_t end; (end = text.find_first_of("\r\n")) != std::string_view::npos;) {
    append_escaped_markdown(out, text.substr(0, end));
    out += "<br>";
    const bool pair = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    text.remove_prefix(end + (pair ? 2 : 1));
  }
  append_escaped_markdown(out, text);
}

void add_workbook_preview_section(const WorksheetScan& scan, WorkbookReading& reading) {
  constexpr std::string_view kCutMarker = "\n[preview truncated]\n";
  std::string section = "## " + escape_markdown(scan.entry.name) + "\n\n";
  uint64_t chars = oxv::text::char_count(section);
  // The rows that fit in what the preview has left are kept, so a large sheet shows its first rows
  // rather than nothing; the first row left out is noted for the notice.
  const uint64_t room =
      reading.preview_chars < kWorkbookPreviewChars ? kWorkbookPreviewChars - reading.preview_chars : 0;
  for (const auto& [row, entries] : scan.preview) {
    std::string line = fmt::format("- Row {}: ", row);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) line += "; ";
      line += column_letters(entries[i].first);
      line += '=';
      append_preview_text(line, entries[i].second);
    }
    line += '\n';
    const uint64_t line_chars = oxv::text::char_count(line);
    if (chars + line_chars + kCutMarker.size() + 1 > room) {
      section += kCutMarker;
      chars += kCutMarker.size();
      reading.truncated = true;
      reading.note_cut(scan.entry.name, row);
      break;
    }
    chars += line_chars;
    section += line;
  }
  section += '\n';
  chars += 1;
  if (chars <= room) {
    reading.preview += section;
    reading.preview_chars += chars;
  } else {
    reading.truncated = true;
    reading.note_cut(scan.entry.name, scan.preview.empty() ? 1 : scan.preview.begin()->first);
  }
}

std::string workbook_quoted_sheet(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The last column of a dimension such as "A1:F2000", or none.
std::optional<uint32_t> workbook_dimension_end_column(const std::optional<std::string>& dimension) {
  if (!dimension) return std::nullopt;
  const std::size_t colon = dimension->find(':');
  const auto end = parse_cell_reference(colon == std::string::npos ? *dimension : dimension->substr(colon + 1));
  if (!end) return std::nullopt;
  return end->second;
}

// Appended to the preview of a cut reading: the model sees only the preview, so it is told there what
// is missing and which `range` or `sheet` reads it.
std::string workbook_truncation_notice(const WorkbookReading& reading, uint64_t sheet_count) {
  constexpr uint32_t kSuggestedRows = 5000;
  std::vector<std::string> items;
  std::optional<std::string> example;
  for (const auto& [sheet, row] : reading.cut_rows) {
    items.push_back(fmt::format("工作表 {} 第 {} 行起的单元格", workbook_quoted_sheet(sheet), row));
    if (example) continue;
    uint32_t end_column = kWorkbookPreviewColumns;
    for (const auto& facts : reading.sheets) {
      if (facts.name != sheet) continue;
      if (auto column = workbook_dimension_end_column(facts.dimension)) end_column = std::min(*column, end_column);
    }
    const uint32_t last_row = row > UINT32_MAX - kSuggestedRows ? UINT32_MAX : row + kSuggestedRows - 1;
    example = fmt::format("{}!A{}:{}{}", workbook_quoted_sheet(sheet), row, column_letters(end_column), last_row);
  }
  for (const auto& sheet : reading.unread_sheets) items.push_back(fmt::format("工作表 {}（未读取）", workbook_quoted_sheet(sheet)));
  if (sheet_count > kWorkbookSheetsRead && reading.sheets.size() >= kWorkbookSheetsRead) {
    items.push_back(fmt::format("第 {}–{} 个工作表（未读取）", kWorkbookSheetsRead + 1, sheet_count));
  }
  std::string list;
  for (const auto& item : items) {
    if (!list.empty()) list += "；";
    list += item;
  }
  if (list.empty()) list = "部分单元格";
  std::string notice = fmt::format("\n> [预览已截断] 工作簿超过提取预算，以下内容未返回：{}。", list);
  if (example) {
    notice += fmt::format("可用 range 参数分段读取其余单元格，例如 range=\"{}\"；", *example);
  }
  notice += "用 sheet 参数可单独读取某个工作表。\n";
  return notice;
}

oxv::Json workbook_limits_json() {
  oxv::Json limits = oxv::Json::object();
  limits["output_chars"] = kOutputLimitChars;
  limits["sheets"] = kWorkbookSheetsRead;
  limits["non_empty_cells"] = kWorkbookCellsMax;
  limits["preview_rows"] = kWorkbookPreviewRows;
  limits["preview_columns"] = kWorkbookPreviewColumns;
  limits["formula_policy"] = "preserve_formula_and_cached_value_without_evaluation";
  return limits;
}

}  // namespace

agent_records::tool::ToolError workbook_reader_failure(const oxv::xml::Error& error, std::string_view message) {
  const auto kind = classify_xml_failure(error);
  if (kind == XmlFailureClass::reference || kind == XmlFailureClass::encoding) {
    return agent_records::tool::ToolError(xml_text_failure_message(error));
  }
  return agent_records::tool::ToolError(fmt::format("{} ({})", message, error.message));
}

oxv::Json CellRecord::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? oxv::Json(*text) : oxv::Json(nullptr); };
  oxv::Json out = json_object_with_room(9);
  out["sheet"] = sheet;
  out["reference"] = reference;
  out["row"] = row;
  out["column"] = column;
  out["value_type"] = value_type;
  out["value"] = text_or_null(value);
  out["formula"] = text_or_null(formula);
  out["cached_value"] = text_or_null(cached_value);
  out["provenance"] = provenance.to_json();
  return out;
}

uint64_t CellRecord::json_chars() const {
  auto text_or_null = [](const std::optional<std::string>& text) -> uint64_t {
    return text ? json_string_chars(*text) : 4;
  };
  // Braces, eight commas, and the nine quoted keys with their colons.
  constexpr uint64_t kFrame = 2 + 8 + (5 + 9 + 3 + 6 + 10 + 5 + 7 + 12 + 10) + 9 * 3;
  return kFrame + json_string_chars(sheet) + json_string_chars(reference) + json_number_chars(row) +
         json_number_chars(column) + json_string_chars(value_type) + text_or_null(value) + text_or_null(formula) +
         text_or_null(cached_value) + provenance.json_chars();
}

std::optional<std::pair<uint32_t, uint32_t>> parse_cell_reference(std::string_view text) {
  text = oxv::text::trim(text);
  const std::size_t digit = text.find_first_of("0123456789");
  if (digit == std::string_view::npos) return std::nullopt;
  uint64_t column = 0;
  bool letters = false;
  for (std::size_t i = 0; i < digit; ++i) {
    const char c = text[i];
    if (c == '$') continue;
    const char lower = oxv::text::ascii_lower(c);
    if (lower < 'a' || lower > 'z') break;
    column = column * 26 + static_cast<uint64_t>(lower - 'a' + 1);
    if (column > kWorkbookU32Max) return std::nullopt;
    letters = true;
  }
  if (!letters) return std::nullopt;
  std::string row_text;
  for (char c : text.substr(digit)) {
    if (c != '$') row_text += c;
  }
  const auto row = workbook_unsigned(row_text, kWorkbookU32Max);
  if (!row || *row == 0 || column == 0) return std::nullopt;
  return std::pair{static_cast<uint32_t>(*row), static_cast<uint32_t>(column)};
}

std::string shift_shared_formula(std::string_view formula, int64_t rows, int64_t columns) {
  return formula_shifted(formula, formula_movable_references(formula), rows, columns);
}

agent_records::tool::ToolResult<SheetRange> parse_sheet_range(std::string_view text) {
  text = oxv::text::trim(text);
  if (text.empty()) return agent_records::tool::tool_error("spreadsheet_range_invalid: range 不能为空");
  SheetRange range;
  std::string_view cells = text;
  if (const std::size_t bang = text.rfind('!'); bang != std::string_view::npos) {
    const std::string_view sheet = oxv::text::trim(text.substr(0, bang));
    if (sheet.size() >= 2 && sheet.front() == '\'' && sheet.back() == '\'') {
      std::string name;
      const std::string_view inner = sheet.substr(1, sheet.size() - 2);
      for (std::size_t i = 0; i < inner.size(); ++i) {
        name += inner[i];
        if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
      }
      range.sheet = std::move(name);
    } else {
      range.sheet = std::string(sheet);
    }
    cells = text.substr(bang + 1);
  }
  const std::size_t colon = cells.find(':');
  const std::string_view start = cells.substr(0, colon);
  const std::string_view end = colon == std::string_view::npos ? cells : cells.substr(colon + 1);
  const auto first = parse_cell_reference(start);
  if (!first) return agent_records::tool::tool_error(fmt::format("spreadsheet_range_invalid: 无效单元格 {}", start));
  const auto second = parse_cell_reference(end);
  if (!second) return agent_records::tool::tool_error(fmt::format("spreadsheet_range_invalid: 无效单元格 {}", end));
  range.start_row = std::min(first->first, second->first);
  range.end_row = std::max(first->first, second->first);
  range.start_column = std::min(first->second, second->second);
  range.end_column = std::max(first->second, second->second);
  return range;
}

namespace {

// inspect_workbook but for the worksheets left to it unchecked: those it reads in full are added to
// `checked`.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> read_workbook(const OoxmlPackage& package, const InputDocument& input,
                                                 const std::optional<std::string>& sheet,
                                                 const std::optional<SheetRange>& range, bool extract,
                                                 std::set<std::string, std::less<>>& checked) {
  if (package.risk.encrypted_entry_count > 0) {
    return agent_records::tool::tool_error("ooxml_encrypted_part: 工作簿包含加密 entry，提取已停止且不会尝试解密");
  }
  std::optional<std::string> requested = sheet;
  if (!requested && range && range->sheet) requested = range->sheet;
  OXV_TRY(const WorkbookFacts workbook, read_workbook_part(package, requested));

  WorkbookReading reading;
  reading.extract = extract;
  reading.range = range;
  OXV_TRY(reading.shared_strings, read_shared_strings(package, checked));

  if (sheet && range && range->sheet && *sheet != *range->sheet) {
    return agent_records::tool::tool_error("spreadsheet_sheet_range_conflict: sheet 与 range 中的工作表不一致");
  }
  if (requested && workbook.chosen.empty()) {
    return agent_records::tool::tool_error(fmt::format("spreadsheet_sheet_not_found: 找不到工作表 {}", *requested));
  }
  reading.truncated = !sheet && workbook.sheet_count > kWorkbookSheetsRead;

  bool stopped = false;
  for (const WorkbookSheetEntry& entry : workbook.chosen) {
    if (!package.parts.contains(entry.part)) {
      WorksheetFacts facts;
      facts.name = entry.name;
      facts.part = entry.part;
      facts.state = entry.state;
      reading.sheets.push_back(std::move(facts));
      continue;
    }
    // A worksheet the scan left unchecked is inflated and read once, checked as its cells are read.
    const bool check = left_unchecked(package, entry.part, checked);
    OXV_TRY(const std::string xml, check ? read_package_part(package, entry.part) : read_xml_part(package, entry.part));
    WorksheetScan scan{.entry = entry, .facts = {}, .cell = {}, .cells = oxv::Json::array(), .preview = {}, .shared = {}};
    scan.facts.name = entry.name;
    scan.facts.part = entry.part;
    scan.facts.state = entry.state;
    OXV_TRY_VOID(scan_worksheet(xml, scan, reading, check));
    if (check) checked.insert(entry.part);

    reading.total_cells = workbook_add_saturating(reading.total_cells, scan.facts.non_empty_cells);
    reading.total_formulas = workbook_add_saturating(reading.total_formulas, scan.facts.formula_cells);
    OXV_TRY(auto charts, collect_sheet_charts(package, entry.name, entry.part));
    scan.facts.chart_count = charts.size();
    if (extract) {
      add_workbook_preview_section(scan, reading);
      for (auto& cell : scan.cells) reading.cells.push_back(std::move(cell));
    }
    reading.sheets.push_back(std::move(scan.facts));
    for (auto& chart : charts) reading.charts.push_back(std::move(chart));
    if (reading.total_cells > kWorkbookCellsMax) {
      reading.scan_truncated = true;
      stopped = true;
      const std::size_t read = reading.sheets.size();
      for (std::size_t i = read; i < workbook.chosen.size(); ++i) reading.unread_sheets.push_back(workbook.chosen[i].name);
      break;
    }
  }
  if (!stopped) {
    reading.scan_truncated = std::any_of(reading.sheets.begin(), reading.sheets.end(),
                                         [](const WorksheetFacts& facts) { return facts.scan_truncated; });
  }

  oxv::Json book = json_object_with_room(6);
  book["sheet_count"] = workbook.sheet_count;
  book["returned_sheet_count"] = reading.sheets.size();
  oxv::Json sheets = oxv::Json::array();
  for (const auto& facts : reading.sheets) sheets.push_back(facts.to_json());
  book["sheets"] = std::move(sheets);
  book["named_range_count"] = workbook.named_range_count;
  oxv::Json names = oxv::Json::array();
  for (const auto& name : workbook.named_ranges) names.push_back(name.to_json());
  book["named_ranges"] = std::move(names);
  book["named_ranges_truncated"] = workbook.names_truncated;

  const oxv::Json risk = package.risk.to_json();
  oxv::Json result = json_object_with_room(15);
  result["ok"] = true;
  result["format"] = "xlsx";
  result["mode"] = extract ? "extract" : "inspect";
  result["source"] = source_json(input);
  result["workbook"] = std::move(book);
  result["cells"] = std::move(reading.cells);
  oxv::Json charts = oxv::Json::array();
  for (const auto& chart : reading.charts) charts.push_back(chart.to_json());
  result["charts"] = std::move(charts);
  result["external_links"] = risk.value("external_relationships", oxv::Json::array());
  result["external_link_parts"] = risk.value("external_link_parts", oxv::Json::array());
  oxv::Json summary = oxv::Json::object();
  summary["non_empty_cells_scanned"] = std::min(reading.total_cells, kWorkbookCellsMax);
  summary["formula_cells"] = reading.total_formulas;
  summary["formulas_evaluated"] = false;
  result["summary"] = std::move(summary);
  result["risks"] = risk;
  result["truncated"] = reading.truncated || reading.scan_truncated;
  result["scan_truncated"] = reading.scan_truncated;
  result["limits"] = workbook_limits_json();
  result["preview"] = extract ? oxv::Json(reading.preview) : oxv::Json(nullptr);

  std::vector<agent_records::tool::ContentBlock> blocks;
  if (extract) {
    if (reading.truncated || reading.scan_truncated || !reading.cut_rows.empty()) {
      reading.preview += workbook_truncation_notice(reading, workbook.sheet_count);
    }
    blocks.push_back(agent_records::tool::TextBlock{std::move(reading.preview)});
  }
  return apply_output_limit(std::move(result), std::move(blocks));
}

}  // namespace

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> inspect_workbook(const OoxmlPackage& package, const InputDocument& input,
                                                    const std::optional<std::string>& sheet,
                                                    const std::optional<SheetRange>& range, bool extract) {
  std::set<std::string, std::less<>> checked;
  auto output = read_workbook(package, input, sheet, range, extract, checked);
  // Whatever the reading gave, a part left unchecked that fails its check is the answer, as it would
  // have been when the package was opened.
  OXV_TRY_VOID(check_parts_left_to_reader(package, checked));
  return output;
}

}  // namespace document_readers
