/*
 * Reads a CSV text once, front to back, and decides for each row whether its coordinate cells make
 * a point. The separator is guessed from the header line first, since the record reader needs it;
 * the reader then gives the header, which settles the columns, and after it the rows. A row
 * passes, is counted as having no geometry, or ends the check with an error that names it. The
 * reader keeps only a view of the text and a position in it, so the text must outlive it and the
 * header must be taken before the rows.
 */
#include "converter/csv_geometry_check.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"

namespace converter::csv_geometry {

namespace {

// A cell as it appears in the file, quoted and cut short: enough to find it there.
std::string shown(std::string_view cell) {
  std::string text = oxv::json::compact(oxv::Json(oxv::text::to_valid_utf8(cell)));
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// The separator GDAL guesses from the header line: the most frequent of comma, semicolon and tab
// outside quotes, a comma on a tie or when none is there.
char guess_separator(std::string_view text) {
  std::size_t commas = 0, semicolons = 0, tabs = 0;
  bool quoted = false;
  for (char c : text) {
    // A doubled quote inside a quoted cell flips the flag twice and so leaves it as it was.
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    commas += c == ',';
    semicolons += c == ';';
    tabs += c == '\t';
  }
  // "lon;lat;name" has two semicolons and no comma, so the semicolon is taken; "a,b;c" has one of
  // each and stays with the comma.
  if (semicolons > commas && semicolons >= tabs) return ';';
  if (tabs > commas && tabs > semicolons) return '\t';
  return ',';
}

// Reads the records of a CSV one at a time: quoted cells may hold separators, doubled quotes and line
// breaks; a record ends at LF or CR LF outside quotes.
class Records {
 public:
  Records(std::string_view text, char separator) : text_(text), separator_(separator) {}

  // Gives nothing only at the end of the text. An empty line is a record of one empty cell, and a
  // line break at the very end adds no further record. The line a,"b ""c""", gives three cells: a,
  // then b "c", then an empty one.
  std::optional<std::vector<std::string>> next() {
    if (at_ >= text_.size()) return std::nullopt;
    std::vector<std::string> cells(1);
    bool quoted = false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (quoted) {
        if (c != '"') {
          cells.back() += c;
        } else if (at_ < text_.size() && text_[at_] == '"') {
          cells.back() += '"';
          ++at_;
        } else {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == separator_) {
        cells.emplace_back();
      } else if (c == '\n') {
        break;
      } else if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
        // Steps over the LF too, or the next record would start with it and come out as an empty
        // line. A CR without an LF is kept as cell text.
        ++at_;
        break;
      } else {
        cells.back() += c;
      }
    }
    return cells;
  }

 private:
  std::string_view text_;
  char separator_;
  std::size_t at_ = 0;
};

// "lon*" is compared by its stem, so it takes "Longitude_deg" and also plain "lon".
bool matches(std::string_view column, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    if (name.ends_with('*')) {
      const std::string_view stem = name.substr(0, name.size() - 1);
      if (column.size() >= stem.size() && oxv::text::equal_ignoring_ascii_case(column.substr(0, stem.size()), stem)) return true;
    } else if (oxv::text::equal_ignoring_ascii_case(column, name)) {
      return true;
    }
  }
  return false;
}

std::optional<std::size_t> column_of(const std::vector<std::string>& header, std::string_view name) {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (oxv::text::equal_ignoring_ascii_case(oxv::text::trim(header[i]), name)) return i;
  return std::nullopt;
}

// A decimal number as written in a coordinate cell ("10.5", "-3", "+1e2"); none for anything else.
std::optional<double> coordinate_value(std::string_view cell) {
  // std::from_chars takes no leading plus sign.
  if (cell.starts_with('+')) cell.remove_prefix(1);
  if (cell.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), value, std::chars_format::general);
  // The whole cell must be used up: "10.5N" stops at the N and gives none. from_chars also reads
  // "inf" and "nan", which the last test turns away.
  if (ec != std::errc() || end != cell.data() + cell.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Positions are those of the header and are used unchanged on every row. The optional ones serve
// only to name a row in messages.
struct Columns {
  std::size_t x, y;
  std::string x_name, y_name;
  std::optional<std::size_t> id, name;
};

// Row 3 with id 7 and name Pier reads: row 3 (id "7", name "Pier").
std::string row_name(const std::vector<std::string>& cells, std::size_t row, const Columns& columns) {
  std::string text = fmt::format("row {}", row);
  std::vector<std::string> details;
  // A row can be shorter than the header, so the position is checked before the cell is read.
  auto cell = [&](std::optional<std::size_t> at) -> std::optional<std::string_view> {
    if (!at || *at >= cells.size() || oxv::text::trim(cells[*at]).empty()) return std::nullopt;
    return oxv::text::trim(cells[*at]);
  };
  if (auto id = cell(columns.id)) details.push_back("id " + shown(*id));
  if (auto name = cell(columns.name)) details.push_back("name " + shown(*name));
  for (std::size_t i = 0; i < details.size(); ++i) text += (i == 0 ? " (" : ", ") + details[i];
  if (!details.empty()) text += ")";
  return text;
}

}  // namespace

std::string possible_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// run_gdal reaches this through check_csv before it starts ogr2ogr, and asks for the range test
// only when the source system is EPSG:4326, its default for a CSV.
oxv::Result<geojson::GeometryCheck> check_rows(std::string_view text, bool longitude_latitude) {
  geojson::GeometryCheck check;
  // A byte order mark left in place would become part of the first column's name, and "lon" would
  // not match.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Records records(text, guess_separator(text));
  auto header = records.next();
  if (!header) return check;
  std::optional<Columns> found;
  {
    std::optional<std::size_t> x, y;
    // Goes on after both columns are found, because a later "wkt" column still ends the check.
    for (std::size_t i = 0; i < header->size(); ++i) {
      const std::string_view column = oxv::text::trim((*header)[i]);
      // A WKT column gives the geometry instead: its text is GDAL's to read.
      if (oxv::text::equal_ignoring_ascii_case(column, "wkt")) return check;
      // Header order decides, not the order of the name list: in "x,lon,lat" the longitude comes
      // from x.
      if (!x && matches(column, kLongitudeNames)) {
        x = i;
      } else if (!y && matches(column, kLatitudeNames)) {
        y = i;
      }
    }
    if (!x || !y) return check;  // no point columns: the engine fails on the output without geometry
    found = Columns{*x, *y, oxv::text::to_valid_utf8(oxv::text::trim((*header)[*x])),
                    oxv::text::to_valid_utf8(oxv::text::trim((*header)[*y])), column_of(*header, "id"),
                    column_of(*header, "name")};
  }
  const Columns& columns = *found;
  std::size_t row = 0;
  while (auto cells = records.next()) {
    // GDAL passes over empty lines; they are no rows.
    if (cells->size() == 1 && oxv::text::trim(cells->front()).empty()) continue;
    // Counts data rows, not lines of the file: empty lines and line breaks inside quotes do not
    // add to it.
    ++row;
    // A cell missing from a short row counts as empty.
    auto cell = [&](std::size_t at) { return at < cells->size() ? oxv::text::trim((*cells)[at]) : std::string_view(); };
    const std::string_view x = cell(columns.x), y = cell(columns.y);
    if (x.empty() && y.empty()) {
      // The count goes on when the list of names is full; report_without_geometry gives the
      // difference as "and N more".
      ++check.without_geometry;
      if (check.named.size() < geojson::kNamedFeatures) check.named.push_back(row_name(*cells, row, columns));
      continue;
    }
    auto fault = [&]() -> std::optional<std::string> {
      struct Coordinate {
        std::string_view cell;
        const std::string& column;
        double limit;
      };
      for (const Coordinate& c : {Coordinate{x, columns.x_name, 180}, Coordinate{y, columns.y_name, 90}}) {
        if (c.cell.empty()) return fmt::format("its {} cell is empty", shown(c.column));
        auto value = coordinate_value(c.cell);
        if (!value) return fmt::format("its {} cell {} is not a number", shown(c.column), shown(c.cell));
        // The limits themselves pass: 180 is accepted, 180.5 is not.
        if (longitude_latitude && std::fabs(*value) > c.limit) {
          return fmt::format("its {} value {} is outside -{} to {} (give src_crs when the coordinates are not "
                             "longitude and latitude)",
                             shown(c.column), shown(c.cell), c.limit, c.limit);
        }
      }
      return std::nullopt;
    }();
    if (fault) return oxv::fail(fmt::format("{} has no valid geometry: {}", row_name(*cells, row, columns), *fault));
  }
  return check;
}

}  // namespace converter::csv_geometry
