// The project's own office engine pack (quillmark-headless/ in the source tree, its packages installed
// by scripts/setup.sh), run through the real runner with a workspace of its own; and the outside
// readers (python-docx, openpyxl, pdftotext, LibreOffice) that check what it writes.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "agent/quillmark_bridge/location.h"
#include "agent/quillmark_bridge/runner.h"
#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/text.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace oxv::testing {

// The pack folder; fails with how to install what is missing.
inline std::filesystem::path quillmark_engine_pack() {
  const std::filesystem::path pack = std::filesystem::path(OXV_SOURCE_DIR) / "quillmark-headless";
  if (!std::filesystem::exists(pack / "node_modules") || !std::filesystem::exists(pack / "wasm" / "pdfium.wasm") ||
      !std::filesystem::exists(pack / "wasm" / "xlsx-sidecar.wasm"))
    throw std::runtime_error("the engine pack's packages are missing: run `bash scripts/setup.sh --test` "
                             "(it runs `npm ci` in quillmark-headless/)");
  if (!oxv::process::find_in_path("node"))
    throw std::runtime_error("node is missing: install it with `apt-get install nodejs`");
  return pack;
}

struct QuillmarkEngine {
  TempHome home;
  oxv::settings::ScopedOverrides overrides;
  std::filesystem::path workspace = home.root() / "ws";

  QuillmarkEngine() {
    std::filesystem::create_directories(workspace);
    overrides.set(std::string(agent::quillmark_bridge::kHeadlessDirSetting), quillmark_engine_pack().string());
    overrides.set(std::string(agent::quillmark_bridge::kCliSetting), std::nullopt);
  }

  // One engine run: the subcommand and its arguments, "--json" added at the end.
  oxv::Result<oxv::Json> run(std::string_view subcommand, std::vector<std::string> args,
                             std::vector<std::filesystem::path> extra_roots = {}) {
    args.push_back("--json");
    return agent::quillmark_bridge::run_quillmark_cli(workspace, extra_roots, subcommand, args, std::nullopt);
  }

  // The same, failing the test when the engine fails.
  oxv::Json ok(std::string_view subcommand, std::vector<std::string> args,
               std::vector<std::filesystem::path> extra_roots = {}) {
    auto result = run(subcommand, std::move(args), std::move(extra_roots));
    EXPECT_TRUE(result.has_value()) << subcommand << ": " << (result ? "" : result.error());
    return result ? *result : oxv::Json();
  }

  std::filesystem::path file(const std::string& name) const { return workspace / name; }
};

// Runs a Python 3 script with `args` (sys.argv[1:]); its standard output. A failure fails the test with
// the script's standard error.
// Debian's python3, where python3-docx and python3-openpyxl are installed, before any other on PATH.
inline std::string python_check(const std::string& script, const std::vector<std::string>& args = {}) {
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::vector<std::string> argv{python, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = oxv::process::run(argv);
  EXPECT_TRUE(run.has_value()) << "python3 is needed (apt-get install python3 python3-docx python3-openpyxl): "
                               << (run ? "" : run.error());
  if (!run) return "";
  EXPECT_TRUE(run->success()) << run->err;
  return run->out;
}

// The "Sheet!A1 value" lines a checking script prints, as a map from the cell to the rest of its line;
// a line without a space is passed over.
inline std::map<std::string, std::string> cell_value_lines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Python defining `key(cell)` for openpyxl cells: the value a cell caches as "number <15 significant
// digits>", "text <repr>", "boolean <value>", "error <code>" or "empty". LibreOffice writes numbers with
// 15 significant digits, rounding the shortest decimal of the value half up; the engine's values are
// written whole and compared so rounded. Scripts comparing the two start with it.
inline constexpr const char* kCachedValueKeyPy = R"PY(
from decimal import Decimal, ROUND_HALF_UP
def digits15(v):
    d = Decimal(repr(float(v)))
    if d == 0: return '0'
    return format(d.quantize(Decimal(1).scaleb(d.adjusted() - 14), rounding=ROUND_HALF_UP).normalize(), 'f')
def key(c):
    v = c.value
    if v is None: return 'empty'
    if c.data_type == 'e': return 'error %s' % v
    if isinstance(v, bool): return 'boolean %s' % v
    if isinstance(v, (int, float)): return 'number %s' % digits15(v)
    return 'text %r' % v
)PY";

// Python printing, after kCachedValueKeyPy, one line a formula cell of a workbook (argv[1]) against the
// same computed by LibreOffice (argv[2]): "Sheet!A1<TAB>engine<TAB>LibreOffice", each value as key()
// gives it ("empty" for no cached value).
inline constexpr const char* kCachedAgainstLibreOfficePy = R"PY(
import sys, openpyxl
formulas = openpyxl.load_workbook(sys.argv[1])
ours = openpyxl.load_workbook(sys.argv[1], data_only=True)
theirs = openpyxl.load_workbook(sys.argv[2], data_only=True)
for ws in formulas:
    for row in ws.iter_rows():
        for c in row:
            if c.data_type == 'f':
                print('%s!%s\t%s\t%s' % (ws.title, c.coordinate, key(ours[ws.title][c.coordinate]),
                                         key(theirs[ws.title][c.coordinate])))
)PY";

// Each formula cell of `book` with its cached value and LibreOffice's in `theirs`, as
// kCachedAgainstLibreOfficePy lists them.
struct CachedAgainstLibreOffice {
  std::string cell, ours, theirs;
};
inline std::vector<CachedAgainstLibreOffice> cached_against_libreoffice(const std::filesystem::path& book,
                                                                        const std::filesystem::path& theirs) {
  std::vector<CachedAgainstLibreOffice> out;
  std::istringstream lines(
      python_check(std::string(kCachedValueKeyPy) + kCachedAgainstLibreOfficePy, {book.string(), theirs.string()}));
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find('\t');
    const auto second = line.find('\t', first + 1);
    EXPECT_NE(second, std::string::npos) << line;
    if (second == std::string::npos) continue;
    out.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return out;
}

// The workbook LibreOffice computes from `book` once every formula's cached value is taken out (LibreOffice
// computes the formulas that hold none), converted in a profile of the workspace's own into
// "<workspace>/lo/<book's name>-bare.xlsx". An empty path, with the test failed, when LibreOffice does not run.
inline std::filesystem::path libreoffice_recomputed(const QuillmarkEngine& engine, const std::filesystem::path& book) {
  const std::filesystem::path bare = engine.file(book.stem().string() + "-bare.xlsx");
  python_check(R"(
import sys, zipfile, re
src = zipfile.ZipFile(sys.argv[1]); out = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)
for item in src.infolist():
    data = src.read(item.filename)
    if item.filename.startswith('xl/worksheets/sheet'):
        data = re.sub(rb'(<f[^>]*>[^<]*</f>)<v>[^<]*</v>', rb'\1', data)
    out.writestr(item, data)
out.close()
)",
               {book.string(), bare.string()});
  auto converted = oxv::process::run({"soffice", "-env:UserInstallation=file://" + engine.file("lo-profile").string(),
                                      "--headless", "--convert-to", "xlsx", "--outdir", engine.file("lo").string(),
                                      bare.string()});
  EXPECT_TRUE(converted.has_value() && converted->success())
      << "LibreOffice is needed (apt-get install libreoffice-calc): " << (converted ? converted->err : converted.error());
  if (!converted || !converted->success()) return {};
  return engine.file("lo") / bare.filename();
}

// The text of a PDF by pdftotext (poppler-utils).
inline std::string pdf_text(const std::filesystem::path& pdf) {
  auto run = oxv::process::run({"pdftotext", "-layout", pdf.string(), "-"});
  EXPECT_TRUE(run.has_value() && run->success()) << "pdftotext is needed (apt-get install poppler-utils)";
  return run ? run->out : "";
}

// A PDF written with the pack's pdf-lib: a Letter portrait page ("Harbour budget review" at 18 pt over
// "second line of page one" at 12 pt) and an A4 landscape page ("Landscape appendix"), with the title
// "Quarterly Plan" and the author "Ada Quill".
inline void write_two_page_pdf(const std::filesystem::path& out) {
  const std::string script = R"JS(
const {PDFDocument, StandardFonts} = require(process.argv[1]);
(async () => {
  const doc = await PDFDocument.create();
  doc.setTitle('Quarterly Plan');
  doc.setAuthor('Ada Quill');
  const font = await doc.embedFont(StandardFonts.Helvetica);
  let page = doc.addPage([612, 792]);
  page.drawText('Harbour budget review', {x: 50, y: 700, font, size: 18});
  page.drawText('second line of page one', {x: 50, y: 670, font, size: 12});
  page = doc.addPage([842, 595]);
  page.drawText('Landscape appendix', {x: 50, y: 500, font, size: 18});
  require('fs').writeFileSync(process.argv[2], await doc.save());
})().catch((e) => { console.error(e); process.exit(1); });
)JS";
  const std::filesystem::path pdf_lib = quillmark_engine_pack() / "node_modules" / "pdf-lib";
  auto run = oxv::process::run({"node", "-e", script, pdf_lib.string(), out.string()});
  ASSERT_TRUE(run.has_value() && run->success())
      << "node with the pack's pdf-lib is needed (apt-get install nodejs; bash scripts/setup.sh --test): "
      << (run ? run->err : run.error());
}

}  // namespace oxv::testing
