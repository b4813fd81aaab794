// How the office suite that draws a deck lays out lines, against the engine's own estimates. The engine
// breaks and sizes text with built-in widths and a line height of `line_spacing` × size; the host draws
// a face's lines at its own pitch, leaves its own room above the first line and draws the characters
// wider or narrower. Those measures are taken once per face pair, size and host from a calibration deck
// the host draws (deck_render/host_lines.h) and kept as a table; the page IR text writer and the fit
// checks then break a box's text for the width the host has and size it as the host stacks its lines,
// so that a box called fitting is one the host draws inside it. Where the table has no entry for a
// box's faces, the engine's estimate stands. Pure data and arithmetic, any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen {

// The kinds of line whose height and width the host draws differently: Latin (and every other
// left-to-right script), East Asian, Arabic and Hebrew.
enum class HostScript : uint8_t { Latin = 0, EastAsian = 1, Arabic = 2, Hebrew = 3 };
std::string_view host_script_name(HostScript script);

// One face pair at one size, bold or not, one kind of line, drawn at a line spacing of 100%; every
// length per point of font size.
struct HostLineMetrics {
  double widening = 1;  // the host's width of a line over the engine's estimate of its characters
  double pitch = 1;     // from one line's top to the next
  double top = 0;       // from the box's top inside its inset to the first line's top
  double line = 1;      // one line's height, top to bottom
  std::string drawn_face;  // the face the host drew with (its substitute when it lacks the named one)
};

struct HostLineEntry {
  std::string latin, east_asian;
  bool bold = false;
  double size = 0;
  HostScript script = HostScript::Latin;
  HostLineMetrics metrics;
};

// The measures of a box's text: the largest of the kinds of line it holds (a line is as tall as its
// tallest face), at the measured size nearest to its own, widening never below 1.
struct HostTextMeasure {
  double widening = 1;
  double pitch = 1;
  double top = 0;
  double line = 1;
  // From the box's top inside its inset to the last of `lines` lines' bottom at `size` and `spacing`
  // (the host's proportional spacing scales every line, the first included), never less than the
  // engine's own estimate, lines × spacing × size.
  double extent(double size, double spacing, std::size_t lines) const;
};

// One face pair's table rows at one text size as the host draws the table writer's cells (their
// margins included), per point of size: a row of one line, and each further line of a cell.
struct HostTableRows {
  std::string latin, east_asian;
  double size = 0;
  double row = 0;
  double line = 0;
};

class HostLineTable {
 public:
  // Who drew the calibration: the converter's file.
  std::string host;
  std::vector<HostLineEntry> entries;
  std::vector<HostTableRows> table_rows;

  bool covers(std::string_view latin, std::string_view east_asian) const;
  std::optional<HostTextMeasure> measure(std::string_view latin, std::string_view east_asian, bool bold, double size,
                                         std::string_view text) const;
  // The height in points of a table row whose tallest cell holds `lines` lines at `size`, at the measured
  // size nearest to it (the larger of two); none when the faces' tables were not measured.
  std::optional<double> table_row_height(std::string_view latin, std::string_view east_asian, double size,
                                         std::size_t lines) const;
  // The faces the host drew in place of the named ones, "named → drawn" for each that differs.
  std::vector<std::string> substitutes() const;
  // The entries of these face pairs only.
  HostLineTable only(const std::vector<std::pair<std::string, std::string>>& faces) const;

  oxv::Json to_json() const;
  // Fails on any member of the wrong type or a length that is not a finite positive number.
  static oxv::Result<HostLineTable> from_json(const oxv::Json& json);
};

// The request member the table travels in, from the tool that measured it to the deck engine and, in
// the deck's saved request, to later checks and rebuilds of the same deck.
inline constexpr std::string_view kHostLinesMember = "host_lines";

// The table a request carries; none when it carries none or it cannot be read.
std::optional<HostLineTable> host_lines_of(const oxv::Json& request);

// The kinds of line a text holds.
std::vector<HostScript> host_scripts_of(std::string_view text);

// The sizes the calibration draws each face pair at, in text boxes and in tables.
const std::vector<double>& host_calibration_sizes();
const std::vector<double>& host_calibration_table_sizes();
// The calibration table: one line per row but one, whose first cell holds two; the first cell of each
// row starts with a word of its own.
const std::vector<std::vector<std::string>>& host_calibration_table();
// The lines a calibration box of one kind holds (two, so the pitch is measured).
const std::vector<std::string>& host_calibration_lines(HostScript script);

}  // namespace pptx_gen
