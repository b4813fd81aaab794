/*
 * Measures how the office converter really lays out text in given font pairs, so that line counts
 * and heights can rest on its drawing and not on estimated character widths. A calibration deck is
 * written, converted to PDF and read back by position, so the page order and box geometry used in
 * writing must match those used in reading. Results are held per prepared office profile, in
 * process memory under one lock and in a JSON file beside the profile, and just the font pairs not
 * yet covered are calibrated. measure_request_host_lines is the outer step: it puts the table into
 * the request or reports that estimates apply.
 */
#include "deck_render/host_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>

#include "common/fs.h"
#include "common/text.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/document.h"
#include "pptx_gen/page_ir/render.h"
#include "pptx_gen/theme.h"
#include "pptx_gen/text_metrics.h"

namespace deck_render {

namespace {

namespace hlfs = std::filesystem;
using oxv::Json;
using pptx_gen::HostLineEntry;
using pptx_gen::HostLineTable;
using pptx_gen::HostScript;

// The index here is the box number on a text page: the writer puts script k in box k and the
// reader files the measures of box k under script k, so both depend on this order.
constexpr HostScript kHlScripts[] = {HostScript::Latin, HostScript::EastAsian, HostScript::Arabic, HostScript::Hebrew};
// The four boxes have their tops at 12, 144, 276 and 408, each 126 high with 6 between them, so
// the last ends at 534. Drawn lines are assigned to a box by position alone, which is why boxes
// must not overlap.
constexpr double kHlBoxX = 40, kHlBoxW = 880, kHlBoxH = 126, kHlBoxStep = 132, kHlBoxTop = 12;
constexpr double kHlTopInset = 3.6;  // the text writer's top inset, 45720 EMU
constexpr uint64_t kHlKeptLimit = 4 << 20;

std::atomic<uint64_t> g_hl_counter{0};

struct HlRemoveOnExit {
  hlfs::path dir;
  ~HlRemoveOnExit() {
    if (!dir.empty()) (void)oxv::fs::remove_all(dir);
  }
};

// Which face pair, weight and size page `p` of the calibration deck draws.
struct HlPage {
  std::size_t face;
  bool bold;
  double size;
};
// Size changes fastest, then weight, then face pair. With three sizes, page 10 has face 10 / 6 =
// 1, is bold because 10 / 3 = 3 is odd, and takes the second size because 10 % 3 = 1. This holds
// for the text pages only, which precede the table pages.
HlPage hl_page(std::size_t p) {
  const auto& sizes = pptx_gen::host_calibration_sizes();
  return {p / (2 * sizes.size()), (p / sizes.size()) % 2 == 1, sizes[p % sizes.size()]};
}

double hl_box_y(std::size_t k) { return kHlBoxTop + double(k) * kHlBoxStep; }

double hl_estimate(std::string_view text, bool bold, double size) {
  double width = 0;
  // Trimming keeps spaces at either end of an extracted line out of the estimate that its drawn
  // width is divided by.
  for (char32_t c : oxv::text::to_chars32(oxv::text::trim(text))) width += pptx_gen::estimate_char_width(c, bold, size);
  return width;
}

// The measures of box `k` of a page from the lines drawn in it: pieces of one line (a change of face can
// split it) are one row.
std::optional<pptx_gen::HostLineMetrics> hl_measure_box(const text_layout::PdfPage& page, std::size_t k, bool bold,
                                                        double size) {
  const double y0 = hl_box_y(k), y1 = y0 + kHlBoxH;
  struct Row {
    double top, bottom;
    std::string face;
  };
  // These pointers refer into `page`, so they must not outlive this call.
  std::vector<const text_layout::PdfLine*> lines;
  for (const auto& block : page.blocks)
    for (const auto& line : block.lines) {
      const auto& b = line.bbox;
      const double middle = (b[1] + b[3]) / 2;
      // Keeps lines whose direction is (1, 0) within 0.01. The negated comparisons also drop a
      // direction that is NaN.
      if (!(std::abs(line.direction[0] - 1) < 0.01) || !(std::abs(line.direction[1]) < 0.01)) continue;
      // Sideways, a line may stick out of the box by up to 10. Vertically its middle decides, so a
      // tall line that crosses the box's edge still counts for the box that holds most of it.
      if (b[0] < kHlBoxX - 10 || b[2] > kHlBoxX + kHlBoxW + 10 || middle < y0 || middle > y1) continue;
      if (oxv::text::trim(line.text).empty()) continue;
      lines.push_back(&line);
    }
  // The merging below compares a line with the last row only, so the lines must come in order of
  // their tops.
  std::sort(lines.begin(), lines.end(), [](const auto* a, const auto* b) { return a->bbox[1] < b->bbox[1]; });
  std::vector<Row> rows;
  pptx_gen::HostLineMetrics out;
  for (const auto* line : lines) {
    const double middle = (line->bbox[1] + line->bbox[3]) / 2;
    // A line whose middle lies inside the last row belongs to it, and the row grows to hold both.
    // With a row from 20 to 44, a piece from 22 to 42 (middle 32) joins it, while a line from 44
    // to 68 (middle 56) starts a new row.
    if (!rows.empty() && middle > rows.back().top && middle < rows.back().bottom) {
      rows.back().top = std::min(rows.back().top, line->bbox[1]);
      rows.back().bottom = std::max(rows.back().bottom, line->bbox[3]);
    } else {
      rows.push_back({line->bbox[1], line->bbox[3], line->spans.empty() ? std::string() : line->spans.front().font});
    }
    const double estimate = hl_estimate(line->text, bold, size);
    // The widest ratio of drawn to estimated width wins: 220 drawn against 200 estimated gives
    // 1.1. Lines estimated at no more than one font size are skipped, which also keeps a zero
    // estimate from being a divisor.
    if (estimate > size) out.widening = std::max(out.widening, (line->bbox[2] - line->bbox[0]) / estimate);
  }
  // Pitch is the distance between rows, so a single row cannot give one.
  if (rows.size() < 2) return std::nullopt;
  double tallest = 0;
  for (const auto& row : rows) tallest = std::max(tallest, row.bottom - row.top);
  // The average step between row tops, per unit of font size: tops at 20, 44 and 68 with size 20
  // give 48 / 2 / 20 = 1.2.
  out.pitch = (rows.back().top - rows.front().top) / double(rows.size() - 1) / size;
  // The gap between the inset and the first row. In box 0 the text area starts at 12 + 3.6 = 15.6,
  // so a first top of 17.6 at size 20 gives 0.1. A row drawn higher than that counts as 0.
  out.top = std::max(rows.front().top - (y0 + kHlTopInset), 0.0) / size;
  out.line = tallest / size;
  out.drawn_face = rows.front().face;
  // One sum tests all four measures, since an infinite or NaN term leaves it non-finite.
  if (!(out.pitch > 0) || !(out.line > 0) || !std::isfinite(out.pitch + out.line + out.top + out.widening))
    return std::nullopt;
  return out;
}

// A table page's rows: the top of the first line whose text starts with each row's first word, then a
// row of one line (from one one-line row to the next) and each further line of a cell (within the
// two-line cell and from its row to the next), per point of size.
std::optional<std::pair<double, double>> hl_measure_table(const text_layout::PdfPage& page, double size) {
  std::vector<std::string> marks;
  for (const auto& row : pptx_gen::host_calibration_table()) {
    const std::string& first = row.front();
    marks.push_back(first.substr(0, first.find(' ')));
  }
  const std::size_t second_line = pptx_gen::host_calibration_table()[3].front().find('\n');
  // The second line of the two-line cell gets a mark of its own at index 4, which moves the marks
  // of the rows after it up by one. The next statement cuts it to its first word like the others.
  marks.insert(marks.begin() + 4, pptx_gen::host_calibration_table()[3].front().substr(second_line + 1, std::string::npos));
  marks[4] = marks[4].substr(0, marks[4].find(' '));
  std::vector<std::optional<double>> tops(marks.size());
  for (const auto& block : page.blocks)
    for (const auto& line : block.lines) {
      const std::string text(oxv::text::trim(line.text));
      // The topmost match wins whatever the order of the blocks, so a mark must not also begin a
      // line higher up the page.
      for (std::size_t i = 0; i < marks.size(); ++i)
        if (text.starts_with(marks[i]) && (!tops[i] || line.bbox[1] < *tops[i])) tops[i] = line.bbox[1];
    }
  // 0 header, 1 and 2 one-line rows, 3 and 4 the two lines of the two-line row, 5 the row after it.
  if (std::any_of(tops.begin(), tops.end(), [](const auto& t) { return !t; })) return std::nullopt;
  const double row = *tops[2] - *tops[1];
  // The larger of two readings: the step between the cell's two lines, and what the two-line row
  // takes beyond a one-line row. At size 10 with tops 1 to 5 at 40, 60, 80, 92 and 113, the row is
  // 20 and the line is max(12, 33 - 20) = 13, returned as 2.0 and 1.3.
  const double line = std::max(*tops[4] - *tops[3], *tops[5] - *tops[3] - row);
  if (!(row > 0) || !(line > 0)) return std::nullopt;
  return std::pair(row / size, line / size);
}

// The file the measures are kept in beside the prepared profile.
hlfs::path hl_kept_path(const hlfs::path& profile) { return profile.parent_path() / (profile.filename().string() + ".lines.json"); }

// A file that is absent, unreadable or not a valid table yields an empty table, so the faces are
// simply calibrated again.
HostLineTable hl_read_kept(const hlfs::path& file) {
  auto bytes = oxv::fs::read_regular_file(file, kHlKeptLimit);
  if (!bytes) return {};
  auto json = oxv::json::parse(*bytes);
  if (!json) return {};
  return HostLineTable::from_json(*json).value_or(HostLineTable{});
}

// One calibration of `faces` by the converter: the deck, its PDF, its lines.
oxv::Result<HostCalibration> hl_calibrate(const std::vector<FacePair>& faces, const std::string& converter,
                                                    const std::string& interpreter, const RenderTools& tools) {
  OXV_TRY(const hlfs::path base, oxv::fs::instance_private_dir());
  // The process id and the counter keep the folder names of concurrent processes and successive
  // calls apart.
  const hlfs::path dir = base / fmt::format("host-lines-{}-{}", ::getpid(), g_hl_counter.fetch_add(1));
  if (::mkdir(dir.c_str(), 0700) != 0) return oxv::fail("host_lines_scratch: " + dir.string());
  // Armed only after mkdir has succeeded, so a folder that already existed under this name is not
  // removed.
  HlRemoveOnExit cleanup{dir};
  const hlfs::path deck = dir / "calibration.pptx";
  if (auto made = write_host_calibration_deck(faces, deck); !made)
    return oxv::fail("host_lines_calibration_deck: " + made.error());
  const hlfs::path out = dir / "out";
  if (::mkdir(out.c_str(), 0700) != 0) return oxv::fail("host_lines_scratch: " + out.string());
  auto conversion = run_office_conversion(converter, deck, "pdf", out, dir, tools);
  if (!conversion) return oxv::fail("host_lines_conversion: " + conversion.error().message);
  if (!conversion->run || conversion->run->timed_out || !conversion->run->status.success())
    return oxv::fail("host_lines_conversion_failed");
  const hlfs::path pdf = pdf_output_path(out, deck);
  OXV_TRY(const text_layout::ExtractedPages extracted, text_layout::extract_pdf_pages(pdf, interpreter));
  auto calibration = read_host_calibration(faces, extracted.pages);
  // Table rows alone do not make a calibration: without one measured text box the whole attempt
  // fails.
  if (calibration.entries.empty()) return oxv::fail("host_lines_calibration_unread");
  return calibration;
}

// Every member is guarded by `lock` and keyed by the path of the kept file, so another profile has
// its own measures and failures.
struct HlState {
  std::mutex lock;
  std::map<std::string, HostLineTable> kept;                   // by kept file
  std::map<std::string, std::set<FacePair>> failed;            // by kept file: the faces that did not calibrate
  std::map<std::string, std::string> failed_reason;            // by kept file
};
HlState& hl_state() {
  static HlState state;
  return state;
}

}  // namespace

// Page order is a contract with read_host_calibration: all text pages in hl_page order, then the
// table pages by face pair and size. One face pair with three sizes and two table sizes gives 6 +
// 2 = 8 pages.
std::vector<Json> host_calibration_pages(const std::vector<FacePair>& faces) {
  std::vector<Json> pages;
  for (std::size_t p = 0; p < faces.size() * 2 * pptx_gen::host_calibration_sizes().size(); ++p) {
    const HlPage page = hl_page(p);
    Json elements = Json::array();
    for (std::size_t k = 0; k < std::size(kHlScripts); ++k) {
      std::string text;
      for (const auto& line : pptx_gen::host_calibration_lines(kHlScripts[k])) text += (text.empty() ? "" : "\n") + line;
      elements.push_back({{"id", fmt::format("line_{}", pptx_gen::host_script_name(kHlScripts[k]))},
                          {"kind", "text"},
                          {"overflow", "fail"},
                          {"bounds", {{"x", kHlBoxX}, {"y", hl_box_y(k)}, {"w", kHlBoxW}, {"h", kHlBoxH}}},
                          {"text", std::move(text)},
                          {"style",
                           {{"role", page.size < 12 ? "caption" : "body"},
                            {"font_size", page.size},
                            {"line_height", 1.0},
                            {"color", "#000000"},
                            {"bold", page.bold},
                            {"latin_font", faces[page.face].first},
                            {"east_asian_font", faces[page.face].second}}}});
    }
    pages.push_back({{"elements", std::move(elements)}});
  }
  // Then per face pair one table page per table size.
  for (const auto& [latin, east_asian] : faces)
    for (double size : pptx_gen::host_calibration_table_sizes())
      pages.push_back({{"elements",
                        {{{"id", "rows"},
                          {"kind", "table"},
                          {"overflow", "fail"},
                          {"bounds", {{"x", kHlBoxX}, {"y", kHlBoxTop}, {"w", kHlBoxW}, {"h", 500}}},
                          {"rows", pptx_gen::host_calibration_table()},
                          {"style", {{"font_size", size}, {"latin_font", latin}, {"east_asian_font", east_asian}}}}}}});
  return pages;
}

oxv::Status write_host_calibration_deck(const std::vector<FacePair>& faces, const hlfs::path& path) {
  const std::vector<Json> pages = host_calibration_pages(faces);
  // The engine's deck of as many pages, each page then drawn by the page writer on its own: the deck's
  // typography is one per role, the calibration's is one per page.
  Json outline = Json::array(), frame = Json::array();
  for (std::size_t p = 0; p < pages.size(); ++p) {
    outline.push_back({{"page_type", "content"}, {"title", "calibration"}});
    frame.push_back({{"elements",
                      {{{"id", "frame"}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 40}, {"y", 40}, {"w", 400}, {"h", 60}}},
                        {"text", "calibration"}, {"style", {{"role", "body"}, {"font_size", 14}, {"color", "#000000"}}}}}}});
  }
  OXV_TRY(auto made, pptx_gen::engine::create_deck(
                         Json{{"outline", std::move(outline)},
                              {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", std::move(frame)}}}},
                         path));
  OXV_TRY(auto document, pptx_gen::PptxDocument::open(made.path));
  // Slides are replaced by index below and later read back by page number, so the counts must
  // agree.
  if (document.slides.size() != pages.size()) return oxv::fail("calibration deck has another page count");
  const pptx_gen::Theme theme = pptx_gen::Theme::preset("executive-clean");
  for (std::size_t p = 0; p < pages.size(); ++p) {
    OXV_TRY(auto drawn, pptx_gen::page_ir::render_page(pages[p], theme, {}));
    OXV_TRY_VOID(document.replace_slide_xml(p, std::move(drawn.slide_xml)));
  }
  return document.save(path);
}

HostCalibration read_host_calibration(const std::vector<FacePair>& faces, const std::vector<text_layout::PdfPage>& pages) {
  HostCalibration calibration;
  std::vector<HostLineEntry>& out = calibration.entries;
  const std::size_t count = faces.size() * 2 * pptx_gen::host_calibration_sizes().size();
  const std::size_t tables = faces.size() * pptx_gen::host_calibration_table_sizes().size();
  // With a different page count no page can be matched to its face and size, so nothing is
  // measured and hl_calibrate reports the empty result as a failure.
  if (pages.size() != count + tables) return calibration;
  for (std::size_t t = 0; t < tables; ++t) {
    // Table pages follow the `count` text pages. With three sizes, two table sizes and two face
    // pairs, t = 3 is page 12 + 3 = 15: the second face pair at the second table size.
    const std::size_t face = t / pptx_gen::host_calibration_table_sizes().size();
    const double size = pptx_gen::host_calibration_table_sizes()[t % pptx_gen::host_calibration_table_sizes().size()];
    if (auto rows = hl_measure_table(pages[count + t], size))
      calibration.table_rows.push_back({faces[face].first, faces[face].second, size, rows->first, rows->second});
  }
  for (std::size_t p = 0; p < count; ++p) {
    const HlPage page = hl_page(p);
    for (std::size_t k = 0; k < std::size(kHlScripts); ++k) {
      auto metrics = hl_measure_box(pages[p], k, page.bold, page.size);
      // A box that cannot be measured leaves out its own entry only; the other scripts of the page
      // are still recorded.
      if (!metrics) continue;
      out.push_back({faces[page.face].first, faces[page.face].second, page.bold, page.size, kHlScripts[k], std::move(*metrics)});
    }
  }
  return calibration;
}

oxv::Result<HostLineTable> host_line_table(const std::vector<FacePair>& faces, const RenderTools& tools) {
  const auto converter = resolve_converter(tools);
  if (!converter) return oxv::fail("host_converter_unavailable");
  const auto interpreter = resolve_pymupdf(tools);
  if (!interpreter) return oxv::fail("rendered_text_extractor_unavailable");
  const auto profile = prepared_office_profile(converter->file.string(), tools, render_locale());
  if (!profile) return oxv::fail("host_profile_unavailable");
  const hlfs::path kept_file = hl_kept_path(*profile);
  const std::string key = kept_file.string();
  HlState& state = hl_state();
  // Held through the calibration too: a second caller waits and then finds the measures in the
  // table instead of starting the converter again.
  std::lock_guard guard(state.lock);
  auto it = state.kept.find(key);
  if (it == state.kept.end()) it = state.kept.emplace(key, hl_read_kept(kept_file)).first;
  HostLineTable& table = it->second;
  std::vector<FacePair> missing;
  std::set<FacePair>& failed = state.failed[key];
  // Faces that failed earlier in this process are not tried again, which spares each later request
  // another conversion.
  for (const auto& face : faces)
    if (!table.covers(face.first, face.second) && !failed.contains(face)) missing.push_back(face);
  if (!missing.empty()) {
    auto measured = hl_calibrate(missing, converter->file.string(), interpreter->file.string(), tools);
    if (!measured) {
      // All missing faces share one deck, so its failure counts against each of them.
      failed.insert(missing.begin(), missing.end());
      state.failed_reason[key] = measured.error();
    } else {
      table.host = converter->file.string();
      table.entries.insert(table.entries.end(), measured->entries.begin(), measured->entries.end());
      table.table_rows.insert(table.table_rows.end(), measured->table_rows.begin(), measured->table_rows.end());
      // Kept for the next process; a write that fails only costs a calibration then.
      (void)oxv::fs::write_file_atomic(kept_file, oxv::json::compact(table.to_json()), {.sync = false});
    }
  }
  HostLineTable out = table.only(faces);
  if (out.entries.empty()) {
    // The reason is the last one stored for this profile and may come from an earlier call.
    auto reason = state.failed_reason.find(key);
    return oxv::fail(reason != state.failed_reason.end() ? reason->second : std::string("host_lines_unmeasured"));
  }
  return out;
}

Json measure_request_host_lines(Json& request, const RenderTools& tools) {
  // Drops a table that came in with the request, so that every early return below leaves none
  // behind and a later one can only come from this measurement.
  if (request.is_object()) request.erase(std::string(pptx_gen::kHostLinesMember));
  const std::vector<FacePair> faces = pptx_gen::engine::page_ir_text_faces(request);
  const auto estimate = [](std::string reason) {
    return Json{{"basis", "engine_estimate"},
                {"host_measured", false},
                {"reason", std::move(reason)},
                {"message",
                 "文本框的行数与高度按引擎字宽与行高估算；宿主（LibreOffice、PowerPoint）排出的字宽与行距可能更大，"
                 "预检不能预测宿主排版，文字是否排在框内以渲染后 inspect_deck 的逐页审校为准。"}};
  };
  if (faces.empty()) return estimate("no_page_ir_text");
  auto table = host_line_table(faces, tools);
  if (!table) return estimate(table.error());
  Json measured = Json::array(), unmeasured = Json::array();
  for (const auto& [latin, east_asian] : faces)
    (table->covers(latin, east_asian) ? measured : unmeasured).push_back(Json::array({latin, east_asian}));
  Json substitutes = Json::array();
  for (auto& s : table->substitutes()) substitutes.push_back(std::move(s));
  // With two face pairs of which one is covered, the basis is "host_measured_partly" and
  // host_measured is false, although the table is still attached.
  const bool all = unmeasured.empty();
  std::string message = fmt::format(
      "文本框按宿主 {} 实测的行距、首行位置与字宽断行并定高：预检判为排得下的文本框，宿主排出的文字也在框内。", table->host);
  if (!substitutes.empty())
    message += fmt::format("宿主缺少部分字体，以替代字体排版并按替代字体实测：{}。", oxv::json::compact(substitutes));
  if (!all) message += "未能实测的字体组合仍按引擎估算，以渲染后 inspect_deck 的逐页审校为准。";
  request[std::string(pptx_gen::kHostLinesMember)] = table->to_json();
  return Json{{"basis", all ? "host_measured" : "host_measured_partly"},
              {"host_measured", all},
              {"host", table->host},
              {"faces_measured", std::move(measured)},
              {"faces_estimated", std::move(unmeasured)},
              {"substitutes", std::move(substitutes)},
              {"message", std::move(message)}};
}

}  // namespace deck_render
