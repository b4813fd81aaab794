// Template text slots over a 200-slide deck that LibreOffice converts from its flat XML form: our open
// plus slot collection and slot descriptions of every slide, against Debian's python3 opening the same
// deck with zipfile and listing every paragraph's text with xml.etree. Both sides time themselves
// in-process over alternating rounds; the counters give the medians and their ratio. Also the host font
// catalog built by a whole process of ours against `fc-list : family`, alternating, medians and ratio.
// Template loading: load plus probe of the same deck against python3 reading every part with zipfile and
// parsing slides and layouts with xml.etree, in-process on both sides, with each side's peak memory; and
// one metafile's first load (conversion by Inkscape) against its cached load.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>

#include "common/font_catalog.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "pptx_gen/document.h"
#include "pptx_gen/template/probe.h"
#include "pptx_gen/template/slot_edit.h"
#include "pptx_gen/vector_media.h"

namespace {

// The flat deck's page loop runs from 1 to this count, so it sets how much work the slot race and
// the load race share; both use the one converted deck.
constexpr int kTemplateBenchSlides = 200;
// Odd on purpose of the median: with 5 samples, index 5 / 2 = 2 is the true middle one. The
// metafile bench also makes one cache folder per round from it.
constexpr int kTemplateBenchRounds = 5;

// Prints "seconds count" on one line, which the caller splits at the space. The clock starts after
// the imports, so neither these nor the interpreter's start-up count. The full match on the part
// name keeps relationship parts out, and the numeric sort key puts slide10 after slide2.
// Paragraphs whose joined text is empty are not counted.
constexpr const char* kTemplateBenchPy = R"(
import sys, time, zipfile, re
import xml.etree.ElementTree as ET
A = "{http://schemas.openxmlformats.org/drawingml/2006/main}"
start = time.perf_counter()
count = 0
with zipfile.ZipFile(sys.argv[1]) as z:
    names = sorted((n for n in z.namelist() if re.fullmatch(r"ppt/slides/slide\d+\.xml", n)),
                   key=lambda n: int(re.search(r"\d+", n.rsplit("/", 1)[1]).group()))
    for name in names:
        root = ET.fromstring(z.read(name))
        for p in root.iter(A + "p"):
            text = "".join(t.text or "" for t in p.iter(A + "t"))
            if text:
                count += 1
print(time.perf_counter() - start, count)
)";

// Prints "seconds parsed peak", three fields that callers take apart by the first and last space.
// Every part is read into memory before any is parsed, so the peak covers the whole unpacked
// package plus the parse trees, while only slide and layout XML is parsed.
constexpr const char* kTemplateLoadBenchPy = R"(
import sys, time, zipfile
import xml.etree.ElementTree as ET
# The peak of this process's own memory: getrusage's maxrss carries the spawning process's peak across exec.
def peak_kib():
    with open("/proc/self/status") as status:
        return int(next(l for l in status if l.startswith("VmHWM:")).split()[1])
start = time.perf_counter()
parsed = 0
with zipfile.ZipFile(sys.argv[1]) as z:
    parts = {n: z.read(n) for n in z.namelist() if not n.endswith("/")}
for name, data in parts.items():
    if (name.startswith("ppt/slides/slide") or name.startswith("ppt/slideLayouts/slideLayout")) and name.endswith(".xml"):
        ET.fromstring(data)
        parsed += 1
print(time.perf_counter() - start, parsed, peak_kib())
)";

// Owns one scratch directory for the life of the object. An empty path means that the directory
// could not be made.
class TemplateBenchFolder {
 public:
  TemplateBenchFolder() {
    // The pattern is relative, so the directory appears under the working directory. mkdtemp
    // overwrites the six X characters in place, which is why this is a mutable string and not a
    // literal.
    std::string pattern = "pptx_template_bench-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = std::filesystem::absolute(pattern);
  }
  // The emptiness check keeps a failed creation from turning into a removal of an empty path. The
  // result of the removal is dropped, as a destructor has nobody to report it to.
  ~TemplateBenchFolder() {
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Created at the first call and removed at normal process exit, so the converted decks, the
// LibreOffice profile and the metafile caches stay available to every benchmark in between.
TemplateBenchFolder& template_bench_folder() {
  static TemplateBenchFolder folder;
  return folder;
}

// Each page carries a title, an outline of three items and a 2 by 2 table, so the source holds 1 +
// 3 + 4 = 8 text paragraphs a slide, 1600 over 200 slides. That gives a scale for reading the slot
// and paragraph counters.
std::string template_bench_flat_deck() {
  std::string pages;
  for (int i = 1; i <= kTemplateBenchSlides; ++i) {
    // The page number is the only argument and is reused by position as {0}: in the page name,
    // twice in the title and in the last table cell. The text therefore differs from slide to
    // slide, and any literal brace added here would have to be doubled.
    pages += fmt::format(
        R"(<draw:page draw:name="p{0}" draw:master-page-name="Default">)"
        R"(<draw:frame presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="23cm" svg:height="2cm"><draw:text-box><text:p>第{0}页 Slide {0}</text:p></draw:text-box></draw:frame>)"
        R"(<draw:frame presentation:class="outline" svg:x="1cm" svg:y="3cm" svg:width="11cm" svg:height="8cm"><draw:text-box><text:list>)"
        R"(<text:list-item><text:p>Revenue grew in every region</text:p></text:list-item><text:list-item><text:p>客户满意度提升 12%</text:p></text:list-item>)"
        R"(<text:list-item><text:p>Next steps agreed</text:p></text:list-item></text:list></draw:text-box></draw:frame>)"
        R"(<draw:frame svg:x="13cm" svg:y="3cm" svg:width="10cm" svg:height="3cm"><table:table><table:table-column/><table:table-column/>)"
        R"(<table:table-row><table:table-cell><text:p>Region</text:p></table:table-cell><table:table-cell><text:p>Amount</text:p></table:table-cell></table:table-row>)"
        R"(<table:table-row><table:table-cell><text:p>North</text:p></table:table-cell><table:table-cell><text:p>{0}</text:p></table:table-cell></table:table-row>)"
        R"(</table:table></draw:frame></draw:page>)",
        i);
  }
  // The page measures 25.4 by 14.288 cm, a 16:9 shape, and the frames above stay inside it: the
  // table, for instance, ends at 13 + 10 = 23 cm. The master page name must match the one each
  // draw:page refers to.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:automatic-styles><style:page-layout style:name="PM1"><style:page-layout-properties fo:page-width="25.4cm" fo:page-height="14.288cm"/></style:page-layout></office:automatic-styles>
<office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1"/></office:master-styles>
<office:body><office:presentation>)" +
         pages + "</office:presentation></office:body></office:document>";
}

// The static initialiser runs the conversion at most once per process and keeps a failure too, as
// an empty path, so a later benchmark skips at once instead of trying again. Callers fetch the
// deck before their timing loop, which keeps the conversion out of the figures.
const std::filesystem::path& template_bench_deck() {
  static const std::filesystem::path path = []() -> std::filesystem::path {
    const auto soffice = oxv::process::find_in_path("soffice");
    if (!soffice) return {};
    const auto folder = template_bench_folder().path();
    if (!oxv::fs::write_file_atomic(folder / "deck.fodp", template_bench_flat_deck())) return {};
    oxv::process::RunOptions options;
    // A large deck and a first start on a new profile can be slow, so the limit is ten minutes.
    options.timeout = std::chrono::seconds(600);
    options.environment = oxv::font_catalog::with_platform_fonts(oxv::settings::user_environment());
    // A profile inside the scratch folder keeps this run apart from a LibreOffice the user has
    // open, which would otherwise share the default profile. The output name is not passed:
    // LibreOffice takes the input's stem, so deck.fodp becomes deck.pptx in the output folder.
    auto out = oxv::process::run({soffice->string(), "-env:UserInstallation=file://" + (folder / "profile").string(), "--headless",
                                  "--convert-to", "pptx:Impress MS PowerPoint 2007 XML", "--outdir", folder.string(),
                                  (folder / "deck.fodp").string()},
                                 options);
    // A successful exit is not taken as proof of a result; the file itself must exist.
    if (!out || !out->success() || !std::filesystem::exists(folder / "deck.pptx")) return {};
    return folder / "deck.pptx";
  }();
  return path;
}

// A deck of kShapeBenchSlides slides with `shapes` shapes each (text boxes and filled rectangles in
// turn, on a grid), written by LibreOffice from its flat XML form; one per shape count, kept for the run.
constexpr int kShapeBenchSlides = 10;

// Builds the same envelope as the 200-slide deck, but with a variable number of small shapes on
// each page, so that the shape count is what changes between decks.
std::string template_bench_shapes_flat_deck(int shapes) {
  std::string pages;
  for (int i = 1; i <= kShapeBenchSlides; ++i) {
    pages += fmt::format(R"(<draw:page draw:name="p{0}" draw:master-page-name="Default">)", i);
    for (int s = 0; s < shapes; ++s) {
      // The grid has 40 columns and 20 rows: s = 85 gives column 5 and row 85 / 40 = 2, so x = 3.5
      // and y = 1.8. The steps of 0.6 and 0.65 cm exceed the shape size of 0.55 by 0.6, so shapes
      // do not overlap up to 800. From s = 800 the row wraps to 0 and shapes would land on earlier
      // ones.
      const double x = 0.5 + (s % 40) * 0.6, y = 0.5 + (s / 40 % 20) * 0.65;
      // Even numbers become text boxes and odd ones rectangles, so an even count such as 50 gives
      // 25 of each.
      if (s % 2 == 0)
        pages += fmt::format(
            R"(<draw:frame svg:x="{:.2f}cm" svg:y="{:.2f}cm" svg:width="0.55cm" svg:height="0.6cm"><draw:text-box><text:p>第{}页 {}</text:p></draw:text-box></draw:frame>)",
            x, y, i, s);
      else
        pages += fmt::format(
            R"(<draw:rect svg:x="{:.2f}cm" svg:y="{:.2f}cm" svg:width="0.55cm" svg:height="0.6cm"><text:p>{}</text:p></draw:rect>)", x,
            y, s);
    }
    pages += "</draw:page>";
  }
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:automatic-styles><style:page-layout style:name="PM1"><style:page-layout-properties fo:page-width="25.4cm" fo:page-height="14.288cm"/></style:page-layout></office:automatic-styles>
<office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1"/></office:master-styles>
<office:body><office:presentation>)" +
         pages + "</office:presentation></office:body></office:document>";
}

// Returns an empty path when the deck could not be made.
std::filesystem::path template_bench_shapes_deck(int shapes) {
  static std::map<int, std::filesystem::path> made;
  if (auto it = made.find(shapes); it != made.end()) return it->second;
  // Inserting the entry before the work starts records a failure as well: each early return below
  // leaves the empty path in the map, and the next call for this count finds it and does not
  // convert again. The reference stays valid because std::map does not move its elements.
  std::filesystem::path& path = made[shapes];
  const auto soffice = oxv::process::find_in_path("soffice");
  if (!soffice) return path;
  const auto folder = template_bench_folder().path();
  // The count is part of the file name, so decks for different counts sit side by side in the one
  // scratch folder.
  const std::string stem = fmt::format("shapes{}", shapes);
  if (!oxv::fs::write_file_atomic(folder / (stem + ".fodp"), template_bench_shapes_flat_deck(shapes))) return path;
  oxv::process::RunOptions options;
  options.timeout = std::chrono::seconds(600);
  options.environment = oxv::font_catalog::with_platform_fonts(oxv::settings::user_environment());
  // Uses the same profile folder as the 200-slide conversion, so whichever conversion comes later
  // finds a profile already set up.
  auto out = oxv::process::run({soffice->string(), "-env:UserInstallation=file://" + (folder / "profile").string(), "--headless",
                                "--convert-to", "pptx:Impress MS PowerPoint 2007 XML", "--outdir", folder.string(),
                                (folder / (stem + ".fodp")).string()},
                               options);
  // The only place that fills the map entry, reached when the run succeeded and the output exists.
  if (out && out->success() && std::filesystem::exists(folder / (stem + ".pptx"))) path = folder / (stem + ".pptx");
  return path;
}

// Takes its own copy to sort, so the caller's samples keep their round order. It needs at least
// one value. For 5, 1, 3, 9, 2 the sorted middle is 3, so one slow round does not shift the
// result; an even count would give the upper of the two middle values.
double template_bench_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Missing tools or a failed conversion skip the benchmark with a message instead of failing the
// run.
void BM_TemplateSlotsOverDeck(benchmark::State& state) {
  const auto& deck = template_bench_deck();
  if (deck.empty()) return state.SkipWithError("LibreOffice could not convert the deck: apt-get install libreoffice-impress-nogui");
  const auto python = oxv::process::find_in_path("python3");
  if (!python) return state.SkipWithError("apt-get install python3");
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    std::size_t our_slots = 0, their_paragraphs = 0;
    // The two sides take turns within each round, so a slow drift in machine load falls on both.
    for (int round = 0; round < kTemplateBenchRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      auto doc = pptx_gen::PptxDocument::open(deck);
      // After SkipWithError the benchmark loop must be left, hence the return from inside the
      // rounds.
      if (!doc) return state.SkipWithError(doc.error().c_str());
      // Reset each round, so the counter shows the slots of one pass over the deck and not the sum
      // of five.
      our_slots = 0;
      for (std::size_t i = 0; i < doc->slides.size(); ++i) {
        auto slots = pptx_gen::tmpl::current_document_text_slots(*doc, i);
        if (!slots) return state.SkipWithError(slots.error().c_str());
        our_slots += slots->size();
      }
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // The time spent starting this process is not measured here; the figure comes from what the
      // script prints.
      auto out = oxv::process::run({python->string(), "-c", kTemplateBenchPy, deck.string()});
      if (!out || !out->success()) return state.SkipWithError("python read failed");
      // For an output such as "0.41 1600" the part before the space is the time and the rest the
      // paragraph count; stoul stops at the trailing newline.
      const auto space = out->out.find(' ');
      theirs.push_back(std::stod(out->out.substr(0, space)));
      their_paragraphs = std::stoul(out->out.substr(space + 1));
    }
    const double ours_median = template_bench_median(ours), theirs_median = template_bench_median(theirs);
    // The registration asks for manual time, so this value is what the library reports; without it
    // the iteration would count as zero.
    state.SetIterationTime(ours_median);
    state.counters["ours_ms"] = ours_median * 1000;
    state.counters["python_ms"] = theirs_median * 1000;
    // Above 1 our side is the faster one: 400 ms against 100 ms gives 4.
    state.counters["python_over_ours"] = theirs_median / ours_median;
    state.counters["slots"] = double(our_slots);
    state.counters["python_paragraphs"] = double(their_paragraphs);
  }
}

// Unlike the other races, both sides are timed from here around the same run call, so process
// start, work and exit count equally for each.
void BM_FontCatalogAgainstFcList(benchmark::State& state) {
  const auto fc_list = oxv::process::find_in_path("fc-list");
  if (!fc_list) return state.SkipWithError("apt-get install fontconfig");
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < kTemplateBenchRounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      auto out = oxv::process::run({OXV_FONT_FAMILIES_ONCE});
      if (!out || !out->success()) return state.SkipWithError("font_families_once failed");
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      start = std::chrono::steady_clock::now();
      // The pattern ":" matches every font, and the element name limits the output to family
      // names.
      out = oxv::process::run({fc_list->string(), ":", "family"});
      if (!out || !out->success()) return state.SkipWithError("fc-list failed");
      theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double ours_median = template_bench_median(ours), theirs_median = template_bench_median(theirs);
    state.SetIterationTime(ours_median);
    state.counters["ours_ms"] = ours_median * 1000;
    state.counters["fc_list_ms"] = theirs_median * 1000;
    state.counters["fc_list_over_ours"] = theirs_median / ours_median;
  }
}

// On Linux ru_maxrss is in KiB. It is the high-water mark of this whole process and never falls,
// so it includes whatever ran earlier here, but not child processes such as python or LibreOffice.
long template_bench_peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_TemplateLoadAndProbe(benchmark::State& state) {
  const auto& deck = template_bench_deck();
  if (deck.empty()) return state.SkipWithError("LibreOffice could not convert the deck: apt-get install libreoffice-impress-nogui");
  const auto python = oxv::process::find_in_path("python3");
  if (!python) return state.SkipWithError("apt-get install python3");
  oxv::settings::ScopedOverrides settings;
  // Set once ahead of the loop, so every round probes under the same setting and the change itself
  // is not timed.
  settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", "preserve");
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    long their_peak = 0;
    for (int round = 0; round < kTemplateBenchRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      auto report = pptx_gen::tmpl::probe(deck.string(), {}, 12192000, 6858000);
      if (!report) return state.SkipWithError(report.error().c_str());
      // Keeps the compiler from dropping a result that nothing else reads. The report lives until
      // the round ends, so freeing it falls outside the measured span.
      benchmark::DoNotOptimize(report);
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      auto out = oxv::process::run({python->string(), "-c", kTemplateLoadBenchPy, deck.string()});
      if (!out || !out->success()) return state.SkipWithError("python read failed");
      const auto space = out->out.find(' ');
      theirs.push_back(std::stod(out->out.substr(0, space)));
      // The peak is the third field, so it is cut at the last space: "0.35 211 48000" yields
      // 48000. Each round starts a new interpreter, and the last round's value is the one
      // reported.
      their_peak = std::stol(out->out.substr(out->out.rfind(' ') + 1));
    }
    const double ours_median = template_bench_median(ours), theirs_median = template_bench_median(theirs);
    state.SetIterationTime(ours_median);
    state.counters["ours_ms"] = ours_median * 1000;
    state.counters["python_ms"] = theirs_median * 1000;
    state.counters["python_over_ours"] = theirs_median / ours_median;
    // Read after all rounds, so it covers repeated probes in one process, while the python figure
    // covers a single load.
    state.counters["ours_peak_kib"] = double(template_bench_peak_kib());
    state.counters["python_peak_kib"] = double(their_peak);
  }
}

// Template load as the shapes per slide double (10 slides each): the probe's load of a LibreOffice deck
// against python3 reading every part with zipfile and parsing slides and layouts with xml.etree, both
// in-process, alternating rounds, medians. The per-shape cost shows whether the load grows linearly.
void BM_TemplateLoadShapesPerSlide(benchmark::State& state) {
  const int shapes = static_cast<int>(state.range(0));
  // Converted on the first use of each count, before the loop, so the time does not enter the
  // result.
  const auto deck = template_bench_shapes_deck(shapes);
  if (deck.empty()) return state.SkipWithError("LibreOffice could not convert the deck: apt-get install libreoffice-impress-nogui");
  const auto python = oxv::process::find_in_path("python3");
  if (!python) return state.SkipWithError("apt-get install python3");
  oxv::settings::ScopedOverrides settings;
  settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", "preserve");
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < kTemplateBenchRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      auto report = pptx_gen::tmpl::probe(deck.string(), {}, 12192000, 6858000);
      if (!report) return state.SkipWithError(report.error().c_str());
      benchmark::DoNotOptimize(report);
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      auto out = oxv::process::run({python->string(), "-c", kTemplateLoadBenchPy, deck.string()});
      if (!out || !out->success()) return state.SkipWithError("python read failed");
      // Only the leading time is needed here; the parsed count and the peak are ignored.
      theirs.push_back(std::stod(out->out.substr(0, out->out.find(' '))));
    }
    const double ours_median = template_bench_median(ours), theirs_median = template_bench_median(theirs);
    state.SetIterationTime(ours_median);
    state.counters["ours_ms"] = ours_median * 1000;
    state.counters["python_ms"] = theirs_median * 1000;
    state.counters["python_over_ours"] = theirs_median / ours_median;
    // Divides by the shapes of the whole deck: at 800 per slide a median of 0.4 s is 400000 / 8000
    // = 50 microseconds each. A linear load keeps this figure about level, and a quadratic one
    // doubles it whenever the count doubles.
    state.counters["ours_us_per_shape"] = ours_median * 1e6 / (shapes * kShapeBenchSlides);
  }
}

// One metafile: the first load converts it (a fresh cache each round), the second finds it cached.
void BM_MetafileFirstAgainstCached(benchmark::State& state) {
  const auto inkscape = oxv::process::find_in_path("inkscape");
  if (!inkscape) return state.SkipWithError("apt-get install inkscape");
  std::string emf;
  // Appends the value lowest byte first whatever the host's byte order: 0x10000 becomes the bytes
  // 00 00 01 00. The calls below write the file strictly in sequence, so reordering them changes
  // the metafile.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) emf += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (uint32_t v : {1u, 88u, 10u, 10u, 200u, 100u, 265u, 265u, 5292u, 2646u, 0x464D4520u, 0x10000u, 168u, 5u}) u32(v);
  u32(2), u32(0), u32(0), u32(0), u32(1920), u32(1080), u32(508), u32(286);  // handles and reserved in one word
  for (uint32_t v : {39u, 24u, 1u, 0u, 0xFFu, 0u, 37u, 12u, 1u, 43u, 24u, 10u, 10u, 200u, 100u, 14u, 20u, 0u, 16u, 20u}) u32(v);
  // The smallest package that reaches the conversion: the metafile and one relationship pointing
  // to it. The target is relative to the slide master's folder, so ../media/mark.emf resolves to
  // ppt/media/mark.emf, and the two names must agree.
  const std::map<std::string, std::string> source{
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="../media/mark.emf"/></Relationships>)"},
      {"ppt/media/mark.emf", emf}};
  oxv::settings::ScopedOverrides settings;
  pptx_gen::vector_media::ConversionSetup setup;
  // Names the Inkscape found above as the sole candidate, so the first load measures that program.
  setup.candidates = std::vector<std::string>{inkscape->string()};
  for (auto _ : state) {
    std::vector<double> first, cached;
    for (int round = 0; round < kTemplateBenchRounds; ++round) {
      // The first load counts as uncached only if its folder is new. The scratch folder is unique
      // to the process and the single iteration uses each of cache0 to cache4 once.
      const auto cache = template_bench_folder().path() / fmt::format("cache{}", round);
      settings.set("OXVANTIS_VECTOR_MEDIA_CACHE_DIR", cache.string());
      // The order matters: the first pass fills the cache that the second one reads, and both
      // share the folder set for this round.
      for (auto* times : {&first, &cached}) {
        // The call adds to the parts it is given, so each pass starts from a new copy; otherwise
        // the second would begin with the PNG already present.
        auto parts = source;
        std::map<std::string, std::string> defaults;
        std::vector<std::string> warnings;
        const auto start = std::chrono::steady_clock::now();
        pptx_gen::vector_media::rasterize_template_vector_media(parts, defaults, warnings, setup);
        times->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The two source parts plus the PNG made from the metafile come to three. Checked after
        // the clock stops, on both passes, so a load that converted nothing cannot pass as a fast
        // one.
        if (parts.size() != 3) return state.SkipWithError("no PNG twin was made");
      }
    }
    const double first_median = template_bench_median(first), cached_median = template_bench_median(cached);
    // The reported time is the cached load; the first load appears only in the counters.
    state.SetIterationTime(cached_median);
    state.counters["first_ms"] = first_median * 1000;
    state.counters["cached_ms"] = cached_median * 1000;
    state.counters["first_over_cached"] = first_median / cached_median;
  }
}

}  // namespace

// Benchmarks run in the order they are registered. Coming first here matters for the peak memory
// counter, which would otherwise include what the other benchmarks of this file had used.
BENCHMARK(BM_TemplateLoadAndProbe)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
// Range yields both ends and the powers of 2 between them: 50, 64, 128, 256, 512 and 800, so six
// decks are converted. The top value exactly fills the 40 by 20 grid; a higher one would stack
// shapes.
BENCHMARK(BM_TemplateLoadShapesPerSlide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->RangeMultiplier(2)->Range(50, 800);
BENCHMARK(BM_MetafileFirstAgainstCached)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
// Reuses the deck converted for the load benchmark when both run; when selected alone, it triggers
// the conversion itself.
BENCHMARK(BM_TemplateSlotsOverDeck)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FontCatalogAgainstFcList)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
