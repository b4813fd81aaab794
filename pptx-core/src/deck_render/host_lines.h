// The host's own line measures (pptx_gen/host_lines.h), taken by the office suite that renders the
// decks: a calibration deck written by the deck engine (each face pair at each calibration size, plain
// and bold, a box of two lines per kind of line) is converted to PDF once, on the converter's prepared
// profile, and read back by the rendered-text audit's extraction program; what the lines measure is
// kept beside that profile ("<profile>.lines.json") for every later deck, and another face pair is
// measured once when a deck first names it. ppt_create and ppt_preflight put the measures of the
// request's faces into the request (`measure_request_host_lines`), so the engine breaks and sizes its
// text boxes as the host draws them and the preflight says its line count is the host's.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "deck_render/render.h"
#include "deck_render/text_layout.h"
#include "pptx_gen/host_lines.h"

namespace deck_render {

using FacePair = std::pair<std::string, std::string>;  // Latin, East Asian

// The calibration deck's pages: per face pair, per size of host_calibration_sizes and plain and bold,
// one page IR page with one box of two lines per kind of line (the box's element id names it); then
// per face pair one page per size of host_calibration_table_sizes with the calibration table. Drawn by
// the page IR writer into a deck of the engine's at `path`.
std::vector<oxv::Json> host_calibration_pages(const std::vector<FacePair>& faces);
oxv::Status write_host_calibration_deck(const std::vector<FacePair>& faces, const std::filesystem::path& path);

// The measures from the calibration deck's pages as the extraction program read them; a box whose two
// lines, or a table whose rows, are not found on its page gives no entry.
struct HostCalibration {
  std::vector<pptx_gen::HostLineEntry> entries;
  std::vector<pptx_gen::HostTableRows> table_rows;
};
HostCalibration read_host_calibration(const std::vector<FacePair>& faces, const std::vector<text_layout::PdfPage>& pages);

// The host's table for `faces`: the kept one, completed by one calibration of the face pairs it lacks.
// The error says why there are none (no converter or PyMuPDF, a converter without a prepared profile, a
// calibration that failed); a failure is remembered for the process, so a converter that cannot
// calibrate is not asked again.
oxv::Result<pptx_gen::HostLineTable> host_line_table(const std::vector<FacePair>& faces, const RenderTools& tools = {});

// Puts the host's measures of the request's page IR faces into `request` (replacing any given), or
// takes them out where there are none, and returns the "line_prediction" record: its "basis"
// ("host_measured" or "engine_estimate"), "host_measured", the "host", the faces measured, the
// substitutes the host drew for faces it lacks, and a "message" that says what the line counts rest on.
oxv::Json measure_request_host_lines(oxv::Json& request, const RenderTools& tools = {});

}  // namespace deck_render
