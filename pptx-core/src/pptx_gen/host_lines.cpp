/*
 * Turns line measures, held per point of font size, into heights in points for text boxes and
 * table rows, and moves the table of them in and out of JSON. A text is first sorted into kinds of
 * line by host_scripts_of(); measure() looks up each kind among the entries and merges what it
 * finds by maximum, and extent() on the result gives the height. The calibration lists hold the
 * sizes and strings to be drawn for measuring. A table comes back from a request through
 * host_lines_of(), which relies on from_json() for every check. The lookups are const and share no
 * state beyond constant lists built on first use.
 */
#include "pptx_gen/host_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "common/text.h"
#include "pptx_gen/text_metrics.h"

namespace pptx_gen {

namespace {

// Indexed by the value of HostScript, so the order must follow the enum. from_json() also goes the
// other way and takes a name's position here as the enum value.
constexpr std::string_view kHlScriptNames[] = {"latin", "east_asian", "arabic", "hebrew"};

bool hl_arabic(char32_t c) {
  return (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || (c >= 0x08A0 && c <= 0x08FF) ||
         (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

bool hl_hebrew(char32_t c) { return (c >= 0x0590 && c <= 0x05FF) || (c >= 0xFB1D && c <= 0xFB4F); }

// Besides ASCII blanks this takes the ideographic space (0x3000) and the no-break space (0xA0), so
// neither makes a text count as holding a kind of line.
bool hl_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x3000 || c == 0xA0; }

// Reads a finite number from 0 to 100, with 0 itself let through only when `zero_allowed`. A
// missing key, a value of another type and a number out of range all give none, so the caller
// can't tell them apart.
std::optional<double> hl_length(const oxv::Json& entry, const char* key, bool zero_allowed) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < 0 || (!zero_allowed && v == 0) || v > 100) return std::nullopt;
  return v;
}

// Whether the host drew the named face: the drawn font's name without spaces, case aside, starts with
// the named one's ("Liberation Sans" is drawn as "LiberationSans", "Arial" as "Arial-BoldMT").
bool hl_same_face(std::string_view named, std::string_view drawn) {
  std::string a, b;
  for (char c : named)
    if (c != ' ') a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : drawn)
    if (c != ' ') b += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An empty named face matches nothing; without that test every drawn name would start with it.
  return !a.empty() && b.starts_with(a);
}

}  // namespace

std::string_view host_script_name(HostScript script) { return kHlScriptNames[static_cast<std::size_t>(script)]; }

double HostTextMeasure::extent(double size, double spacing, std::size_t lines) const {
  const double n = double(std::max<std::size_t>(lines, 1));
  const double host = size * (top + (spacing - 1) * pitch + (n - 1) * spacing * pitch + line);
  return std::max(host, n * spacing * size);
}

// Sorts each character into exactly one kind, East Asian tested first. Digits, punctuation and
// anything else unmatched count as Latin, so "收入 18%" gives Latin and EastAsian.
std::vector<HostScript> host_scripts_of(std::string_view text) {
  bool latin = false, east_asian = false, arabic = false, hebrew = false;
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (hl_space(c)) continue;
    if (is_east_asian_char(c)) east_asian = true;
    else if (hl_arabic(c)) arabic = true;
    else if (hl_hebrew(c)) hebrew = true;
    else latin = true;
  }
  std::vector<HostScript> out;
  // Empty or blank text still yields Latin, so the result is never empty and measure() has at
  // least one kind to look up.
  if (latin || !(east_asian || arabic || hebrew)) out.push_back(HostScript::Latin);
  if (east_asian) out.push_back(HostScript::EastAsian);
  if (arabic) out.push_back(HostScript::Arabic);
  if (hebrew) out.push_back(HostScript::Hebrew);
  return out;
}

const std::vector<double>& host_calibration_sizes() {
  static const std::vector<double> sizes = {10, 14, 20, 28, 40};
  return sizes;
}

const std::vector<double>& host_calibration_table_sizes() {
  static const std::vector<double> sizes = {15, 16, 17};
  return sizes;
}

const std::vector<std::vector<std::string>>& host_calibration_table() {
  static const std::vector<std::vector<std::string>> rows = {
      {"区域 Region", "收入 Revenue"}, {"华东 East", "4,200"},        {"华南 South", "3,500"},
      {"两行 Two\n第二行 Second", "2,800"}, {"合计 Total 2025", "12,400"}};
  return rows;
}

// The inner lists are indexed by the value of HostScript and must stay in the enum's order; a new
// script needs a list here as well as a name in kHlScriptNames.
const std::vector<std::string>& host_calibration_lines(HostScript script) {
  static const std::vector<std::string> lines[] = {
      {"Revenue grew in every region", "Market share 2025: up 18%"},
      {"季度收入增长渠道覆盖扩展", "客单价保持稳定转化率提升"},
      {"نمو المبيعات السنوية", "أسواق جديدة"},
      {"השקת אפליקציה חדשה", "צמיחה ברבעון"},
  };
  return lines[static_cast<std::size_t>(script)];
}

// Looks at the face pair alone. A covered pair can still get none from measure() when the weight
// or a kind of line in the text has no entry.
bool HostLineTable::covers(std::string_view latin, std::string_view east_asian) const {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const HostLineEntry& e) { return e.latin == latin && e.east_asian == east_asian; });
}

// Every kind of line in the text must have an entry for this pair and weight, or the whole result
// is none. Merging starts from the struct's defaults, so widening, pitch and line can't fall below
// 1, nor top below 0. With entries at 14 and 20, a size of 18 takes the larger of each measure
// from the two; a size of 48 has no entry above it and uses the largest one below.
std::optional<HostTextMeasure> HostLineTable::measure(std::string_view latin, std::string_view east_asian, bool bold,
                                                      double size, std::string_view text) const {
  HostTextMeasure out;
  for (HostScript script : host_scripts_of(text)) {
    // The measured sizes next to this one, below and above: the larger of their measures counts.
    const HostLineEntry* below = nullptr;
    const HostLineEntry* above = nullptr;
    for (const auto& e : entries) {
      if (e.latin != latin || e.east_asian != east_asian || e.bold != bold || e.script != script) continue;
      // Both tests accept an equal size, so an exact match becomes `below` and `above` alike and
      // its own measures are used with no neighbour mixed in.
      if (e.size <= size && (!below || e.size > below->size)) below = &e;
      if (e.size >= size && (!above || e.size < above->size)) above = &e;
    }
    if (!below && !above) return std::nullopt;
    for (const HostLineEntry* e : {below, above}) {
      if (!e) continue;
      out.widening = std::max(out.widening, e->metrics.widening);
      out.pitch = std::max(out.pitch, e->metrics.pitch);
      out.top = std::max(out.top, e->metrics.top);
      out.line = std::max(out.line, e->metrics.line);
    }
  }
  return out;
}

std::optional<double> HostLineTable::table_row_height(std::string_view latin, std::string_view east_asian, double size,
                                                      std::size_t lines) const {
  std::optional<double> out;
  const HostTableRows* below = nullptr;
  const HostTableRows* above = nullptr;
  for (const auto& t : table_rows) {
    if (t.latin != latin || t.east_asian != east_asian) continue;
    if (t.size <= size && (!below || t.size > below->size)) below = &t;
    if (t.size >= size && (!above || t.size < above->size)) above = &t;
  }
  const double n = double(std::max<std::size_t>(lines, 1));
  for (const HostTableRows* t : {below, above})
    if (t) out = std::max(out.value_or(0), size * (t->row + (n - 1) * t->line));
  return out;
}

// The set sorts the pairs and folds the repeats that come from several sizes and weights of one
// face.
std::vector<std::string> HostLineTable::substitutes() const {
  std::set<std::string> out;
  for (const auto& e : entries) {
    if (e.metrics.drawn_face.empty()) continue;
    const std::string& named = e.script == HostScript::EastAsian ? e.east_asian : e.latin;
    // An entry names a Latin and an East Asian face only, so Arabic and Hebrew lines have no named
    // face to compare the drawn one with.
    if (e.script == HostScript::Latin || e.script == HostScript::EastAsian)
      if (!hl_same_face(named, e.metrics.drawn_face))
        out.insert(fmt::format("{} → {}", named, e.metrics.drawn_face.substr(0, e.metrics.drawn_face.find('-'))));
  }
  return {out.begin(), out.end()};
}

// Both names of a pair must match exactly. Order and `host` are kept, and the result may have no
// entries at all.
HostLineTable HostLineTable::only(const std::vector<std::pair<std::string, std::string>>& faces) const {
  HostLineTable out;
  out.host = host;
  for (const auto& e : entries)
    if (std::find(faces.begin(), faces.end(), std::pair(e.latin, e.east_asian)) != faces.end()) out.entries.push_back(e);
  for (const auto& t : table_rows)
    if (std::find(faces.begin(), faces.end(), std::pair(t.latin, t.east_asian)) != faces.end()) out.table_rows.push_back(t);
  return out;
}

// The keys and the script names written here are the ones from_json() looks for, so a change to
// either has to be made in both.
oxv::Json HostLineTable::to_json() const {
  oxv::Json list = oxv::Json::array();
  for (const auto& e : entries)
    list.push_back({{"latin", e.latin},
                    {"east_asian", e.east_asian},
                    {"bold", e.bold},
                    {"size", e.size},
                    {"script", host_script_name(e.script)},
                    {"widening", e.metrics.widening},
                    {"pitch", e.metrics.pitch},
                    {"top", e.metrics.top},
                    {"line", e.metrics.line},
                    {"drawn_face", e.metrics.drawn_face}});
  oxv::Json tables = oxv::Json::array();
  for (const auto& t : table_rows)
    tables.push_back({{"latin", t.latin}, {"east_asian", t.east_asian}, {"size", t.size}, {"row", t.row}, {"line", t.line}});
  return {{"host", host}, {"entries", std::move(list)}, {"table_rows", std::move(tables)}};
}

// All or nothing: the first bad entry or table row fails the whole read, and no partial table is
// returned. `host`, `drawn_face` and `table_rows` may be absent; a `host` or `drawn_face` that
// isn't a string is read as empty.
oxv::Result<HostLineTable> HostLineTable::from_json(const oxv::Json& json) {
  if (!json.is_object()) return oxv::fail("host lines: not an object");
  HostLineTable out;
  auto host = json.find("host");
  if (host != json.end() && host->is_string()) out.host = host->get<std::string>();
  auto list = json.find("entries");
  if (list == json.end() || !list->is_array()) return oxv::fail("host lines: no entries");
  for (const oxv::Json& item : *list) {
    if (!item.is_object()) return oxv::fail("host lines: an entry is not an object");
    HostLineEntry e;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = item.find(key);
      return it != item.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    auto latin = text("latin"), east_asian = text("east_asian"), script = text("script");
    auto bold = item.find("bold");
    // Only `top` may be 0, as a host can start the first line right at the inset; the other
    // lengths must be above 0.
    auto size = hl_length(item, "size", false), widening = hl_length(item, "widening", false),
         pitch = hl_length(item, "pitch", false), top = hl_length(item, "top", true), line = hl_length(item, "line", false);
    if (!latin || !east_asian || !script || bold == item.end() || !bold->is_boolean() || !size || !widening || !pitch ||
        !top || !line)
      return oxv::fail("host lines: an entry lacks a member or holds a value out of range");
    const auto* named = std::find(std::begin(kHlScriptNames), std::end(kHlScriptNames), *script);
    if (named == std::end(kHlScriptNames)) return oxv::fail("host lines: unknown script " + *script);
    e.latin = std::move(*latin);
    e.east_asian = std::move(*east_asian);
    e.bold = bold->get<bool>();
    e.size = *size;
    e.script = static_cast<HostScript>(named - std::begin(kHlScriptNames));
    // Filled by position, so the order must stay that of the fields in HostLineMetrics. Four of
    // them are doubles, and a swap would compile unnoticed.
    e.metrics = {*widening, *pitch, *top, *line, text("drawn_face").value_or("")};
    out.entries.push_back(std::move(e));
  }
  if (auto tables = json.find("table_rows"); tables != json.end()) {
    if (!tables->is_array()) return oxv::fail("host lines: table_rows is not a list");
    for (const oxv::Json& item : *tables) {
      if (!item.is_object()) return oxv::fail("host lines: a table row is not an object");
      auto latin = item.find("latin"), east_asian = item.find("east_asian");
      auto size = hl_length(item, "size", false), row = hl_length(item, "row", false), line = hl_length(item, "line", false);
      if (latin == item.end() || !latin->is_string() || east_asian == item.end() || !east_asian->is_string() || !size ||
          !row || !line)
        return oxv::fail("host lines: a table row lacks a member or holds a value out of range");
      out.table_rows.push_back({latin->get<std::string>(), east_asian->get<std::string>(), *size, *row, *line});
    }
  }
  return out;
}

// An unreadable table is treated like an absent one, and the error text is dropped.
std::optional<HostLineTable> host_lines_of(const oxv::Json& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(kHostLinesMember);
  if (it == request.end()) return std::nullopt;
  auto table = HostLineTable::from_json(*it);
  // Table rows without any entries don't count as a table.
  if (!table || table->entries.empty()) return std::nullopt;
  return std::move(*table);
}

}  // namespace pptx_gen
