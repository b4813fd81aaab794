/*
 * Turns right-to-left tables in slide XML into left-to-right ones that look the same, by reversing
 * columns and cells and setting the rtl attribute to "0". mirror_rtl_tables walks the XML once and
 * records byte spans for each table, tm_mirror turns those into edits, and one splice applies them
 * to the original text. mirror_rtl_tables_of_deck does this for each slide and changes a copy of
 * the deck.
 */
#include "deck_render/table_mirror.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/document.h"

namespace deck_render {

namespace {

constexpr std::string_view kTmDrawingMl = "http://schemas.openxmlformats.org/drawingml/2006/main";

// One a:tc element. Its span counts bytes in the slide text that was parsed and means nothing for
// any other text.
struct TmCell {
  oxv::xml::Span whole;
  uint64_t span = 1;    // gridSpan
  bool merged = false;  // hMerge: covered by the spanning cell before it
};

struct TmTable {
  std::size_t depth = 0;  // of the a:tbl element
  bool rtl = false;
  oxv::xml::Span rtl_value;  // the rtl attribute's value
  std::vector<oxv::xml::Span> grid;
  std::vector<std::vector<TmCell>> rows;
  // Cleared when a cell turns up before any row; the table then gets no edits.
  bool readable = true;
};

bool tm_true(std::string_view value) { return value == "1" || value == "true"; }

// A run of a row's text between its cells that is only white space: it may be dropped when the cells
// are reordered.
bool tm_blank(std::string_view text) { return oxv::text::trim(text).empty(); }

// The elements' bytes in reverse order of the units they form, joined with nothing between them;
// `units` gives each unit's first and one-past-last element.
std::string tm_reversed(std::string_view xml, const std::vector<oxv::xml::Span>& elements,
                        const std::vector<std::pair<std::size_t, std::size_t>>& units) {
  std::string out;
  for (auto unit = units.rbegin(); unit != units.rend(); ++unit)
    for (std::size_t i = unit->first; i < unit->second; ++i) out += elements[i].of(xml);
  return out;
}

// The edits that mirror one table, or none when it cannot be mirrored as written.
std::vector<oxv::xml::Edit> tm_mirror(std::string_view xml, const TmTable& table) {
  if (!table.rtl || !table.readable) return {};
  std::vector<oxv::xml::Edit> out;
  // The edits below replace everything from the first element to the last, so anything but white
  // space in between, such as a comment, would be lost. Such a table is left alone.
  const auto between_blank = [&](const std::vector<oxv::xml::Span>& elements) {
    for (std::size_t i = 1; i < elements.size(); ++i)
      if (!tm_blank(xml.substr(elements[i - 1].end, elements[i].begin - elements[i - 1].end))) return false;
    return true;
  };
  if (!between_blank(table.grid)) return {};
  if (table.grid.size() > 1) {
    std::vector<std::pair<std::size_t, std::size_t>> units;
    for (std::size_t i = 0; i < table.grid.size(); ++i) units.emplace_back(i, i + 1);
    out.push_back({{table.grid.front().begin, table.grid.back().end}, tm_reversed(xml, table.grid, units)});
  }
  for (const auto& row : table.rows) {
    if (row.size() < 2) continue;
    std::vector<oxv::xml::Span> cells;
    for (const auto& cell : row) cells.push_back(cell.whole);
    // Returning nothing here also drops the edits already gathered, so a table is never mirrored
    // in part.
    if (!between_blank(cells)) return {};
    // A spanning cell and the cells it covers are one unit, the spanning cell first.
    std::vector<std::pair<std::size_t, std::size_t>> units;
    // For cells A (span 2), B (merged) and C the units are 0 to 2 and 2 to 3, which reverses to C,
    // A, B. A span that claims more than the merged cells present stops at the first unmerged cell
    // or the row's end.
    for (std::size_t i = 0; i < row.size();) {
      std::size_t end = i + 1;
      if (row[i].span > 1)
        while (end < row.size() && end - i < row[i].span && row[end].merged) ++end;
      units.emplace_back(i, end);
      i = end;
    }
    out.push_back({{cells.front().begin, cells.back().end}, tm_reversed(xml, cells, units)});
  }
  // The order is now reversed in the XML itself; with rtl still on, the table would be flipped a
  // second time.
  out.push_back({table.rtl_value, "0"});
  return out;
}

}  // namespace

std::optional<std::string> mirror_rtl_tables(std::string_view slide_xml) {
  // Cheap refusal for the slides of nearly every deck.
  if (slide_xml.find("tbl") == std::string_view::npos) return std::nullopt;
  oxv::xml::Tokenizer reader(slide_xml);
  std::vector<TmTable> tables;
  std::optional<TmTable> table;
  const auto drawing_ml = [&](const oxv::xml::Event& e) {
    // Compares the namespace address, since a document may bind any prefix to it.
    const auto ns = reader.namespace_uri(e.name.prefix);
    return ns && *ns == kTmDrawingMl;
  };
  for (;;) {
    auto event = reader.next();
    // A parse error anywhere gives up the whole slide, including tables already read.
    if (!event) return std::nullopt;
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    const bool opens = e.kind == oxv::xml::EventKind::start_element || e.kind == oxv::xml::EventKind::empty_element;
    if (!table) {
      if (e.kind == oxv::xml::EventKind::start_element && e.name.local == "tbl" && drawing_ml(e)) {
        table.emplace();
        table->depth = e.depth;
      }
      continue;
    }
    // Depth identifies the table's own end tag. Cells are consumed whole below, so a table inside
    // a cell is not seen separately.
    if (e.kind == oxv::xml::EventKind::end_element && e.depth == table->depth) {
      tables.push_back(std::move(*table));
      table.reset();
      continue;
    }
    if (!opens || !drawing_ml(e)) continue;
    const std::string_view local = e.name.local;
    if (e.depth == table->depth + 1 && local == "tblPr") {
      if (const auto* rtl = e.attribute("rtl")) {
        table->rtl = tm_true(rtl->value);
        table->rtl_value = rtl->raw_value;
      }
    } else if (e.depth == table->depth + 1 && local == "tr") {
      table->rows.emplace_back();
    } else if (e.depth == table->depth + 2 && local == "gridCol") {
      const oxv::xml::Span start = e.span;
      if (e.kind == oxv::xml::EventKind::empty_element) {
        table->grid.push_back(start);
      } else {
        // Reads on to the closing tag, so that the span takes the column's children along when it
        // moves.
        auto element = reader.read_element();
        if (!element) return std::nullopt;
        table->grid.push_back(element->whole);
      }
    } else if (e.depth == table->depth + 2 && local == "tc") {
      if (table->rows.empty()) {
        table->readable = false;
        continue;
      }
      TmCell cell;
      if (const auto* span = e.attribute("gridSpan")) {
        uint64_t n = 0;
        // Anything but digits counts as 1, as do an empty value and "0" through the max below. The
        // limit is tested before each further digit, so n cannot overflow: "12" gives 12, "2x"
        // gives 1 and "99999999" gives 1.
        for (char c : span->value) {
          if (c < '0' || c > '9' || n > 1'000'000) {
            n = 1;
            break;
          }
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        cell.span = std::max<uint64_t>(n, 1);
      }
      if (const auto* merged = e.attribute("hMerge")) cell.merged = tm_true(merged->value);
      if (e.kind == oxv::xml::EventKind::empty_element) {
        cell.whole = e.span;
      } else {
        auto element = reader.read_element();
        if (!element) return std::nullopt;
        cell.whole = element->whole;
      }
      table->rows.back().push_back(cell);
    }
  }
  // Every span refers to the unedited slide_xml, and edits can change its length, so the edits of
  // all tables have to go into a single splice.
  std::vector<oxv::xml::Edit> edits;
  for (const auto& t : tables) {
    auto mirrored = tm_mirror(slide_xml, t);
    edits.insert(edits.end(), std::make_move_iterator(mirrored.begin()), std::make_move_iterator(mirrored.end()));
  }
  if (edits.empty()) return std::nullopt;
  // The tables' spans never share bytes; a slide whose edits would is left as it is.
  auto out = oxv::xml::splice(slide_xml, std::move(edits));
  if (!out) return std::nullopt;
  return std::move(*out);
}

oxv::Result<std::optional<std::string>> mirror_rtl_tables_of_deck(const pptx_gen::PptxDocument& deck) {
  std::optional<pptx_gen::PptxDocument> copy;
  for (std::size_t i = 0; i < deck.slides.size(); ++i) {
    const auto xml = deck.slide_xml(i);
    if (!xml) continue;
    auto mirrored = mirror_rtl_tables(*xml);
    if (!mirrored) continue;
    // The copy is made at the first slide that changes, so a deck without such tables is never
    // copied. Reading goes on from `deck`, which stays untouched.
    if (!copy) copy.emplace(deck);
    OXV_TRY_VOID(copy->replace_slide_xml(i, std::move(*mirrored)));
  }
  // An empty optional tells the caller that no slide changed, which is not an error.
  if (!copy) return std::optional<std::string>();
  OXV_TRY(std::string bytes, copy->to_bytes());
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace deck_render
