#include "deck_render/render.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/child_environment.h"
#include "common/command_sandbox.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/usable_cores.h"
#include "common/xml.h"
#include "deck_render/office_load.h"
#include "deck_render/page_image.h"
#include "deck_render/render_fonts.h"
#include "deck_render/scratch_folder.h"
#include "deck_render/table_mirror.h"
#include "deck_render/version_probe.h"
#include "pptx_gen/document.h"
#include "pptx_gen/office_profile.h"
#include "pptx_gen/qa_gate/probes.h"

namespace deck_render {

namespace stdfs = std::filesystem;

namespace {

using Error = DeckRenderError;

std::unexpected<Error> rd_failed(std::string message) {
  return std::unexpected(Error{Error::Kind::Failed, std::move(message), std::nullopt});
}

// The render's PDF conversion. LibreOffice leaves a hidden slide out of its PDF unless asked for it, and
// a hidden slide is still a page of the deck that the user may show or print: every render keeps one
// page per slide, so page n is slide n for the page checks, the review and the rendered-text audit.
constexpr std::string_view kRenderPdfFormat =
    R"(pdf:impress_pdf_Export:{"ExportHiddenSlides":{"type":"boolean","value":"true"}})";

// Conversions of the whole process take turns, renders among themselves and host loads (every other
// format) among themselves: two office suites of one kind at once only compete for memory and the fonts
// cache, while a review's render and the host check of the same deck run side by side, each office
// suite in a profile of its own, so that they never meet. The kind is the target format, whatever
// filter and options follow it.
std::mutex& rd_conversion_lock(std::string_view format) {
  static std::mutex renders;
  static std::mutex others;
  return format.substr(0, format.find(':')) == "pdf" ? renders : others;
}

std::string rd_display(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

std::string rd_trimmed(std::string_view text) { return std::string(oxv::text::trim(oxv::text::to_valid_utf8(text))); }

std::string rd_timeout_reason(std::string_view program, std::chrono::milliseconds timeout) {
  return fmt::format("{} 在 {} 秒内未结束，已终止其进程组", program, (timeout.count() + 999) / 1000);
}

std::string rd_file_url(const stdfs::path& dir) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : dir.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  if (!url.ends_with('/')) url += '/';
  return url;
}

const char* rd_kind_tool(RasterizerKind kind) {
  switch (kind) {
    case RasterizerKind::Pdftoppm: return "pdftoppm";
    case RasterizerKind::Mutool: return "mutool";
    case RasterizerKind::ImageMagick: return "magick";
    case RasterizerKind::PyMuPdf: return "pymupdf";
  }
  return "";
}

constexpr std::string_view kPyMuPdfRasterScript = R"(import sys
import fitz
pdf, prefix, dpi = sys.argv[1], sys.argv[2], int(sys.argv[3])
doc = fitz.open(pdf)
for i, page in enumerate(doc, 1):
    page.get_pixmap(dpi=dpi).save(f"{prefix}-{i}.png")
)";

std::vector<std::string> rd_raster_args(const PdfRasterizer& r, const stdfs::path& pdf, const stdfs::path& pages,
                                        uint32_t dpi) {
  const std::string d = std::to_string(dpi);
  switch (r.kind) {
    // Poppler and MuPDF write raw pixmaps, which the render writes as PNG itself: their own PNG writers
    // spend most of a drawing compressing. ("-forcenum" only keeps the page number that a range of
    // pages is named with anyway.)
    case RasterizerKind::Pdftoppm:
      return {r.executable, "-forcenum", "-r", d, pdf.string(), (pages / "slide").string()};
    case RasterizerKind::Mutool:
      return {r.executable, "draw", "-o", (pages / "slide-%d.ppm").string(), "-r", d, pdf.string()};
    case RasterizerKind::ImageMagick:
      return {r.executable, "-density", d, pdf.string(), (pages / "slide.png").string()};
    case RasterizerKind::PyMuPdf:
      // Isolated (-I): no module from the user's site folder or PYTHON* variables, where a command could
      // put a fitz of its own.
      return {r.executable, "-I", "-c", std::string(kPyMuPdfRasterScript), pdf.string(), (pages / "slide").string(), d};
  }
  return {};
}

// What a rasteriser of a user's deck is shielded with (common/process.h, private_tmp): a /tmp of its own,
// the folder it draws into and the PDF it reads. No /tmp where the program shields no child
// (review_not_shielded_reason says so where the kernel refuses).
struct RdShield {
  std::optional<stdfs::path> tmp;
  std::vector<stdfs::path> keep, read;
};

oxv::Result<oxv::process::RunOutput> rd_run(const std::vector<std::string>& argv, std::vector<std::string> env,
                                            std::chrono::milliseconds timeout, const RdShield& shield = {}) {
  oxv::process::RunOptions options;
  options.environment = std::move(env);
  options.private_tmp = shield.tmp;
  options.private_tmp_keep = shield.keep;
  options.private_tmp_read = shield.read;
  options.timeout = timeout;
  options.stdout_limit = 1u << 20;
  options.stderr_limit = 1u << 20;
  return oxv::process::run(argv, options);
}

// The page ranges one rasterisation is split into: consecutive shares of the deck's `pages`, as many as
// the machine has cores (at most kMaxRasterShares), each {first, last} 1-based, the last share open
// (last 0) so that pages the PDF has beyond the deck's count are still drawn and the count check sees
// them. One share (the whole document) where the rasteriser draws no page range or the deck has one page.
// `reserved` cores are left to work that runs beside the drawing (the rendered-text audit's extraction).
constexpr std::size_t kMaxRasterShares = 8;
std::vector<std::pair<uint32_t, uint32_t>> rd_raster_shares(RasterizerKind kind, std::size_t pages,
                                                            std::size_t reserved) {
  const bool ranged = kind == RasterizerKind::Pdftoppm || kind == RasterizerKind::Mutool;
  const std::size_t usable = oxv::runtime::usable_cores();
  const std::size_t cores = usable > reserved ? usable - reserved : 1;
  const std::size_t shares = ranged ? std::clamp<std::size_t>(std::min(cores, pages), 1, kMaxRasterShares) : 1;
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (shares == 1) return {{0, 0}};
  for (std::size_t i = 0; i < shares; ++i) {
    const auto first = static_cast<uint32_t>(i * pages / shares + 1);
    const auto last = static_cast<uint32_t>((i + 1) * pages / shares);
    out.emplace_back(first, i + 1 == shares ? 0 : last);
  }
  return out;
}

// The rasteriser's arguments for one share (whole document for {0, 0}).
std::vector<std::string> rd_raster_share_args(const PdfRasterizer& r, const stdfs::path& pdf, const stdfs::path& pages,
                                              uint32_t dpi, std::pair<uint32_t, uint32_t> share) {
  std::vector<std::string> args = rd_raster_args(r, pdf, pages, dpi);
  if (share.first == 0) return args;
  if (r.kind == RasterizerKind::Pdftoppm) {
    std::vector<std::string> range{"-f", std::to_string(share.first)};
    if (share.second != 0) range.insert(range.end(), {"-l", std::to_string(share.second)});
    args.insert(args.begin() + 1, range.begin(), range.end());
  } else if (r.kind == RasterizerKind::Mutool) {
    args.push_back(fmt::format("{}-{}", share.first, share.second == 0 ? std::string("N") : std::to_string(share.second)));
  }
  return args;
}

// Draws the PDF's pages into `pages_dir`, the shares side by side, each rasteriser process on one core:
// the pages come out the same as from one process over the whole document, in a fraction of the time.
// When a share fails in any way but a time-out (a PDF with fewer pages than the deck refuses a range
// beyond its end), the folder is emptied and the whole document drawn by one process, whose result
// stands, so that failures read as they always have.
// The rasteriser's temporary files go to `tmp`, a folder of the instance's private area.
oxv::Result<oxv::process::RunOutput> rd_rasterize(const PdfRasterizer& r, const stdfs::path& pdf,
                                                  const stdfs::path& pages_dir, uint32_t dpi, std::size_t deck_pages,
                                                  std::size_t reserved_cores, std::chrono::milliseconds timeout,
                                                  const stdfs::path& tmp) {
  std::vector<std::string> env = oxv::process::own_child_environment();
  RdShield shield;
  scratch_folder::RemoveOnExit shield_cleanup;
  // A /tmp of the rasterisers' own: the folder beside the deck's private copy is not theirs to write.
  if (const stdfs::path own = tmp / scratch_folder::unique_name(".raster-tmp-");
      oxv::process::children_shielded() && ::mkdir(own.c_str(), 0700) == 0) {
    shield_cleanup.dir = own;
    shield = {own, {pages_dir}, {pdf}};
    oxv::process::shield_child_environment(env, own);
  } else {
    oxv::process::set_environment_value(env, "TMPDIR", tmp.string());
  }
  const auto whole = [&] { return rd_run(rd_raster_args(r, pdf, pages_dir, dpi), env, timeout, shield); };
  const auto shares = rd_raster_shares(r.kind, deck_pages, reserved_cores);
  if (shares.size() == 1) return whole();
  using Job = oxv::runtime::JoinHandle<oxv::Result<oxv::process::RunOutput>>;
  std::vector<Job> jobs;
  jobs.reserve(shares.size());
  for (const auto& share : shares) {
    std::vector<std::string> args = rd_raster_share_args(r, pdf, pages_dir, dpi, share);
    jobs.push_back(
        oxv::runtime::spawn_blocking([args = std::move(args), env, timeout, shield] { return rd_run(args, env, timeout, shield); }));
  }
  std::vector<oxv::Result<oxv::process::RunOutput>> runs;
  runs.reserve(jobs.size());
  for (auto& job : jobs) {
    auto done = job.join();
    runs.push_back(done ? std::move(*done) : oxv::Result<oxv::process::RunOutput>(oxv::fail(done.error())));
  }
  for (auto& run : runs)
    if (run && run->timed_out) return std::move(run);
  if (std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run && run->status.success(); }))
    return std::move(runs.front());
  if (auto removed = oxv::fs::remove_all(pages_dir); !removed) return oxv::fail(removed.error());
  std::error_code ec;
  if (!stdfs::create_directory(pages_dir, ec) && ec) return oxv::fail(ec.message());
  return whole();
}

std::string rd_error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::string PdfRasterizer::label() const { return fmt::format("{}({})", executable, rd_kind_tool(kind)); }

std::vector<std::string> RenderTools::builtin_converters() {
  return {"soffice",
          "libreoffice",
          "/Applications/LibreOffice.app/Contents/MacOS/soffice",
          "/Applications/LibreOfficeDev.app/Contents/MacOS/soffice",
          "/opt/homebrew/bin/soffice",
          "/usr/local/bin/soffice",
          "/usr/bin/soffice"};
}

std::vector<PdfRasterizer> RenderTools::builtin_rasterizers() {
  using K = RasterizerKind;
  return {{K::Pdftoppm, "pdftoppm"},         {K::Pdftoppm, "/opt/homebrew/bin/pdftoppm"},
          {K::Pdftoppm, "/usr/local/bin/pdftoppm"}, {K::Mutool, "mutool"},
          {K::Mutool, "/opt/homebrew/bin/mutool"},  {K::Mutool, "/usr/local/bin/mutool"},
          {K::ImageMagick, "magick"},          {K::ImageMagick, "/opt/homebrew/bin/magick"},
          {K::ImageMagick, "convert"},         {K::PyMuPdf, "python3"},
          {K::PyMuPdf, "/opt/homebrew/bin/python3"}, {K::PyMuPdf, "/usr/bin/python3"}};
}

std::vector<std::string> RenderTools::builtin_text_extractors() {
  return {"pdftotext", "/opt/homebrew/bin/pdftotext", "/usr/local/bin/pdftotext"};
}

std::vector<stdfs::path> RenderTools::builtin_font_folders() {
#ifdef __APPLE__
  return {"Library/Fonts", "/Library/Fonts", "/System/Library/Fonts", "/System/Library/Fonts/Supplemental"};
#else
  // Elsewhere these folders exist only when someone made them, and whoever did would choose the faces of
  // every later render.
  return {};
#endif
}

namespace {

// A candidate with the setting it came from (none for the lists' entries).
struct SetCandidate {
  std::string command;
  std::optional<std::string> setting;
};

std::vector<SetCandidate> rd_converter_candidates(const RenderTools& tools) {
  std::vector<SetCandidate> out;
  for (std::string_view name : {"OXVANTIS_SOFFICE", "OXVANTIS_DECK_RENDERER"}) {
    auto value = oxv::settings::get(name);
    if (!value || !oxv::text::is_valid_utf8(*value)) continue;
    std::string trimmed(oxv::text::trim(*value));
    if (!trimmed.empty()) out.push_back({std::move(trimmed), std::string(name)});
  }
  for (const auto& entry : tools.converters) out.push_back({entry, std::nullopt});
  return out;
}

}  // namespace

std::vector<std::string> converter_candidates(const RenderTools& tools) {
  std::vector<std::string> out;
  for (auto& candidate : rd_converter_candidates(tools)) out.push_back(std::move(candidate.command));
  return out;
}

std::optional<RasterizerKind> rasterizer_kind_of(std::string_view value) {
  const std::string lower = oxv::text::ascii_lower(value);
  if (lower.find("pdftoppm") != std::string::npos) return RasterizerKind::Pdftoppm;
  if (lower.find("mutool") != std::string::npos) return RasterizerKind::Mutool;
  if (lower.find("magick") != std::string::npos || lower.find("convert") != std::string::npos)
    return RasterizerKind::ImageMagick;
  if (lower.find("python") != std::string::npos || lower.find("fitz") != std::string::npos ||
      lower.find("mupdf") != std::string::npos)
    return RasterizerKind::PyMuPdf;
  return std::nullopt;
}

std::vector<PdfRasterizer> rasterizer_candidates(const RenderTools& tools) {
  std::vector<PdfRasterizer> out;
  if (auto value = oxv::settings::get_trimmed("OXVANTIS_PDF_RASTERIZER")) {
    const std::string trimmed(oxv::text::trim(*value));
    if (auto kind = rasterizer_kind_of(trimmed)) out.push_back({*kind, trimmed});
  }
  out.insert(out.end(), tools.rasterizers.begin(), tools.rasterizers.end());
  return out;
}

bool probe_executable(const std::string& command, std::chrono::milliseconds timeout) {
  if (command.find('/') != std::string::npos) {
    std::error_code ec;
    return stdfs::is_regular_file(command, ec);
  }
  return program_version_answer(command, timeout).has_value();
}

bool probe_pymupdf(const std::string& interpreter, std::chrono::milliseconds timeout) {
  if (interpreter.find('/') != std::string::npos) {
    std::error_code ec;
    if (!stdfs::is_regular_file(interpreter, ec)) return false;
  }
  auto out = rd_run({interpreter, "-I", "-c", "import fitz"}, oxv::process::own_child_environment(), timeout);
  return out && out->success();
}

namespace {

// Where a candidate leads.
struct Located {
  stdfs::path file;  // canonical
  bool replaceable = true;
};

// What a path candidate must name. The converter is started as the file itself, so a file without an
// execute bit would be chosen only to fail every render, while the next candidate would have worked;
// the rasterisers and pdftotext keep the plain file test.
enum class PathRule { RegularFile, ExecutableFile };

// A path is taken as it is (an existing regular file, executable under `rule`); a bare name is looked up
// on PATH (executables only), with `unreplaceable_only` only where commands could not replace it.
std::optional<Located> rd_locate(const std::string& command, bool unreplaceable_only, PathRule rule) {
  std::optional<stdfs::path> found;
  if (command.find('/') != std::string::npos) {
    std::error_code ec;
    if (rule == PathRule::ExecutableFile) found = oxv::process::find_in_path(command);
    else if (stdfs::is_regular_file(command, ec)) found = command;
  } else if (unreplaceable_only) {
    found = oxv::process::unreplaceable_on_path(command);
  } else {
    found = oxv::process::find_in_path(command);
  }
  if (!found) return std::nullopt;
  auto canonical = oxv::fs::canonical(*found);
  if (!canonical) return std::nullopt;
  return Located{*canonical, oxv::process::commands_can_replace(*canonical)};
}

struct Choice {
  std::size_t index = 0;
  stdfs::path file;
  std::optional<std::string> replaceable;
};

// A setting's candidate that could not be used, with why, in the words of converter_setting_note.
struct RdPassedOver {
  std::string setting;
  std::string value;
  std::string_view why;
};

// Why a candidate leads to no file: nothing is there, or what is there cannot be started.
std::string_view rd_unusable_why(const std::string& command) {
  if (command.find('/') == std::string::npos) return "不存在";
  std::error_code ec;
  return stdfs::exists(command, ec) ? "不可执行" : "不存在";
}

// The candidate a check runs (see render.h); `works` probes the resolved file of candidate `index`.
// `what` names the tool in the reason of a last-resort pick. The settings' candidates that could not be
// used are added to `passed_over`, in order.
std::optional<Choice> rd_choose(const std::vector<SetCandidate>& candidates,
                                const std::function<bool(std::size_t, const stdfs::path&)>& works,
                                std::string_view what, PathRule rule, std::vector<RdPassedOver>& passed_over) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const SetCandidate& candidate = candidates[i];
    auto where = rd_locate(candidate.command, true, rule);
    if (candidate.setting) {
      // The user's own choice stands wherever it is; a review through it is marked instead.
      if (!where) where = rd_locate(candidate.command, false, rule);
      if (!where) {
        passed_over.push_back({*candidate.setting, candidate.command, rd_unusable_why(candidate.command)});
        continue;
      }
      if (!works(i, where->file)) {
        passed_over.push_back({*candidate.setting, candidate.command, "无法运行"});
        continue;
      }
      std::optional<std::string> why;
      if (where->replaceable)
        why = fmt::format("{} 指向的文件可被命令改写：{}", *candidate.setting, rd_display(where->file));
      return Choice{i, where->file, std::move(why)};
    }
    if (!where || where->replaceable || !works(i, where->file)) continue;
    return Choice{i, where->file, std::nullopt};
  }
  // Nothing is out of the commands' reach (root without namespaces): the first that works, as any
  // program would find it, rather than no review at all.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].setting) continue;  // tried as it is above
    auto where = rd_locate(candidates[i].command, false, rule);
    if (!where || !works(i, where->file)) continue;
    return Choice{i, where->file,
                  fmt::format("没有命令无法改写的 {}，改用可被命令改写的 {}", what, rd_display(where->file))};
  }
  return std::nullopt;
}

// A path candidate is checked as a file only; a name must answer for its version.
bool rd_program_works(const std::string& candidate, const stdfs::path& file, std::chrono::milliseconds timeout) {
  if (candidate.find('/') != std::string::npos) return true;
  return program_version_answer(file.string(), timeout).has_value();
}

bool rd_rasterizer_works(const PdfRasterizer& candidate, const stdfs::path& file, std::chrono::milliseconds timeout) {
  if (candidate.kind == RasterizerKind::PyMuPdf) return probe_pymupdf(file.string(), timeout);
  return rd_program_works(candidate.executable, file, timeout);
}

std::vector<SetCandidate> rd_rasterizer_refs(const std::vector<PdfRasterizer>& candidates, bool from_setting) {
  std::vector<SetCandidate> out;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    out.push_back({candidates[i].executable,
                   from_setting && i == 0 ? std::optional<std::string>("OXVANTIS_PDF_RASTERIZER") : std::nullopt});
  return out;
}

// Whether the first rasteriser candidate is the setting's.
bool rd_rasterizer_setting_first(const RenderTools& tools, const std::vector<PdfRasterizer>& candidates) {
  return candidates.size() > tools.rasterizers.size();
}

// What a resolution depends on besides the file system: who the commands run as, whether they run in
// their namespace, PATH, the settings and the candidates.
std::string rd_resolution_key(std::string_view tool, const std::vector<SetCandidate>& candidates,
                              const std::vector<PdfRasterizer>* rasterizers) {
  std::string key = fmt::format("{}\n{}\n{}\n{}\n", tool, ::geteuid(),
                                oxv::process::command_sandbox_state().shielded ? 1 : 0,
                                oxv::settings::get("PATH").value_or(""));
  for (const auto& candidate : candidates)
    key += fmt::format("{}\x1f{}\n", candidate.setting.value_or(""), candidate.command);
  if (rasterizers)
    for (const auto& r : *rasterizers) key += fmt::format("{}\n", static_cast<int>(r.kind));
  return key;
}

// The resolutions of this process, the latest few, by key.
template <class Resolved>
struct ResolutionCache {
  static constexpr std::size_t kEntries = 16;
  std::mutex lock;
  std::vector<std::pair<std::string, Resolved>> entries;

  std::optional<Resolved> find(const std::string& key) {
    std::lock_guard guard(lock);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first != key) continue;
      std::error_code ec;
      if (stdfs::is_regular_file(it->second.file, ec)) return it->second;
      entries.erase(it);  // the program went (uninstalled, moved): look again
      return std::nullopt;
    }
    return std::nullopt;
  }
  void keep(std::string key, Resolved resolved) {
    std::lock_guard guard(lock);
    std::erase_if(entries, [&](const auto& entry) { return entry.first == key; });
    entries.emplace_back(std::move(key), std::move(resolved));
    if (entries.size() > kEntries) entries.erase(entries.begin());
  }
};

template <class Resolved>
ResolutionCache<Resolved>& rd_cache() {
  static ResolutionCache<Resolved> cache;
  return cache;
}

std::optional<ResolvedRasterizer> rd_resolve_rasterizer_among(std::string_view tool, std::vector<PdfRasterizer> candidates,
                                                              bool setting_first, std::string_view what,
                                                              std::chrono::milliseconds timeout) {
  const std::vector<SetCandidate> refs = rd_rasterizer_refs(candidates, setting_first);
  const std::string key = rd_resolution_key(tool, refs, &candidates);
  auto& cache = rd_cache<ResolvedRasterizer>();
  if (auto kept = cache.find(key)) return kept;
  std::vector<RdPassedOver> passed_over;
  auto choice = rd_choose(
      refs, [&](std::size_t i, const stdfs::path& file) { return rd_rasterizer_works(candidates[i], file, timeout); },
      what, PathRule::RegularFile, passed_over);
  if (!choice) return std::nullopt;
  ResolvedRasterizer resolved{candidates[choice->index], choice->file, choice->replaceable};
  cache.keep(key, resolved);
  return resolved;
}

// The program a resolution found, if any, and the settings it passed over on the way.
struct RdProgram {
  std::optional<ResolvedConverter> resolved;
  std::vector<RdPassedOver> passed_over;
};

// A program that answers for its version (the converter, pdftotext), resolved once per key. An answer
// that passed a setting over is not kept: the program the setting names may be put there later, and
// is then taken at once.
RdProgram rd_resolve_program(std::string_view tool, const std::vector<SetCandidate>& candidates, std::string_view what,
                             std::chrono::milliseconds timeout, PathRule rule) {
  const std::string key = rd_resolution_key(tool, candidates, nullptr);
  auto& cache = rd_cache<ResolvedConverter>();
  if (auto kept = cache.find(key)) return {std::move(kept), {}};
  RdProgram program;
  auto choice = rd_choose(
      candidates,
      [&](std::size_t i, const stdfs::path& file) { return rd_program_works(candidates[i].command, file, timeout); },
      what, rule, program.passed_over);
  if (!choice) return program;
  program.resolved = ResolvedConverter{candidates[choice->index].command, choice->file, choice->replaceable};
  if (program.passed_over.empty()) cache.keep(key, *program.resolved);
  return program;
}

RdProgram rd_resolve_converter(const RenderTools& tools) {
  return rd_resolve_program("converter", rd_converter_candidates(tools), "LibreOffice（soffice）", tools.probe_timeout,
                            PathRule::ExecutableFile);
}

// The note of converter_setting_note (render.h) for this resolution; none when no setting was passed over.
std::optional<std::string> rd_converter_setting_note(const RdProgram& program) {
  if (program.passed_over.empty()) return std::nullopt;
  std::string note;
  for (const auto& passed : program.passed_over) {
    if (!note.empty()) note += "；";
    note += fmt::format("转换器设置 {} 指向的 {} {}，已跳过", passed.setting, passed.value, passed.why);
  }
  if (const auto& used = program.resolved) {
    const std::string file = rd_display(used->file);
    note += used->candidate == file ? fmt::format("；改用转换器 {}", file)
                                    : fmt::format("；改用转换器 {}（{}）", used->candidate, file);
  }
  return note;
}

}  // namespace

std::optional<ResolvedConverter> resolve_converter(const RenderTools& tools) {
  return rd_resolve_converter(tools).resolved;
}

std::optional<std::string> converter_setting_note(const RenderTools& tools) {
  return rd_converter_setting_note(rd_resolve_converter(tools));
}

std::optional<ResolvedRasterizer> resolve_rasterizer(const RenderTools& tools) {
  std::vector<PdfRasterizer> candidates = rasterizer_candidates(tools);
  const bool setting_first = rd_rasterizer_setting_first(tools, candidates);
  return rd_resolve_rasterizer_among("rasterizer", std::move(candidates), setting_first, "PDF 光栅化器",
                                     tools.probe_timeout);
}

std::optional<ResolvedRasterizer> resolve_pymupdf(const RenderTools& tools) {
  const std::vector<PdfRasterizer> all = rasterizer_candidates(tools);
  const bool setting_first = rd_rasterizer_setting_first(tools, all);
  std::vector<PdfRasterizer> candidates;
  bool setting_kept = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].kind != RasterizerKind::PyMuPdf) continue;
    if (i == 0 && setting_first) setting_kept = true;
    candidates.push_back(all[i]);
  }
  return rd_resolve_rasterizer_among("pymupdf", std::move(candidates), setting_kept, "PyMuPDF 解释器",
                                     tools.probe_timeout);
}

std::optional<ResolvedConverter> resolve_pdftotext(const RenderTools& tools) {
  std::vector<SetCandidate> candidates;
  if (auto value = oxv::settings::get_trimmed("OXVANTIS_PDFTOTEXT"); value && !value->empty())
    candidates.push_back({*value, std::string("OXVANTIS_PDFTOTEXT")});
  for (const auto& entry : tools.text_extractors) candidates.push_back({entry, std::nullopt});
  return rd_resolve_program("pdftotext", candidates, "pdftotext", tools.probe_timeout, PathRule::RegularFile).resolved;
}

std::optional<std::string> find_converter(const RenderTools& tools) {
  auto resolved = resolve_converter(tools);
  if (!resolved) return std::nullopt;
  return resolved->file.string();
}

std::optional<PdfRasterizer> find_rasterizer(const RenderTools& tools) {
  auto resolved = resolve_rasterizer(tools);
  if (!resolved) return std::nullopt;
  return resolved->runnable();
}

std::optional<std::string> review_not_shielded_reason(const RenderTools& tools) {
  const oxv::process::SandboxState sandbox = oxv::process::command_sandbox_state();
  if (!sandbox.shielded) return sandbox.reason.empty() ? std::string("命令没有在独立的命名空间中运行") : sandbox.reason;
  if (auto refused = oxv::process::private_tmp_refusal())
    return fmt::format("检查用的 LibreOffice 和光栅化器无法在独立的挂载命名空间中运行（{}），命令可连接它在共享临时目录中的单实例管道，"
                       "它们可写应用目录和各实例的私有区域",
                       *refused);
  if (auto converter = resolve_converter(tools); converter && converter->replaceable) return converter->replaceable;
  if (auto rasterizer = resolve_rasterizer(tools); rasterizer && rasterizer->replaceable) return rasterizer->replaceable;
  if (auto interpreter = resolve_pymupdf(tools); interpreter && interpreter->replaceable) return interpreter->replaceable;
  if (auto extractor = resolve_pdftotext(tools); extractor && extractor->replaceable) return extractor->replaceable;
  return std::nullopt;
}

stdfs::path pdf_output_path(const stdfs::path& output_dir, const stdfs::path& pptx) {
  const std::string stem = pptx.stem().native();
  return output_dir / ((oxv::text::is_valid_utf8(stem) ? stem : std::string("deck")) + ".pdf");
}

std::vector<stdfs::path> collect_sorted_pngs(const stdfs::path& folder) {
  std::vector<std::pair<uint32_t, stdfs::path>> found;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path& path = it->path();
    if (!oxv::text::equal_ignoring_ascii_case(path.extension().native(), ".png")) continue;
    const std::string stem = path.stem().native();
    std::size_t start = stem.size();
    while (start > 0 && stem[start - 1] >= '0' && stem[start - 1] <= '9') --start;
    uint64_t number = 0;
    for (std::size_t i = start; i < stem.size(); ++i) {
      number = number * 10 + uint64_t(stem[i] - '0');
      if (number > UINT32_MAX) {
        number = 0;
        break;
      }
    }
    found.emplace_back(static_cast<uint32_t>(number), path);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<stdfs::path> out;
  for (auto& [n, path] : found) out.push_back(std::move(path));
  return out;
}

std::pair<uint32_t, uint32_t> montage_grid_dims(std::size_t count) {
  if (count == 0) return {0, 0};
  uint32_t columns = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(count))));
  columns = std::clamp<uint32_t>(columns, 1, 4);
  const auto rows = static_cast<uint32_t>((count + columns - 1) / columns);
  return {columns, rows};
}

oxv::Result<std::pair<uint32_t, uint32_t>> png_dimensions(const stdfs::path& path) {
  auto bytes = oxv::fs::read_regular_file(path, 64 << 20);
  if (!bytes) return oxv::fail(bytes.error().cause);
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const std::string& b = *bytes;
  if (b.size() < 24 || std::memcmp(b.data(), kSignature, 8) != 0 || b.compare(12, 4, "IHDR") != 0)
    return oxv::fail("not a PNG file");
  auto be32 = [&](std::size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
  };
  return std::pair{be32(16), be32(20)};
}

// --- One conversion through the office suite -----------------------------------------------------------

std::expected<OfficeConversion, DeckRenderError> run_office(const std::string& converter, const OfficeStart& start,
                                                            const stdfs::path& outdir, const stdfs::path& scratch_dir,
                                                            const RenderTools& tools,
                                                            const std::optional<RenderLocale>& locale) {
  const RenderLocale used_locale = locale ? *locale : render_locale();
  stdfs::path profile;
  scratch_folder::RemoveOnExit profile_cleanup;
  if (start.profile) {
    profile = *start.profile;
  } else {
    profile = scratch_dir / scratch_folder::unique_name(".oxvantis-lo-profile-");
    if (::mkdir(profile.c_str(), 0700) != 0)
      return rd_failed("创建独立渲染配置失败：" + std::string(std::strerror(errno)));
    profile_cleanup.dir = profile;
    // A checked copy of the profile the office suite set up once (made by the first load, office_load.h);
    // a new one where it has none or what it holds is not the program's.
    if (!copy_prepared_office_profile(converter, tools, used_locale, profile)) {
      // Nothing a copy that stopped half-way left stays.
      if (auto emptied = oxv::fs::remove_all(profile); !emptied)
        return rd_failed("创建独立渲染配置失败：" + emptied.error());
      if (::mkdir(profile.c_str(), 0700) != 0)
        return rd_failed("创建独立渲染配置失败：" + std::string(std::strerror(errno)));
      if (auto prepared_new = pptx_gen::prepare_office_profile(profile); !prepared_new)
        return rd_failed("创建独立渲染配置失败：" + prepared_new.error());
    }
  }
  auto canonical_profile = oxv::fs::canonical(profile);
  if (!canonical_profile) return rd_failed(canonical_profile.error());
  if (!canonical_profile->is_absolute()) return rd_failed("独立渲染配置路径不能转换为文件URL");
  const std::string profile_arg = "-env:UserInstallation=" + rd_file_url(*canonical_profile);

  std::optional<render_fonts::EphemeralFontconfig> fontconfig = render_fonts::make_fontconfig(scratch_dir, tools.font_folders);
  OfficeConversion out{oxv::fail(""), fontconfig ? fontconfig->fingerprint() : std::string("system-fonts"),
                       used_locale};

  // Without a font set-up of its own the converter sees the machine's own font configuration, as the
  // user's office application on this host does: a face the host lacks is drawn with the substitute the
  // host picks (often wider than the one the deck was measured for), and the render and the host check
  // show that instead of a mapping of our own that no viewer of the deck has.
  std::vector<std::string> env = office_suite_environment();
  auto set_env = [&env](std::string_view name, const std::string& value) {
    oxv::process::set_environment_value(env, name, value);
  };
  if (fontconfig) {
    set_env("FONTCONFIG_FILE", fontconfig->conf_file().string());
    set_env("FONTCONFIG_PATH", fontconfig->dir().string());
  }
  // The user's locale where this machine has it (render_locale), for every category.
  set_env("LC_ALL", out.locale.used);
  set_env("LANG", out.locale.used);
  set_env("SAL_USE_VCLPLUGIN", "svp");
  for (const auto& entry : start.environment) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) set_env(std::string_view(entry).substr(0, equals), entry.substr(equals + 1));
  }

  // The office suite listens on a single-instance pipe in the shared temporary folder, and a second
  // start with the same profile hands its command line to whoever listens there: a command could connect
  // to it, or listen first. Where the commands are confined (elsewhere they reach the scratch area as
  // well), its /tmp and /var/tmp are a folder of the scratch area instead (so are its temporary files),
  // in a mount namespace of its own, where the kernel allows one; there the program, its home and every
  // private area but its own work folders are out of its reach, whatever a deck leads it to.
  const stdfs::path private_tmp = scratch_dir / scratch_folder::unique_name(".oxvantis-lo-tmp-");
  if (::mkdir(private_tmp.c_str(), 0700) != 0)
    return rd_failed("创建独立渲染配置失败：" + std::string(std::strerror(errno)));
  scratch_folder::RemoveOnExit tmp_cleanup{private_tmp};
  set_env("TMPDIR", private_tmp.string());
  oxv::process::RunOptions options;
  options.environment = std::move(env);
  options.timeout = tools.converter_timeout;
  options.stdout_limit = 1u << 20;
  options.stderr_limit = 1u << 20;
  if (oxv::process::children_shielded()) {
    options.private_tmp = private_tmp;
    options.private_tmp_keep = {scratch_dir, outdir, *canonical_profile};
    options.private_tmp_keep.insert(options.private_tmp_keep.end(), start.keep.begin(), start.keep.end());
    // The suite's launcher returns to the folder it was started in, which may lie below the /tmp it no
    // longer sees: it starts in its output folder, which it does see.
    options.working_dir = outdir;
  }

  std::vector<std::string> argv{converter, profile_arg};
  argv.insert(argv.end(), start.words.begin(), start.words.end());
  {
    std::lock_guard<std::mutex> turn(rd_conversion_lock(start.turn));
    out.run = oxv::process::run(argv, options);
  }
  return out;
}

std::expected<OfficeConversion, DeckRenderError> run_office_conversion(const std::string& converter,
                                                                       const stdfs::path& source,
                                                                       std::string_view format,
                                                                       const stdfs::path& outdir,
                                                                       const stdfs::path& scratch_dir,
                                                                       const RenderTools& tools,
                                                                       const std::optional<RenderLocale>& locale) {
  OfficeStart start;
  start.words = {"--headless", "--norestore", "--convert-to", std::string(format), "--outdir", outdir.string(),
                 source.string()};
  start.turn = std::string(format);
  start.keep = {source.parent_path()};
  return run_office(converter, start, outdir, scratch_dir, tools, locale);
}

// --- The render ------------------------------------------------------------------------------------

namespace {

// The PDFs of the latest deck versions this process converted, by deck bytes, converter and fonts.
struct KeptPdf {
  std::string key;
  std::string bytes;
  std::string fontset;
};
constexpr std::size_t kKeptPdfCount = 4;
constexpr std::size_t kKeptPdfMaxBytes = std::size_t{64} << 20;

// The latest `count` results of one kind this process made, by their key (a member `key`), the latest
// use last.
template <class T>
class RdKept {
 public:
  explicit RdKept(std::size_t count) : count_(count) {}
  std::optional<T> find(const std::string& key) {
    std::lock_guard guard(lock_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->key != key) continue;
      T found = *it;
      std::rotate(it, it + 1, kept_.end());
      return found;
    }
    return std::nullopt;
  }
  void keep(T value) {
    std::lock_guard guard(lock_);
    std::erase_if(kept_, [&](const T& k) { return k.key == value.key; });
    kept_.push_back(std::move(value));
    if (kept_.size() > count_) kept_.erase(kept_.begin());
  }

 private:
  std::mutex lock_;
  std::vector<T> kept_;
  std::size_t count_;
};

RdKept<KeptPdf>& rd_kept_pdfs() {
  static RdKept<KeptPdf> kept(kKeptPdfCount);
  return kept;
}

// Everything the converter's output depends on besides the bytes: the converter and its fonts, the
// locale it runs in (the name and where locales are looked up), and what it was asked to convert to (a
// PDF without the hidden slides is another document).
std::optional<std::string> rd_pdf_key(const DeckSnapshot& snapshot, const stdfs::path& converter,
                                      const RenderTools& tools, const RenderLocale& locale) {
  auto base = converter_output_key(converter, tools);
  if (!base) return std::nullopt;
  return fmt::format("{}\n{}\nlocale={}\nLOCPATH={}\nformat={}", snapshot.sha256(), *base, locale.used,
                     oxv::settings::get("LOCPATH").value_or(""), kRenderPdfFormat);
}

std::optional<KeptPdf> rd_find_kept_pdf(const std::string& key) { return rd_kept_pdfs().find(key); }

void rd_keep_pdf(KeptPdf pdf) {
  if (pdf.bytes.empty() || pdf.bytes.size() > kKeptPdfMaxBytes) return;
  rd_kept_pdfs().keep(std::move(pdf));
}

// The width and height in points of the first page box ("/MediaBox [x0 y0 x1 y1]") of a PDF: a deck's
// pages share one canvas. None when there is none that reads.
std::optional<std::pair<double, double>> rd_first_media_box(std::string_view pdf) {
  const std::size_t at = pdf.find("/MediaBox");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 9;
  while (i < pdf.size() && (pdf[i] == ' ' || pdf[i] == '\r' || pdf[i] == '\n' || pdf[i] == '\t')) ++i;
  if (i >= pdf.size() || pdf[i] != '[') return std::nullopt;
  const std::size_t end = pdf.find(']', i);
  if (end == std::string_view::npos || end - i > 200) return std::nullopt;
  const std::string_view numbers = pdf.substr(i + 1, end - i - 1);
  double v[4];
  const char* cursor = numbers.data();
  const char* last = numbers.data() + numbers.size();
  for (double& value : v) {
    while (cursor < last && (*cursor == ' ' || *cursor == '\r' || *cursor == '\n' || *cursor == '\t')) ++cursor;
    const auto [next, error] = std::from_chars(cursor, last, value);
    if (error != std::errc() || !std::isfinite(value)) return std::nullopt;
    cursor = next;
  }
  const double width = std::abs(v[2] - v[0]), height = std::abs(v[3] - v[1]);
  if (width < 1 || height < 1 || width > 20000 || height > 20000) return std::nullopt;
  return std::pair{width, height};
}

// Pages drawn at `draw_dpi` delivered at `dpi` into `folder`.
struct RdScale {
  stdfs::path folder;
  uint32_t dpi = 72;
  uint32_t draw_dpi = 72;
  stdfs::path pdf;
  std::optional<std::pair<double, double>> points;  // the page box

  // The size the rasteriser gives a page at `dpi`: its box in points at that resolution, a part of a
  // pixel counted whole (as Poppler and MuPDF count). Without a readable box, the drawn size in
  // proportion.
  std::pair<uint32_t, uint32_t> size_of(uint32_t drawn_width, uint32_t drawn_height) const {
    const auto at = [&](uint32_t pixels, std::optional<double> length) {
      const double exact = length ? *length * dpi / 72.0 : double(pixels) * dpi / draw_dpi;
      return std::max<uint32_t>(1, static_cast<uint32_t>(length ? std::ceil(exact - 0.001) : std::llround(exact)));
    };
    return {at(drawn_width, points ? std::optional<double>(points->first) : std::nullopt),
            at(drawn_height, points ? std::optional<double>(points->second) : std::nullopt)};
  }
};

RdScale rd_scale_to(const stdfs::path& folder, uint32_t dpi, uint32_t draw_dpi, const stdfs::path& pdf) {
  RdScale scale{folder, dpi, draw_dpi, pdf, std::nullopt};
  if (auto bytes = oxv::fs::read_regular_file(pdf, kKeptPdfMaxBytes * 4)) scale.points = rd_first_media_box(*bytes);
  return scale;
}

// The raw pixmaps the rasteriser wrote into `folder` written as PNG pages beside them (the pixmaps
// removed), and with `scale` the pages at the delivered resolution too, from the same pixels; the
// pages side by side on the cores the process has. An error names the first page that failed.
oxv::Status rd_encode_drawn(const stdfs::path& folder, std::optional<RdScale> scale) {
  std::vector<stdfs::path> drawn;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (oxv::text::equal_ignoring_ascii_case(it->path().extension().native(), ".ppm")) drawn.push_back(it->path());
  if (drawn.empty()) return {};
  const auto encode_one = [&](const stdfs::path& ppm) -> oxv::Status {
    auto image = read_ppm(ppm);
    if (!image) return oxv::fail(fmt::format("光栅化结果无法读取 {}：{}", rd_display(ppm), image.error()));
    stdfs::path png = ppm;
    png.replace_extension(".png");
    OXV_TRY(const std::string drawn_png, encode_png(*image));
    OXV_TRY_VOID(oxv::fs::write_file_atomic(png, drawn_png, {.sync = false}));
    if (scale) {
      const auto [width, height] = scale->size_of(image->width, image->height);
      OXV_TRY(const std::string scaled_png, encode_png(area_average(*image, width, height)));
      OXV_TRY_VOID(oxv::fs::write_file_atomic(scale->folder / png.filename(), scaled_png, {.sync = false}));
    }
    std::error_code remove_ec;
    stdfs::remove(ppm, remove_ec);
    return {};
  };
  const std::size_t workers = std::min(drawn.size(), oxv::runtime::usable_cores());
  std::vector<oxv::Status> done(drawn.size());
  if (workers <= 1) {
    for (std::size_t i = 0; i < drawn.size(); ++i) done[i] = encode_one(drawn[i]);
  } else {
    std::atomic<std::size_t> next{0};
    std::vector<oxv::runtime::JoinHandle<void>> jobs;
    for (std::size_t w = 0; w < workers; ++w)
      jobs.push_back(oxv::runtime::spawn_blocking([&] {
        for (std::size_t i = next++; i < drawn.size(); i = next++) done[i] = encode_one(drawn[i]);
      }));
    for (auto& job : jobs) (void)job.join();
  }
  for (const auto& status : done) OXV_TRY_VOID(status);
  return {};
}

// The pages drawn from the latest PDFs, by PDF key, rasteriser file and drawing resolution.
struct KeptPages {
  std::string key;
  std::vector<std::pair<stdfs::path, std::string>> pages;  // file names and bytes
};
constexpr std::size_t kKeptPagesCount = 4;
constexpr std::size_t kKeptPagesMaxBytes = std::size_t{96} << 20;

RdKept<KeptPages>& rd_kept_pages() {
  static RdKept<KeptPages> kept(kKeptPagesCount);
  return kept;
}

std::optional<std::string> rd_pages_key(const std::string& pdf_key, const ResolvedRasterizer& rasterizer,
                                        uint32_t draw_dpi) {
  const auto stamp = oxv::fs::file_stamp(rasterizer.file, /*regular_only=*/true);
  if (!stamp) return std::nullopt;
  return fmt::format("{}\nraster={}:{}:{}:{}:{}:{}:{}\ndpi={}", pdf_key, static_cast<int>(rasterizer.candidate.kind),
                     rasterizer.file.native(), stamp->device, stamp->inode, stamp->size, stamp->modified_ns,
                     stamp->changed_ns, draw_dpi);
}

std::optional<KeptPages> rd_find_kept_pages(const std::string& key) { return rd_kept_pages().find(key); }

void rd_keep_pages(const std::string& key, const std::vector<stdfs::path>& drawn) {
  KeptPages pages{key, {}};
  std::size_t total = 0;
  for (const auto& page : drawn) {
    auto bytes = oxv::fs::read_regular_file(page, kKeptPagesMaxBytes);
    if (!bytes) return;
    total += bytes->size();
    if (total > kKeptPagesMaxBytes) return;
    pages.pages.emplace_back(page.filename(), std::move(*bytes));
  }
  if (!pages.pages.empty()) rd_kept_pages().keep(std::move(pages));
}

}  // namespace

std::expected<RenderedDeck, DeckRenderError> render_deck_to_pngs(const stdfs::path& pptx, const stdfs::path& output_dir,
                                                                  const DeckRenderOptions& options,
                                                                  const RenderTools& tools) {
  std::error_code ec;
  // stat, not open: a FIFO or a folder is refused without blocking on it.
  if (!stdfs::is_regular_file(pptx, ec)) return rd_failed(fmt::format("pptx 不存在：{}", rd_display(pptx)));
  auto snapshot = DeckSnapshot::take(pptx);
  if (!snapshot) return rd_failed(snapshot.error());
  const stdfs::path private_dir = snapshot->dir() / "render";
  auto rendered = render_snapshot_to_pngs(*snapshot, private_dir, options, tools);
  if (!rendered) {
    // The texts name the files as the caller will find them, in its folder.
    DeckRenderError error = rendered.error();
    for (std::size_t at = 0; (at = error.message.find(private_dir.native(), at)) != std::string::npos;) {
      error.message.replace(at, private_dir.native().size(), output_dir.native());
      at += output_dir.native().size();
    }
    return std::unexpected(std::move(error));
  }
  stdfs::create_directories(output_dir, ec);
  if (ec) return rd_failed("创建输出目录失败：" + rd_error_text(ec));
  auto folder = oxv::fs::BeneathDir::open(output_dir);
  if (!folder) return rd_failed("创建输出目录失败：" + folder.error());
  auto published = copy_rendered_deck(*rendered, *folder, &snapshot->folder());
  if (!published) return rd_failed(publish_failure_text(*folder, published.error()));
  return std::move(*published);
}

std::expected<RenderedDeck, DeckRenderError> render_snapshot_to_pngs(const DeckSnapshot& snapshot,
                                                                     const stdfs::path& output_dir,
                                                                     const DeckRenderOptions& options,
                                                                     const RenderTools& tools) {
  return render_snapshot_to_pngs(snapshot, output_dir, options, tools, {});
}

namespace {

std::expected<RenderedDeck, DeckRenderError> rd_render_snapshot(const DeckSnapshot& snapshot, const stdfs::path& output_dir,
                                                                const DeckRenderOptions& options, const RenderTools& tools,
                                                                const std::function<void(const stdfs::path&)>& on_pdf,
                                                                const RdProgram& resolved_converter) {
  std::error_code ec;
  const stdfs::path& pptx = snapshot.file();
  const std::optional<ResolvedConverter>& converter = resolved_converter.resolved;
  const std::optional<ResolvedRasterizer> resolved_rasterizer = resolve_rasterizer(tools);
  // Named as configured in the texts and the renderer's label, run as the resolved file.
  const std::optional<PdfRasterizer> rasterizer =
      resolved_rasterizer ? std::optional<PdfRasterizer>(resolved_rasterizer->candidate) : std::nullopt;
  if (!converter) {
    const std::string raster = rasterizer ? fmt::format("已就绪（{}）", rasterizer->label()) : std::string("也缺失");
    // A setting that named something unusable is what the user would look at first.
    const std::optional<std::string> passed = rd_converter_setting_note(resolved_converter);
    return std::unexpected(Error{Error::Kind::Unavailable,
                                 fmt::format("缺 pptx→PDF 转换器：未找到 LibreOffice（soffice）。PDF→PNG 光栅化{}。装 "
                                             "LibreOffice 或设 OXVANTIS_SOFFICE 后即可启用这个 LibreOffice-only 渲染入口。{}",
                                             raster, passed ? *passed + "。" : std::string()),
                                 std::nullopt});
  }
  if (!rasterizer)
    return std::unexpected(Error{Error::Kind::Unavailable,
                                 "已找到 LibreOffice 但缺 PDF 光栅化器（pdftoppm / mutool / magick / PyMuPDF）。装其一或设 "
                                 "OXVANTIS_PDF_RASTERIZER 后即可启用渲染自检。", std::nullopt});

  // The outside programs are given only a folder of the private copy's: what they write, and any link
  // they might follow there, stays out of every workspace until it is published through a descriptor.
  if (!oxv::fs::relative_below(output_dir.lexically_normal(), snapshot.dir().lexically_normal()) ||
      output_dir.lexically_normal() == snapshot.dir().lexically_normal())
    return rd_failed("渲染输出目录不在私有目录内：" + rd_display(output_dir));
  stdfs::create_directories(output_dir, ec);
  if (ec) return rd_failed("创建输出目录失败：" + rd_error_text(ec));
  const stdfs::path pages_dir = output_dir / "pages";
  if (stdfs::symlink_status(pages_dir, ec).type() != stdfs::file_type::not_found) {
    if (auto removed = oxv::fs::remove_all(pages_dir); !removed) return rd_failed("清理旧渲染页失败：" + removed.error());
  }
  stdfs::create_directory(pages_dir, ec);
  if (ec) return rd_failed("创建输出目录失败：" + rd_error_text(ec));
  const stdfs::path pdf = pdf_output_path(output_dir, pptx);
  if (stdfs::symlink_status(pdf, ec).type() != stdfs::file_type::not_found) {
    if (!stdfs::remove(pdf, ec) && ec) return rd_failed("清理旧 PDF 失败：" + rd_error_text(ec));
  }
  stdfs::remove(output_dir / "montage.png", ec);

  // The kept PDF was made in the same used locale; the record says what was asked for this time.
  RenderLocale locale = render_locale();
  const std::optional<std::string> pdf_key = rd_pdf_key(snapshot, converter->file, tools, locale);
  // The deck's page count splits the drawing; the document is checked against the pages below.
  auto document = pptx_gen::PptxDocument::open(pptx);
  std::string fontset;
  if (auto kept = pdf_key ? rd_find_kept_pdf(*pdf_key) : std::nullopt) {
    if (auto written = oxv::fs::write_file_atomic(pdf, kept->bytes, {.sync = false}); !written)
      return rd_failed("写出 PDF 失败：" + written.error());
    fontset = kept->fontset;
  } else {
    // When a check that follows wants these bytes opened too (the host check), one load of the office
    // suite makes the PDF and what that check reads (office_load.h); otherwise, or where there is no
    // such load, the converter makes the PDF alone.
    std::string made;
    // The office suite draws right-to-left tables in XML order, so it is given a copy with their
    // columns mirrored (table_mirror.h); such a deck converts on its own, since the shared load opens
    // the deck as written for the host check, which compares the texts LibreOffice saves again.
    std::optional<std::string> mirrored;
    if (document) {
      auto mirror = mirror_rtl_tables_of_deck(*document);
      if (!mirror) return rd_failed("PPTX 私有副本无法为转换器镜像从右向左的表格：" + mirror.error());
      mirrored = std::move(*mirror);
    }
    const std::optional<std::string> load_key = office_load_key(snapshot.sha256(), converter->file.string(), tools);
    std::shared_ptr<const OfficeLoad> load;
    if (load_key && !mirrored && office_load_wanted(*load_key))
      load = office_load(*load_key, snapshot.sha256(), converter->file.string(), pptx, tools, locale);
    if (load) {
      fontset = load->conversion.fontset;
      if (load->conversion.run->timed_out)
        return rd_failed("soffice 转换失败：" + rd_timeout_reason("soffice", tools.converter_timeout));
      made = load->pdf;
    } else {
      // The converter reads the private copy in a private folder, and writes its PDF there.
      const stdfs::path convert_dir = snapshot.dir() / scratch_folder::unique_name("pdf-");
      if (::mkdir(convert_dir.c_str(), 0700) != 0)
        return rd_failed("创建输出目录失败：" + std::string(std::strerror(errno)));
      scratch_folder::RemoveOnExit convert_cleanup{convert_dir};
      // The mirrored copy keeps the deck's file name, so its PDF is named as the deck's would be.
      stdfs::path source = pptx;
      if (mirrored) {
        const stdfs::path folder = convert_dir / "source";
        if (::mkdir(folder.c_str(), 0700) != 0)
          return rd_failed("创建输出目录失败：" + std::string(std::strerror(errno)));
        source = folder / pptx.filename();
        if (auto written = write_new_private_file(source, *mirrored); !written)
          return rd_failed("PPTX 私有副本写入失败：" + written.error());
      }
      auto conversion =
          run_office_conversion(converter->file.string(), source, kRenderPdfFormat, convert_dir, convert_dir, tools,
                                locale);
      if (!conversion) return std::unexpected(conversion.error());
      fontset = conversion->fontset;
      oxv::Result<oxv::process::RunOutput>& converted = conversion->run;
      if (!converted) return rd_failed("soffice 调用失败：" + converted.error());
      if (converted->timed_out)
        return rd_failed("soffice 转换失败：" + rd_timeout_reason("soffice", tools.converter_timeout));
      if (!converted->status.success()) return rd_failed("soffice 转换失败：" + rd_trimmed(converted->err));
      auto read = oxv::fs::read_regular_file(pdf_output_path(convert_dir, pptx), kKeptPdfMaxBytes * 4);
      if (!read || read->empty())
        return rd_failed(fmt::format("soffice 未产出非空 PDF（{}）：{}", rd_display(pdf), rd_trimmed(converted->err)));
      made = std::move(*read);
      // Nor is a mirrored copy changed while the office suite read it.
      if (mirrored) {
        auto read_back = oxv::fs::read_regular_file(source, kMaxDeckSnapshotBytes * 2);
        if (!read_back || *read_back != *mirrored) return rd_failed("PPTX 私有副本在渲染中被改动");
      }
    }
    // A copy changed while the office suite read it is no render of these bytes.
    if (!snapshot.intact()) return rd_failed("PPTX 私有副本在渲染中被改动");
    if (auto written = oxv::fs::write_file_atomic(pdf, made, {.sync = false}); !written)
      return rd_failed("写出 PDF 失败：" + written.error());
    if (pdf_key) rd_keep_pdf({*pdf_key, std::move(made), fontset});
  }

  if (on_pdf) on_pdf(pdf);
  const uint32_t dpi = std::clamp<uint32_t>(options.dpi, 60, 220);
  const uint32_t draw_dpi = std::clamp<uint32_t>(options.draw_dpi.value_or(options.dpi), 60, 220);
  // Pages drawn at another resolution are drawn into a private folder and scaled into "pages".
  const bool scaled = draw_dpi != dpi;
  const stdfs::path drawn_dir = scaled ? snapshot.dir() / scratch_folder::unique_name("drawn-") : pages_dir;
  scratch_folder::RemoveOnExit drawn_cleanup{scaled ? drawn_dir : stdfs::path()};
  if (scaled && ::mkdir(drawn_dir.c_str(), 0700) != 0)
    return rd_failed("创建输出目录失败：" + std::string(std::strerror(errno)));
  const std::optional<std::string> pages_key =
      pdf_key ? rd_pages_key(*pdf_key, *resolved_rasterizer, draw_dpi) : std::nullopt;
  if (auto kept = pages_key ? rd_find_kept_pages(*pages_key) : std::nullopt) {
    for (const auto& [name, bytes] : kept->pages)
      if (auto written = oxv::fs::write_file_atomic(drawn_dir / name, bytes, {.sync = false}); !written)
        return rd_failed("写出渲染页失败：" + written.error());
  } else {
    auto rastered = rd_rasterize(resolved_rasterizer->runnable(), pdf, drawn_dir, draw_dpi,
                                 document ? document->slides.size() : 0, on_pdf ? 1 : 0, tools.rasterizer_timeout,
                                 snapshot.dir());
    if (!rastered) return rd_failed("光栅化器调用失败：" + rastered.error());
    if (rastered->timed_out)
      return rd_failed("光栅化失败：" + rd_timeout_reason(rasterizer->label(), tools.rasterizer_timeout));
    if (!rastered->status.success()) return rd_failed("光栅化失败：" + rd_trimmed(rastered->err));
    if (auto encoded = rd_encode_drawn(drawn_dir, scaled ? std::optional<RdScale>(rd_scale_to(pages_dir, dpi, draw_dpi, pdf))
                                                         : std::nullopt);
        !encoded)
      return rd_failed(encoded.error());
    if (pages_key) rd_keep_pages(*pages_key, collect_sorted_pngs(drawn_dir));
  }
  if (scaled) {
    // Pages drawn as PNG (kept from an earlier render, or a rasteriser that writes PNG) scaled here.
    const RdScale scale = rd_scale_to(pages_dir, dpi, draw_dpi, pdf);
    for (const auto& drawn : collect_sorted_pngs(drawn_dir)) {
      std::error_code exists_ec;
      if (stdfs::exists(pages_dir / drawn.filename(), exists_ec)) continue;
      auto size = png_dimensions(drawn);
      if (!size) return rd_failed(fmt::format("PNG 无法解码 {}：{}", rd_display(drawn), size.error()));
      const auto [width, height] = scale.size_of(size->first, size->second);
      if (auto written = write_scaled_png(drawn, pages_dir / drawn.filename(), width, height); !written)
        return rd_failed(fmt::format("PNG 无法解码 {}：{}", rd_display(drawn), written.error()));
    }
  }

  std::vector<stdfs::path> pages = collect_sorted_pngs(pages_dir);
  if (pages.empty()) return rd_failed("光栅化未产出任何 PNG 页");

  std::optional<stdfs::path> montage;
  if (options.montage) {
    if (auto sheet = build_montage(pages, options.montage_tile_width)) {
      const stdfs::path target = output_dir / "montage.png";
      if (write_png(target, *sheet)) montage = target;
    }
  }

  if (!document) return rd_failed("无法核对渲染源 PPTX：" + document.error());
  if (document->slides.empty() || document->slides.size() != pages.size())
    return rd_failed(fmt::format("逐页渲染不完整：PPTX {} 页，PNG {} 页", document->slides.size(), pages.size()));
  std::vector<stdfs::path> seen;
  std::vector<pptx_gen::qa_gate::PageDimensions> dims;
  for (const auto& page : pages) {
    auto canonical = oxv::fs::canonical(page);
    if (!canonical) return rd_failed(fmt::format("PNG 无法读取 {}：{}", rd_display(page), canonical.error()));
    if (std::find(seen.begin(), seen.end(), *canonical) != seen.end()) return rd_failed("逐页渲染包含重复 PNG 路径");
    seen.push_back(*canonical);
    auto size = png_dimensions(page);
    if (!size) return rd_failed(fmt::format("PNG 无法解码 {}：{}", rd_display(page), size.error()));
    dims.push_back({size->first, size->second});
  }
  auto canvas = pptx_gen::qa_gate::document_canvas_size(*document);
  if (!canvas) return rd_failed("PPTX 缺少可解析的画布尺寸");
  auto geometry = pptx_gen::qa_gate::geometry_from_dimensions_for_canvas(dims, *canvas);
  if (geometry.status != pptx_gen::qa_gate::QaStatus::Passed)
    return rd_failed(geometry.message.value_or("渲染画布核对未通过"));

  RenderedDeck out;
  out.pptx_sha256 = snapshot.sha256();
  out.pdf = pdf;
  out.pages = std::move(pages);
  out.locale = std::move(locale);
  out.renderer = fmt::format("{} + {} (isolated_profile_v2;fontset={};locale={}{})", converter->candidate,
                             rasterizer->label(), fontset, out.locale.used, "; cjk_fontconfig_fallback_v1");
  out.montage = std::move(montage);
  return out;
}

}  // namespace

std::expected<RenderedDeck, DeckRenderError> render_snapshot_to_pngs(
    const DeckSnapshot& snapshot, const stdfs::path& output_dir, const DeckRenderOptions& options,
    const RenderTools& tools, const std::function<void(const stdfs::path&)>& on_pdf) {
  const RdProgram converter = rd_resolve_converter(tools);
  auto rendered = rd_render_snapshot(snapshot, output_dir, options, tools, on_pdf, converter);
  // The outside programs wrote by path: a private folder moved aside and another put in its place meanwhile
  // would have them write, and the checks above read, what the other folder holds.
  if (rendered && !snapshot.in_place())
    rendered = rd_failed(fmt::format("私有目录 {} 在渲染期间被移动或替换，渲染结果不可信，已拒绝", rd_display(snapshot.dir())));
  if (rendered) rendered->converter_setting_note = rd_converter_setting_note(converter);
  else rendered.error().converter_setting_note = rd_converter_setting_note(converter);
  return rendered;
}

std::optional<std::string> converter_output_key(const stdfs::path& converter, const RenderTools& tools) {
  const auto stamp = oxv::fs::file_stamp(converter, /*regular_only=*/true);
  if (!stamp) return std::nullopt;
  std::string key = fmt::format("{}\n{}:{}:{}:{}:{}\n", converter.native(), stamp->device, stamp->inode, stamp->size,
                                stamp->modified_ns, stamp->changed_ns);
  auto folders = render_fonts::resolve_font_folders(tools.font_folders);
  if (folders && !folders->empty()) {
    for (const auto& folder : *folders) key += folder.native() + '\n';
    key += render_fonts::font_set_fingerprint(*folders);
  } else {
    key += "system-fonts";
  }
  return key;
}

std::expected<RenderedDeck, oxv::fs::BeneathError> copy_rendered_deck(const RenderedDeck& rendered,
                                                                      const oxv::fs::BeneathDir& folder,
                                                                      const oxv::fs::BeneathDir* from) {
  RenderedDeck out;
  out.pptx_sha256 = rendered.pptx_sha256;
  out.locale = rendered.locale;
  out.renderer = rendered.renderer;
  out.converter_setting_note = rendered.converter_setting_note;
  // The render's files are in the private copy's folder; each is opened once, without following a link,
  // and streamed in below the folder.
  const auto copy_one = [from](const stdfs::path& source, const oxv::fs::BeneathDir& into,
                               const stdfs::path& name) -> oxv::fs::Beneath<void> {
    int fd = -1;
    if (const auto below = from ? oxv::fs::relative_below(source, from->path()) : std::nullopt) {
      auto opened = from->open_file(*below, O_RDONLY);
      if (!opened) return std::unexpected(oxv::fs::BeneathError{opened.error().code, name, opened.error().detail});
      fd = *opened;
    } else {
      fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(oxv::fs::BeneathError{errno, name, {}});
    auto copied = into.copy_in(fd, name, {.sync = false});
    ::close(fd);
    return copied;
  };
  const auto named = [&](const stdfs::path& name) -> stdfs::path { return folder.path() / name; };
  if (!rendered.pages.empty()) {
    if (auto removed = folder.remove_all("pages"); !removed) return std::unexpected(removed.error());
    auto pages = folder.make_dirs("pages", 0755);
    if (!pages) return std::unexpected(pages.error());
    for (const auto& page : rendered.pages) {
      if (auto copied = copy_one(page, *pages, page.filename()); !copied) {
        oxv::fs::BeneathError error = copied.error();
        error.relative = stdfs::path("pages") / error.relative;
        return std::unexpected(error);
      }
      out.pages.push_back(named(stdfs::path("pages") / page.filename()));
    }
  }
  if (!rendered.pdf.empty()) {
    OXV_TRY_VOID(copy_one(rendered.pdf, folder, rendered.pdf.filename()));
    out.pdf = named(rendered.pdf.filename());
  }
  if (rendered.montage) {
    OXV_TRY_VOID(copy_one(*rendered.montage, folder, rendered.montage->filename()));
    out.montage = named(rendered.montage->filename());
  } else if (auto removed = folder.remove("montage.png"); !removed && !removed.error().not_found()) {
    return std::unexpected(removed.error());
  }
  return out;
}

std::string publish_failure_text(const oxv::fs::BeneathDir& folder, const oxv::fs::BeneathError& error) {
  const std::string where = rd_display(error.relative.empty() ? folder.path() : folder.path() / error.relative);
  if (error.link_met()) return "渲染结果未发布：路径途中遇到符号链接或被替换的目录，已拒绝：" + where;
  return fmt::format("渲染结果未发布：{}: {}", where, error.cause());
}

}  // namespace deck_render
