// Rendering a PPTX file into one PNG per slide, so that the system can look at what it produced: the
// deck goes to PDF through LibreOffice run headless in a throw-away profile, then through the first
// working PDF rasteriser; the page images are collected in page order, optionally laid out as one contact
// sheet, and checked against the deck (page count, distinct readable images, canvas geometry). The QA
// gate, the deck visual review, the deck preview command and the rendered-text audit call it. A render
// blocks the caller's thread; every outside program runs as a child process group under a time-out, and
// the conversions of the whole process take turns.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/beneath.h"
#include "common/json.h"
#include "common/process.h"
#include "common/result.h"
#include "deck_render/conversion_locale.h"
#include "deck_render/deck_snapshot.h"
#include "deck_render/page_image.h"

namespace deck_render {

// The resolution the deck review (inspect_deck) draws its pages at.
inline constexpr uint32_t kReviewRenderDpi = 110;

struct DeckRenderOptions {
  uint32_t dpi = 72;                   // clamped to 60..220
  uint32_t montage_tile_width = 320;   // at least 64
  bool montage = false;
  // The resolution the pages are drawn at when it is not `dpi` (clamped the same way): the pages are
  // then scaled to `dpi` in process, and a later render of the same version at `draw_dpi` takes the
  // drawn pages (render_snapshot_to_pngs). The QA gate draws at the review's resolution this way.
  std::optional<uint32_t> draw_dpi = std::nullopt;
};

// The locale every conversion runs in (deck_render/conversion_locale), named here for the render's callers.
using conversion_locale::kFallbackRenderLocale;
using conversion_locale::render_locale;
using conversion_locale::RenderLocale;

struct RenderedDeck {
  std::string pptx_sha256;  // of the bytes rendered (the private copy's)
  RenderLocale locale;      // the locale the converter ran in (a kept PDF was made in the same)
  std::filesystem::path pdf;
  std::vector<std::filesystem::path> pages;  // one per slide, in slide order, hidden slides included
  // "<converter> + <rasteriser label> (isolated_profile_v2;fontset=<set>;locale=<used>; cjk_fontconfig_fallback_v1)":
  // evidence made in another locale is not taken for this render's.
  std::string renderer;
  std::optional<std::filesystem::path> montage;
  // The converter settings the render passed over, and the converter it used (converter_setting_note).
  std::optional<std::string> converter_setting_note;
};

struct DeckRenderError {
  // Unavailable: no working converter or rasteriser on this machine; Failed: this render failed.
  enum class Kind { Unavailable, Failed };
  Kind kind = Kind::Failed;
  std::string message;
  // As in RenderedDeck: a render that failed may still have passed a setting over.
  std::optional<std::string> converter_setting_note;
};

enum class RasterizerKind { Pdftoppm, Mutool, ImageMagick, PyMuPdf };

struct PdfRasterizer {
  RasterizerKind kind = RasterizerKind::Pdftoppm;
  std::string executable;  // a path or a bare command name
  // "<executable>(pdftoppm|mutool|magick|pymupdf)"
  std::string label() const;
  bool operator==(const PdfRasterizer&) const = default;
};

// The tools a render may use. The lists are data: the settings' entries (OXVANTIS_SOFFICE,
// OXVANTIS_DECK_RENDERER, OXVANTIS_PDF_RASTERIZER) always come first, then these lists, whose defaults
// are the built-in candidates. Relative font folders are taken under HOME; the built-in font folders are
// the macOS ones, so there are none elsewhere (the render then uses the host's own fonts).
struct RenderTools {
  std::vector<std::string> converters = builtin_converters();
  std::vector<PdfRasterizer> rasterizers = builtin_rasterizers();
  std::vector<std::filesystem::path> font_folders = builtin_font_folders();
  // Poppler's pdftotext, the rendered-text audit's second extraction; OXVANTIS_PDFTOTEXT comes first.
  std::vector<std::string> text_extractors = builtin_text_extractors();
  // A hung office suite or rasteriser must never hold an agent run for ever.
  std::chrono::milliseconds converter_timeout{std::chrono::minutes(4)};
  std::chrono::milliseconds rasterizer_timeout{std::chrono::minutes(3)};
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(30)};

  static std::vector<std::string> builtin_converters();
  static std::vector<PdfRasterizer> builtin_rasterizers();
  static std::vector<std::filesystem::path> builtin_font_folders();
  static std::vector<std::string> builtin_text_extractors();
};

// One run of the office suite `converter` (the file resolve_converter chose): "--convert-to <format>" of
// `source` into `outdir`, in a throw-away profile and font set-up made in `scratch_dir` (both removed
// before it returns; callers pass a folder of the instance's private area), with the converter's
// environment in `locale` (LC_ALL and LANG set to its used locale; render_locale() when none is given),
// with a folder of `scratch_dir` as its /tmp, /var/tmp and TMPDIR (SpawnOptions::private_tmp) where the
// kernel allows it (where not, review_not_shielded_reason says so),
// in the process's turn for its kind (renders, a "pdf" format with or without a filter and its options,
// take turns among themselves, other formats among themselves, so a render and a host load run side by
// side) and under the converter time-out.
// Every use of LibreOffice goes through it. The error is only for a profile that cannot be made; the run's own
// outcome (exit status, time-out, output) is the caller's to judge.
struct OfficeConversion {
  oxv::Result<oxv::process::RunOutput> run;
  std::string fontset;  // the fingerprint of the font set-up, or "system-fonts"
  RenderLocale locale;  // the locale the converter ran in
};
std::expected<OfficeConversion, DeckRenderError> run_office_conversion(const std::string& converter,
                                                                       const std::filesystem::path& source,
                                                                       std::string_view format,
                                                                       const std::filesystem::path& outdir,
                                                                       const std::filesystem::path& scratch_dir,
                                                                       const RenderTools& tools = {},
                                                                       const std::optional<RenderLocale>& locale = {});

// One start of the office suite, set up as run_office_conversion describes (profile, fonts, locale,
// private /tmp, turns, time limit), with `words` after its profile argument and `environment` entries
// (NAME=value) added to what it inherits. Its profile is `profile` as it is when one is given (the
// prepared profile is made that way), else a throw-away copy of the prepared profile of this converter
// checked as it is copied (copy_prepared_office_profile), else a new one.
struct OfficeStart {
  std::vector<std::string> words;
  std::vector<std::string> environment;
  // The conversions it takes turns with: those of its format ("pdf" for renders), see run_office_conversion.
  std::string turn = "pdf";
  // Folders below /tmp it must still see (its input's).
  std::vector<std::filesystem::path> keep;
  std::optional<std::filesystem::path> profile;
};
std::expected<OfficeConversion, DeckRenderError> run_office(const std::string& converter, const OfficeStart& start,
                                                            const std::filesystem::path& outdir,
                                                            const std::filesystem::path& scratch_dir,
                                                            const RenderTools& tools = {},
                                                            const std::optional<RenderLocale>& locale = {});

// The profile LibreOffice `converter` has set up once, in the locale `locale`, to be copied for each of
// its starts instead of a new profile, whose first start would restart the office suite: made by one
// start of the converter on a prepared folder (its first start), with our conversion script (the Basic
// library "Oxvantis", office_load.h) added. It lives beside the instances' private areas, which no
// command of a run sees, and is shared by the program's instances; it is made again for another
// converter file (an update), other fonts or another locale. None when the converter did not set up a
// profile there (an office suite that is no LibreOffice, a stand-in that only answers like one): its
// starts then get a new profile each, as before. Any process of the user may write there, so a profile is
// given only when it holds, at this call, exactly what the program sealed when it made it
// (profile_seal.h); one that does not is removed, never run, and made again (with `make`). A making that
// failed is not tried again in this process; without `make` only a sealed one made already is given.
std::optional<std::filesystem::path> prepared_office_profile(const std::string& converter, const RenderTools& tools,
                                                             const RenderLocale& locale, bool make = true);

// Copies the prepared profile of `converter` (as prepared_office_profile finds it, never making one) into
// the empty folder `into`, checking it against its seal as it is read, so that what a start runs on is
// the copy of the bytes that were checked. False when there is none or it is not the program's (then
// removed, as above); `into` then holds whatever was copied, for the caller to empty.
bool copy_prepared_office_profile(const std::string& converter, const RenderTools& tools, const RenderLocale& locale,
                                  const std::filesystem::path& into);

// Renders a private copy of the deck at `pptx` (DeckSnapshot::take) in the copy's private folder and
// publishes the render into `output_dir` (created with its parents and opened as a folder the caller
// names and trusts; copy_rendered_deck): the office suite and the rasteriser never write there
// themselves. A publish that fails is a Failed render with publish_failure_text.
std::expected<RenderedDeck, DeckRenderError> render_deck_to_pngs(const std::filesystem::path& pptx,
                                                                  const std::filesystem::path& output_dir,
                                                                  const DeckRenderOptions& options,
                                                                  const RenderTools& tools = {});
// Renders the copy's bytes: "<stem>.pdf", "pages/slide-N.png" and the contact sheet in `output_dir`,
// which must lie below the copy's own folder (snapshot.dir()): the office suite and the rasteriser are
// only ever given a private folder of this instance, never one a workspace path leads to (a render
// asked for another folder fails with "渲染输出目录不在私有目录内：<folder>"); callers publish the result
// with copy_rendered_deck. Checked against the copy. Hidden slides are pages like any other: the office suite is asked to
// export them, so page n is always slide n. A right-to-left table is drawn with its first column at the
// right: the office suite, which ignores a table's direction, converts a copy of the copy with such
// tables' columns mirrored (table_mirror.h), checked as the copy is. The PDF of one version of a deck is made once per process while kept: a
// later render of the same bytes with the same converter file (its canonical path and its device, inode,
// size and times, so an updated or replaced program converts again), fonts and locale (the used locale
// and the LOCPATH it is looked up in) takes the kept PDF instead of starting the office suite again (at
// another resolution, into another folder). So are its pages: a later render of the same PDF at the
// same drawing resolution with the same rasteriser file takes the pages drawn before instead of
// drawing them again. The kept PDFs and pages live in this process's memory only, the most recent few.
// The pages are drawn in as many shares as the process has cores (oxv::runtime::usable_cores), one
// fewer when `on_pdf` reads the PDF beside them.
std::expected<RenderedDeck, DeckRenderError> render_snapshot_to_pngs(const DeckSnapshot& snapshot,
                                                                     const std::filesystem::path& output_dir,
                                                                     const DeckRenderOptions& options,
                                                                     const RenderTools& tools = {});
// The same, calling `on_pdf` with the PDF's path once the PDF is in place and before it is rasterised:
// a caller that reads the PDF too (the rendered-text audit) starts there while the pages are drawn. The
// file stays as it is until the output folder is rendered into again.
std::expected<RenderedDeck, DeckRenderError> render_snapshot_to_pngs(
    const DeckSnapshot& snapshot, const std::filesystem::path& output_dir, const DeckRenderOptions& options,
    const RenderTools& tools, const std::function<void(const std::filesystem::path&)>& on_pdf);

// Publishes what a render made (the PDF, the page images in "pages/", the contact sheet) into the open
// folder `folder` under the same names: "pages" is emptied first (pages of an earlier render never mix
// with these) and a contact sheet this render has none of is removed; each file is copied in whole
// through the folder's descriptor (oxv::fs::BeneathDir::copy_in), so a link planted in the folder, or a
// "pages" swapped while the copy runs, is refused (BeneathError::link_met) and nothing lands outside it.
// The copy's paths are `folder.path()` joined with those names: for display, and for reads through the
// folder (relative_below). The render's own files stay what was checked. With `from` (the private copy's
// folder the render wrote below, DeckSnapshot::folder()), each of them is read through that folder as the
// program holds it: a render whose private folder was moved and replaced meanwhile publishes nothing
// of what the replacement holds (its files are missing from the folder held: ENOENT).
std::expected<RenderedDeck, oxv::fs::BeneathError> copy_rendered_deck(const RenderedDeck& rendered,
                                                                      const oxv::fs::BeneathDir& folder,
                                                                      const oxv::fs::BeneathDir* from = nullptr);
// The text of a publish that failed: for a link or a swapped folder
// "渲染结果未发布：路径途中遇到符号链接或被替换的目录，已拒绝：<folder>/<entry>", else
// "渲染结果未发布：<folder>/<entry>: <cause>".
std::string publish_failure_text(const oxv::fs::BeneathDir& folder, const oxv::fs::BeneathError& error);

// The candidates in probing order, the settings' entries first.
std::vector<std::string> converter_candidates(const RenderTools& tools = {});
std::vector<PdfRasterizer> rasterizer_candidates(const RenderTools& tools = {});
// The kind a rasteriser setting names, by substring of its lower-cased text; none for anything else.
std::optional<RasterizerKind> rasterizer_kind_of(std::string_view value);

// A name with "/" passes when it is an existing regular file (nothing is run); a bare name when
// "<name> --version" or "<name> -v" exits with 0, asked once per binary in the process (version_probe.h).
bool probe_executable(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The interpreter runs "-c 'import fitz'" with status 0; a path that is no regular file fails at once.
bool probe_pymupdf(const std::string& interpreter, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// --- The programs a check runs --------------------------------------------------------------------
//
// A command of the run shares the user's account: a program it could put on PATH or rewrite would
// decide every later review. So a candidate counts only as the file it resolves to (links resolved),
// and only when no command of this instance could change or replace that file
// (oxv::process::commands_can_replace): a bare name is looked up in the PATH folders in order, passing
// over a folder whose copy commands could replace. The first candidate that works that way is taken. A
// path or name the user set (OXVANTIS_SOFFICE, OXVANTIS_DECK_RENDERER, OXVANTIS_PDF_RASTERIZER) is
// honoured wherever it is, and when no candidate is out of the commands' reach (root without
// namespaces) the first that works is taken as any program would find it; both then carry why a review
// through them is not shielded. A converter path counts only as a regular file the program may execute.
// A setting that leads to nothing usable is passed over for the next candidate, and said so
// (converter_setting_note). Checks run the resolved file, never the name again. The answer is kept
// for the process, by the settings, PATH and candidate lists that went into it (a kept file that is gone
// is resolved again; an answer that passed a setting over is not kept), so probes run once.

struct ResolvedConverter {
  std::string candidate;       // as configured; the renderer's label names it
  std::filesystem::path file;  // canonical
  // Why a command could change or replace `file` (Chinese, one line); none when none can.
  std::optional<std::string> replaceable;
};

struct ResolvedRasterizer {
  PdfRasterizer candidate;
  std::filesystem::path file;  // canonical
  std::optional<std::string> replaceable;
  // The candidate's kind with the resolved file.
  PdfRasterizer runnable() const { return {candidate.kind, file.string()}; }
};

std::optional<ResolvedConverter> resolve_converter(const RenderTools& tools = {});
// What the user must hear when a converter setting was passed over: for each such setting, in order,
// "转换器设置 <setting> 指向的 <value> <why>，已跳过" (why: "不存在", "不可执行", or "无法运行" for a
// name that answers neither "--version" nor "-v"), joined by "；", then "；改用转换器 <candidate>（<file>）"
// (only "<file>" when the two are the same) when a converter was found. None when no setting was passed
// over. A render carries the note of the resolution it used (RenderedDeck, DeckRenderError), which the
// deck review's and the QA gate's results give as "converter_setting_note", beside the renderer label,
// which stays as it is; a render without any converter ends its Unavailable text with it.
std::optional<std::string> converter_setting_note(const RenderTools& tools = {});
std::optional<ResolvedRasterizer> resolve_rasterizer(const RenderTools& tools = {});
// The PyMuPDF interpreter among the rasteriser candidates, for the rendered-text audit.
std::optional<ResolvedRasterizer> resolve_pymupdf(const RenderTools& tools = {});
// pdftotext for the audit's second extraction, resolved as the converter is.
std::optional<ResolvedConverter> resolve_pdftotext(const RenderTools& tools = {});

// The resolved files as a path text, and the resolved rasteriser as runnable.
std::optional<std::string> find_converter(const RenderTools& tools = {});
std::optional<PdfRasterizer> find_rasterizer(const RenderTools& tools = {});

// Why a review rendered with these tools is not shielded from the commands of the run: the commands do
// not run in their own namespace (the reason of oxv::process::command_sandbox_state), or a resolved
// converter, rasteriser, audit interpreter or second text extractor is one they could replace. None when it is shielded. The
// acceptance records of deck reviews carry it as "review_not_shielded".
std::optional<std::string> review_not_shielded_reason(const RenderTools& tools = {});

// "<stem>.pdf" in the folder, the stem of the PPTX name when it is valid UTF-8, else "deck".
std::filesystem::path pdf_output_path(const std::filesystem::path& output_dir, const std::filesystem::path& pptx);

// The ".png" files (any case) of the folder, stably ordered by the number that ends their stem (none or
// too large: 0). An unreadable folder gives none.
std::vector<std::filesystem::path> collect_sorted_pngs(const std::filesystem::path& folder);

// (columns, rows): columns = ceil(sqrt(count)) within 1..4; 0 pages give (0, 0).
std::pair<uint32_t, uint32_t> montage_grid_dims(std::size_t count);

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

// The contact sheet on F5F7FA with 12-pixel gaps; "no slides to montage", "open <path>: <why>".
oxv::Result<RgbaImage> build_montage(const std::vector<std::filesystem::path>& pages, uint32_t tile_width);
// The sheet's parts, for a caller that has the pages' pixels in hand: one page (RGB or RGBA) as a tile
// `tile_width` (at least 64) pixels wide, its height in proportion, through a triangle filter; and the
// sheet of such tiles in page order, alpha-blended onto the background. build_montage is the one from
// the tiles of its decoded files.
oxv::Result<PixelImage> montage_tile(const PixelImage& page, uint32_t tile_width);
oxv::Result<RgbaImage> montage_sheet(const std::vector<PixelImage>& tiles, uint32_t tile_width);
oxv::Status write_png(const std::filesystem::path& path, const RgbaImage& image);
// The page image `from` scaled to `width` x `height` (page_image.h, area_average), written as a PNG at `to`.
oxv::Status write_scaled_png(const std::filesystem::path& from, const std::filesystem::path& to, uint32_t width,
                             uint32_t height);
// The PNG file of an image (8-bit RGBA), packed for speed rather than size (page_image.h, encode_png).
oxv::Result<std::string> encode_png(const RgbaImage& image);

// The pixel size from a PNG file's header.
oxv::Result<std::pair<uint32_t, uint32_t>> png_dimensions(const std::filesystem::path& path);

// True when a page image holds anything but its background: some pixel differs from the top-left one
// by more than kInkTolerance in a colour channel (anti-aliasing and compression noise stay below it).
// The rows are read only up to the first inked pixel.
inline constexpr int kInkTolerance = 24;
oxv::Result<bool> png_has_ink(const std::filesystem::path& path);

// What an office suite's output depends on besides its input and locale, as a key of the results a
// process keeps: the converter itself (its file, by device, inode, size and times, not a name that may
// lead elsewhere tomorrow) and the fonts it is given (the folders and font_set_fingerprint, or
// "system-fonts"). None when the converter's file cannot be examined: nothing is kept or taken then.
std::optional<std::string> converter_output_key(const std::filesystem::path& converter, const RenderTools& tools);

}  // namespace deck_render
