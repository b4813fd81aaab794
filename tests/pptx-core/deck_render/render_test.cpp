#include "deck_render/page_image.h"
#include "deck_render/render.h"
#include "deck_render/visual_diff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <zlib.h>

#include "common/font_catalog.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "pptx_gen/office_profile.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "support/temp_home.h"
#include "support/test_locale.h"
#include "support/unprivileged.h"

namespace {

using deck_render::DeckRenderError;
using deck_render::PdfRasterizer;
using deck_render::RasterizerKind;
using namespace render_test;

TEST(DeckRenderCandidates, SettingsComeFirstAndRasterizerKindsFollowTheirText) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_SOFFICE", "  /opt/lo/soffice  ");
  env.set("OXVANTIS_DECK_RENDERER", "   ");
  env.set("OXVANTIS_PDF_RASTERIZER", " /usr/local/bin/MUTOOL ");
  const auto converters = deck_render::converter_candidates();
  ASSERT_EQ(converters.size(), 8u);
  EXPECT_EQ(converters[0], "/opt/lo/soffice");
  EXPECT_EQ(converters[1], "soffice");
  EXPECT_EQ(converters.back(), "/usr/bin/soffice");
  const auto rasterizers = deck_render::rasterizer_candidates();
  ASSERT_EQ(rasterizers.size(), 13u);
  EXPECT_EQ(rasterizers[0], (PdfRasterizer{RasterizerKind::Mutool, "/usr/local/bin/MUTOOL"}));
  EXPECT_EQ(rasterizers[0].label(), "/usr/local/bin/MUTOOL(mutool)");
  EXPECT_EQ(rasterizers[1], (PdfRasterizer{RasterizerKind::Pdftoppm, "pdftoppm"}));

  struct Case {
    const char* value;
    std::optional<RasterizerKind> kind;
  } cases[] = {{"/x/PDFTOPPM", RasterizerKind::Pdftoppm}, {"mutool", RasterizerKind::Mutool},
               {"/usr/bin/convert", RasterizerKind::ImageMagick}, {"magick", RasterizerKind::ImageMagick},
               {"/usr/bin/python3", RasterizerKind::PyMuPdf},     {"fitz-runner", RasterizerKind::PyMuPdf},
               {"/usr/bin/gs", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(deck_render::rasterizer_kind_of(c.value), c.kind) << c.value;
  env.set("OXVANTIS_PDF_RASTERIZER", "/usr/bin/gs");
  EXPECT_EQ(deck_render::rasterizer_candidates().size(), 12u);
}

TEST(DeckRenderCandidates, ProbesRunBareNamesAndOnlyStatPaths) {
  oxv::testing::TempHome home;
  // A path is taken when it is a regular file, without being run: a script that would fail still passes.
  EXPECT_TRUE(deck_render::probe_executable(stand_in("failing_converter")));
  EXPECT_FALSE(deck_render::probe_executable((home.root() / "none").string()));
  EXPECT_FALSE(deck_render::probe_executable(home.root().string()));
  EXPECT_TRUE(deck_render::probe_executable("true"));
  EXPECT_FALSE(deck_render::probe_executable("false"));
  EXPECT_FALSE(deck_render::probe_executable("oxv-no-such-program"));
  EXPECT_FALSE(deck_render::probe_pymupdf((home.root() / "python3").string()));
  EXPECT_TRUE(deck_render::probe_pymupdf(stand_in("stand_in_extractor")));
  EXPECT_FALSE(deck_render::probe_pymupdf("false"));

  // A set converter that does not exist gives way to the next candidate.
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_SOFFICE", (home.root() / "none").string());
  EXPECT_EQ(deck_render::find_converter(tools_of({stand_in("silent_converter")}, {})), stand_in("silent_converter"));
}

// A converter setting that leads to nothing that can be started is passed over for the next candidate,
// and the note says which setting, what it named, why, and what was used instead.
TEST(DeckRenderCandidates, ConverterSettingsThatCannotStartArePassedOverAndNamed) {
  oxv::testing::TempHome home;
  const stdfs::path bin = stdfs::canonical(home.root()) / "bin";
  const std::string good = (bin / "good-soffice").string();
  const std::string listed = (bin / "listed-soffice").string();
  const std::string plain = (bin / "plain-soffice").string();  // a regular file without an execute bit
  const std::string folder = (bin / "folder-soffice").string();
  const std::string missing = (bin / "missing-soffice").string();
  for (const std::string& program : {good, listed}) {
    touch(program, "#!/bin/sh\nexit 0\n");
    ::chmod(program.c_str(), 0755);
  }
  touch(plain, "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);
  stdfs::create_directories(folder);
  const std::string true_file = stdfs::canonical("/usr/bin/true").string();

  struct Case {
    const char* name;
    std::optional<std::string> soffice, deck_renderer;
    std::vector<std::string> converters;
    std::string chosen;  // the file, or "none"
    std::optional<std::string> note;
  } cases[] = {
      {"a path that does not exist", missing, std::nullopt, {listed}, listed,
       "转换器设置 OXVANTIS_SOFFICE 指向的 " + missing + " 不存在，已跳过；改用转换器 " + listed},
      {"a file without an execute bit", plain, std::nullopt, {listed}, listed,
       "转换器设置 OXVANTIS_SOFFICE 指向的 " + plain + " 不可执行，已跳过；改用转换器 " + listed},
      {"a directory", folder, std::nullopt, {listed}, listed,
       "转换器设置 OXVANTIS_SOFFICE 指向的 " + folder + " 不可执行，已跳过；改用转换器 " + listed},
      {"a program", good, std::nullopt, {listed}, good, std::nullopt},
      {"the second setting after the first", folder, good, {listed}, good,
       "转换器设置 OXVANTIS_SOFFICE 指向的 " + folder + " 不可执行，已跳过；改用转换器 " + good},
      {"both settings", missing, plain, {listed}, listed,
       "转换器设置 OXVANTIS_SOFFICE 指向的 " + missing + " 不存在，已跳过；转换器设置 OXVANTIS_DECK_RENDERER 指向的 " +
           plain + " 不可执行，已跳过；改用转换器 " + listed},
      {"names not on PATH or not answering", "oxv-no-such-program", "false", {"true"}, true_file,
       "转换器设置 OXVANTIS_SOFFICE 指向的 oxv-no-such-program 不存在，已跳过；转换器设置 OXVANTIS_DECK_RENDERER 指向的 "
       "false 无法运行，已跳过；改用转换器 true（" + true_file + "）"},
      {"nothing usable", plain, std::nullopt, {}, "none",
       "转换器设置 OXVANTIS_SOFFICE 指向的 " + plain + " 不可执行，已跳过"},
  };
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides env;
    env.set("PATH", "/usr/bin");
    env.set("OXVANTIS_SOFFICE", c.soffice);
    env.set("OXVANTIS_DECK_RENDERER", c.deck_renderer);
    const auto tools = tools_of(c.converters, {});
    const auto converter = deck_render::resolve_converter(tools);
    EXPECT_EQ(converter ? converter->file.string() : std::string("none"), c.chosen) << c.name;
    EXPECT_EQ(deck_render::converter_setting_note(tools), c.note) << c.name;
  }

  // With no converter at all, the render's own text ends with the setting that was passed over.
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_SOFFICE", plain);
  env.set("OXVANTIS_DECK_RENDERER", std::nullopt);
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"A"});
  auto r = deck_render::render_deck_to_pngs(deck, home.root() / "out", {}, tools_of({}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DeckRenderError::Kind::Unavailable);
  EXPECT_EQ(r.error().message,
            "缺 pptx→PDF 转换器：未找到 LibreOffice（soffice）。PDF→PNG 光栅化也缺失。装 LibreOffice 或设 OXVANTIS_SOFFICE "
            "后即可启用这个 LibreOffice-only 渲染入口。转换器设置 OXVANTIS_SOFFICE 指向的 " + plain + " 不可执行，已跳过。");
}

// What a command of the run could replace never decides a review: a fake pdftoppm or soffice in a PATH
// folder the commands' user can write is passed over for the system's own, a setting of the user's is
// honoured but marked, and where nothing is out of reach the first that works is taken, marked. Run as
// nobody, since to root (without a namespace for the commands) every folder is writable.
TEST(DeckRenderTools, ResolutionPassesOverWhatCommandsCouldReplace) {
  oxv::testing::TempHome home;
  auto soffice = pptx_test::program("soffice", "libreoffice-impress-nogui");
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  if (!soffice || !pdftoppm) return;
  const stdfs::path bin = home.root() / "bin";
  for (const char* name : {"soffice", "pdftoppm"}) {
    // Fakes that answer like the real programs, so only where they lie passes them over.
    touch(bin / name, "#!/bin/sh\necho 'Fake 9.9'\nexit 0\n");
    ::chmod((bin / name).c_str(), 0755);
  }
  const std::string system_path = "/usr/bin:/bin";
  const std::string real_soffice = stdfs::canonical("/usr/bin/soffice").string();
  const std::string real_pdftoppm = stdfs::canonical("/usr/bin/pdftoppm").string();
  const std::string fake_soffice = (bin / "soffice").string();
  const std::string fake_pdftoppm = (bin / "pdftoppm").string();
  const auto tools = tools_of({"soffice"}, {{RasterizerKind::Pdftoppm, "pdftoppm"}});

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> soffice_setting, rasterizer_setting;
    std::string converter, rasterizer;  // "<file>|<why, or ->"
  } cases[] = {
      {"a writable PATH folder first", bin.string() + ":" + system_path, std::nullopt, std::nullopt,
       real_soffice + "|-", real_pdftoppm + "|-"},
      {"the user's own choices", bin.string() + ":" + system_path, fake_soffice, fake_pdftoppm,
       fake_soffice + "|OXVANTIS_SOFFICE 指向的文件可被命令改写：" + fake_soffice,
       fake_pdftoppm + "|OXVANTIS_PDF_RASTERIZER 指向的文件可被命令改写：" + fake_pdftoppm},
      {"nothing out of reach", bin.string(), std::nullopt, std::nullopt,
       fake_soffice + "|没有命令无法改写的 LibreOffice（soffice），改用可被命令改写的 " + fake_soffice,
       fake_pdftoppm + "|没有命令无法改写的 PDF 光栅化器，改用可被命令改写的 " + fake_pdftoppm},
  };
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides env;
    env.set("PATH", c.path);
    env.set("OXVANTIS_SOFFICE", c.soffice_setting);
    env.set("OXVANTIS_PDF_RASTERIZER", c.rasterizer_setting);
    const std::string seen = oxv::testing::run_in_child(
        [&] {
          const auto converter = deck_render::resolve_converter(tools);
          const auto rasterizer = deck_render::resolve_rasterizer(tools);
          const auto shown = [](const auto& resolved) {
            return resolved ? resolved->file.string() + "|" + resolved->replaceable.value_or("-") : std::string("none");
          };
          // Unconfigured, the commands share everything: no review is shielded, whatever the tools.
          const bool marked = deck_render::review_not_shielded_reason(tools).has_value();
          return shown(converter) + "\n" + shown(rasterizer) + "\n" + (marked ? "marked" : "shielded");
        },
        true, bin);
    EXPECT_EQ(seen, c.converter + "\n" + c.rasterizer + "\nmarked") << c.name;
  }
}

// A deck version's pages are drawn once at a resolution: the gate's render draws them at the review's
// 110 dpi as raw pixmaps and scales its own 72 dpi pages from them, sized as the rasteriser sizes a page
// of the PDF's box (960.01 points: 961 pixels); the review's render takes the drawn pages, and a second
// 72 dpi render scales the kept ones to the same size.
TEST(DeckRenderKeptPdf, PagesAreDrawnOncePerResolution) {
  oxv::testing::TempHome home;
  const stdfs::path bin = home.root() / "bin";
  const stdfs::path log = home.root() / "draws.log";
  // A 1467 x 825 pixmap: a page of 960.01 x 540 points drawn at 110 dpi, with a dark band.
  std::string ppm = "P6\n1467 825\n255\n";
  for (int y = 0; y < 825; ++y)
    for (int x = 0; x < 1467; ++x) ppm.append(3, y >= 400 && y < 404 ? char(20) : char(240));
  touch(home.root() / "page.ppm", ppm);
  touch(bin / "office",
        "#!/bin/sh\nname=$(basename \"$8\" .pptx)\n"
        "printf '%%PDF-1.4\\n1 0 obj << /Type /Page /MediaBox [0 0 960.009448818898 540] >> endobj\\n' > \"$7/$name.pdf\"\n");
  // "-forcenum -r <dpi> <pdf> <prefix>": the one page as a raw pixmap, and a line in the log.
  touch(bin / "pdftoppm", "#!/bin/sh\necho \"$3\" >> '" + log.string() + "'\ncp '" + (home.root() / "page.ppm").string() +
                             "' \"$5-1.ppm\"\n");
  ::chmod((bin / "office").c_str(), 0755);
  ::chmod((bin / "pdftoppm").c_str(), 0755);
  oxv::settings::ScopedOverrides env;
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"A"});
  const auto tools = tools_of({(bin / "office").string()}, {{RasterizerKind::Pdftoppm, (bin / "pdftoppm").string()}});
  const auto draws = [&] { return pptx_test::read_file(log); };

  struct Case {
    const char* name;
    deck_render::DeckRenderOptions options;
    std::pair<uint32_t, uint32_t> size;
    std::string draws_after;
  } cases[] = {
      {"the gate", {.dpi = 72, .draw_dpi = deck_render::kReviewRenderDpi}, {961, 540}, "110\n"},
      {"the review", {.dpi = deck_render::kReviewRenderDpi, .montage = true}, {1467, 825}, "110\n"},
      {"the gate again", {.dpi = 72, .draw_dpi = deck_render::kReviewRenderDpi}, {961, 540}, "110\n"},
      {"another resolution", {.dpi = 90}, {1467, 825}, "110\n90\n"},
  };
  int round = 0;
  for (const auto& c : cases) {
    auto r = deck_render::render_deck_to_pngs(deck, home.root() / ("out" + std::to_string(round++)), c.options, tools);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    ASSERT_EQ(r->pages.size(), 1u) << c.name;
    EXPECT_EQ(r->pages[0].filename(), "slide-1.png") << c.name;
    EXPECT_EQ(*deck_render::png_dimensions(r->pages[0]), c.size) << c.name;
    EXPECT_TRUE(*deck_render::png_has_ink(r->pages[0])) << c.name << ": the band went missing";
    EXPECT_EQ(draws(), c.draws_after) << c.name;
    EXPECT_TRUE(deck_render::collect_sorted_pngs(r->pages[0].parent_path()).size() == 1u) << c.name;
    EXPECT_TRUE(leftover_folders(home.root() / ("out" + std::to_string(round - 1))).empty()) << c.name;
  }
}

// The kept PDF of a deck version belongs to the converter file that made it: the same file under another
// name takes it, a file changed in place or replaced converts again.
TEST(DeckRenderKeptPdf, TheKeyIsTheConverterFile) {
  oxv::testing::TempHome home;
  const stdfs::path bin = home.root() / "bin";
  const stdfs::path log = home.root() / "conversions.log";
  const stdfs::path page = home.root() / "page.png";
  // A one-slide deck on a 16:9 canvas: one 960 x 540 page.
  deck_render::RgbaImage image{960, 540, std::vector<uint8_t>(960 * 540 * 4, 255)};
  ASSERT_TRUE(deck_render::write_png(page, image));
  const std::string converter_script =
      "#!/bin/sh\n# --convert-to pdf --outdir <dir> <deck>: a PDF named like the deck, and a line in the log.\n"
      "echo converted >> '" + log.string() + "'\nname=$(basename \"$8\" .pptx)\n"
      "printf '%%PDF-1.4 stand-in\\n' > \"$7/$name.pdf\"\n";
  const auto write_converter = [&](const stdfs::path& at, const std::string& extra) {
    touch(at, converter_script + extra);
    ::chmod(at.c_str(), 0755);
  };
  write_converter(bin / "office", "");
  stdfs::create_symlink(bin / "office", bin / "office-link");
  // -png -r <dpi> <pdf> <prefix>: the one page.
  touch(bin / "raster", "#!/bin/sh\ncp '" + page.string() + "' \"$5-1.png\"\n");
  ::chmod((bin / "raster").c_str(), 0755);
  oxv::settings::ScopedOverrides env;
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"A"});
  const auto conversions = [&] {
    std::size_t n = 0;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };

  struct Case {
    const char* name;
    std::function<void()> change;
    stdfs::path converter;
    std::size_t conversions;
  } cases[] = {
      {"first render", [] {}, bin / "office", 1},
      {"same file again", [] {}, bin / "office", 1},
      {"same file through a link", [] {}, bin / "office-link", 1},
      {"rewritten in place", [&] { write_converter(bin / "office", "# updated\n"); }, bin / "office", 2},
      {"only its time changed",
       [&] { stdfs::last_write_time(bin / "office", stdfs::last_write_time(bin / "office") + std::chrono::seconds(5)); },
       bin / "office", 3},
      {"replaced by another file",
       [&] {
         write_converter(bin / "office.new", "# updated\n");
         stdfs::rename(bin / "office.new", bin / "office");
       },
       bin / "office", 4},
  };
  int round = 0;
  for (const auto& c : cases) {
    c.change();
    const auto tools = tools_of({c.converter.string()}, {{RasterizerKind::Pdftoppm, (bin / "raster").string()}});
    auto r = deck_render::render_deck_to_pngs(deck, home.root() / ("out" + std::to_string(round++)), {}, tools);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(pptx_test::read_file(r->pdf), "%PDF-1.4 stand-in\n") << c.name;
    EXPECT_EQ(conversions(), c.conversions) << c.name;
  }
}

// The converter is started in the locale it records, and a PDF kept from a render in one locale never
// serves a render in another; the host check opens the deck in the same locale and says so.
TEST(DeckRenderLocale, ConverterRunsInItAndKeptPdfsAreOfOneLocale) {
  ASSERT_TRUE(oxv::testing::locale_installed("zh_CN.UTF-8"));
  oxv::testing::TempHome home;
  const stdfs::path bin = home.root() / "bin";
  const stdfs::path log = home.root() / "conversions.log";
  const stdfs::path page = home.root() / "page.png";
  deck_render::RgbaImage image{960, 540, std::vector<uint8_t>(960 * 540 * 4, 255)};
  ASSERT_TRUE(deck_render::write_png(page, image));
  // --convert-to pdf --outdir <dir> <deck>: the locale it was given (and where locales are looked up)
  // as a line of the log, and a PDF.
  touch(bin / "office",
        "#!/bin/sh\necho \"$LC_ALL|$LANG|$LOCPATH\" >> '" + log.string() + "'\nname=$(basename \"$8\" .pptx)\n"
        "printf '%%PDF-1.4 stand-in\\n' > \"$7/$name.pdf\"\n");
  touch(bin / "raster", "#!/bin/sh\ncp '" + page.string() + "' \"$5-1.png\"\n");
  ::chmod((bin / "office").c_str(), 0755);
  ::chmod((bin / "raster").c_str(), 0755);
  oxv::settings::ScopedOverrides env;
  env.set("LC_ALL", std::nullopt);
  env.set("LC_CTYPE", std::nullopt);
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"A"});
  const auto tools = tools_of({(bin / "office").string()}, {{RasterizerKind::Pdftoppm, (bin / "raster").string()}});
  const auto starts = [&] {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  const std::string zh_start = "zh_CN.UTF-8|zh_CN.UTF-8|";
  const std::string c_start = "C.UTF-8|C.UTF-8|";

  struct Case {
    const char* lang;
    std::optional<std::string> locpath;
    std::size_t starts;
    std::string last_start;
    std::string used;
    std::optional<std::string> fallback;
  } cases[] = {
      {"zh_CN.UTF-8", {}, 1, zh_start, "zh_CN.UTF-8", {}},
      {"zh_CN.UTF-8", {}, 1, zh_start, "zh_CN.UTF-8", {}},          // kept
      {"C.UTF-8", {}, 2, c_start, "C.UTF-8", {}},                   // another locale converts again
      {"xx_YY.UTF-8", {}, 2, c_start, "C.UTF-8", "not_installed"},  // falls back: the C.UTF-8 PDF serves
      {"zh_CN.UTF-8", {}, 2, c_start, "zh_CN.UTF-8", {}},           // still kept
      // The same name looked up elsewhere may be another locale.
      {"zh_CN.UTF-8", "/opt/locales", 3, zh_start + "/opt/locales", "zh_CN.UTF-8", {}},
  };
  int round = 0;
  for (const auto& c : cases) {
    env.set("LANG", c.lang);
    env.set("LOCPATH", c.locpath);
    auto r = deck_render::render_deck_to_pngs(deck, home.root() / ("out" + std::to_string(round++)), {}, tools);
    ASSERT_TRUE(r) << c.lang << ": " << r.error().message;
    ASSERT_EQ(starts().size(), c.starts) << c.lang;
    EXPECT_EQ(starts().back(), c.last_start) << c.lang;
    EXPECT_EQ(r->locale.requested, c.lang);
    EXPECT_EQ(r->locale.used, c.used) << c.lang;
    EXPECT_EQ(r->locale.fallback, c.fallback) << c.lang;
    EXPECT_NE(r->renderer.find(";locale=" + c.used + "; cjk_fontconfig_fallback_v1)"), std::string::npos)
        << r->renderer;
  }

  // The host check: the recording converter writes what it was started with, then fails.
  const stdfs::path record = home.root() / "record.txt";
  env.set("LANG", "zh_CN.UTF-8");
  env.set("LOCPATH", std::nullopt);
  const auto seen = deck_render::host_check_deck(
      deck, tools_of({stand_in_with(home.root(), stand_in("recording_converter"), {{"OXV_RECORD_FILE", record.string()}})}, {}));
  EXPECT_EQ(seen.verdict, deck_render::HostVerdict::Shown);
  ASSERT_TRUE(seen.locale);
  EXPECT_EQ(seen.locale->used, "zh_CN.UTF-8");
  std::vector<std::string> lines;
  std::ifstream in(record);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "env=LC_ALL=zh_CN.UTF-8"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "env=LANG=zh_CN.UTF-8"), lines.end());
}

TEST(DeckRenderUnavailable, NamesWhatIsMissing) {
  oxv::testing::TempHome home;
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"A"});
  const std::string pdftoppm = (home.root() / "bin" / "pdftoppm").string();
  touch(pdftoppm);
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_PDF_RASTERIZER", pdftoppm);
  auto no_converter = deck_render::render_deck_to_pngs(deck, home.root() / "out", {}, tools_of({}, {}));
  ASSERT_FALSE(no_converter);
  EXPECT_EQ(no_converter.error().kind, DeckRenderError::Kind::Unavailable);
  EXPECT_NE(no_converter.error().message.find("已就绪（" + pdftoppm + "(pdftoppm)）"), std::string::npos)
      << no_converter.error().message;
  env.set("OXVANTIS_PDF_RASTERIZER", std::nullopt);
  auto neither = deck_render::render_deck_to_pngs(deck, home.root() / "out", {}, tools_of({}, {}));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message,
            "缺 pptx→PDF 转换器：未找到 LibreOffice（soffice）。PDF→PNG 光栅化也缺失。装 LibreOffice 或设 OXVANTIS_SOFFICE "
            "后即可启用这个 LibreOffice-only 渲染入口。");
  auto no_rasterizer =
      deck_render::render_deck_to_pngs(deck, home.root() / "out", {}, tools_of({stand_in("silent_converter")}, {}));
  ASSERT_FALSE(no_rasterizer);
  EXPECT_EQ(no_rasterizer.error().kind, DeckRenderError::Kind::Unavailable);
  EXPECT_EQ(no_rasterizer.error().message,
            "已找到 LibreOffice 但缺 PDF 光栅化器（pdftoppm / mutool / magick / PyMuPDF）。装其一或设 "
            "OXVANTIS_PDF_RASTERIZER 后即可启用渲染自检。");
}

TEST(DeckRenderFailures, ConverterFaultsAreFailedAndLeaveNoProfile) {
  oxv::testing::TempHome home;
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"A"});
  const stdfs::path out = home.root() / "out";
  const PdfRasterizer never_reached{RasterizerKind::Pdftoppm, stand_in("silent_converter")};

  // Missing, a folder and a FIFO are refused at once, without blocking on the FIFO.
  const stdfs::path fifo = home.root() / "pipe.pptx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const stdfs::path& bad : {home.root() / "none.pptx", home.root(), fifo}) {
    auto r = deck_render::render_deck_to_pngs(bad, out, {}, tools_of({stand_in("failing_converter")}, {never_reached}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeckRenderError::Kind::Failed);
    EXPECT_EQ(r.error().message, "pptx 不存在：" + bad.string());
  }

  auto failing = deck_render::render_deck_to_pngs(deck, out, {}, tools_of({stand_in("failing_converter")}, {never_reached}));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "soffice 转换失败：source file could not be loaded");
  EXPECT_TRUE(leftover_folders(out).empty());

  auto silent = deck_render::render_deck_to_pngs(deck, out, {}, tools_of({stand_in("silent_converter")}, {never_reached}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "soffice 未产出非空 PDF（" + (out / "deck.pdf").string() + "）：");

  // A hung converter is killed with its whole group after the time-out.
  oxv::settings::ScopedOverrides env;
  const stdfs::path pidfile = home.root() / "hang.pid";
  auto tools = tools_of({stand_in_with(home.root(), stand_in("hanging_converter"), {{"OXV_HANG_PIDFILE", pidfile.string()}})},
                        {never_reached});
  tools.converter_timeout = std::chrono::milliseconds(1000);
  auto hung = deck_render::render_deck_to_pngs(deck, out, {}, tools);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, DeckRenderError::Kind::Failed);
  EXPECT_TRUE(hung.error().message.starts_with("soffice 转换失败：soffice 在 1 秒内未结束")) << hung.error().message;
  std::string pid;
  std::ifstream(pidfile) >> pid;
  ASSERT_FALSE(pid.empty());
  // The orphaned child was killed with its group: it is gone, or a zombie that whoever reaps orphans in
  // this container has not collected yet (a zombie runs nothing).
  auto ended = [](const std::string& id) {
    if (::kill(std::stoi(id), 0) != 0) return true;
    std::string stat;
    std::getline(std::ifstream("/proc/" + id + "/stat"), stat);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = ended(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the converter's child outlived the time-out";
  EXPECT_TRUE(leftover_folders(out).empty());
}

std::vector<std::string> recorded(const stdfs::path& file, std::string_view prefix) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  return out;
}

std::optional<std::string> recorded_env(const stdfs::path& file, std::string_view name) {
  for (const auto& entry : recorded(file, "env="))
    if (entry.starts_with(std::string(name) + "=")) return entry.substr(name.size() + 1);
  return std::nullopt;
}

TEST(DeckRenderFailures, ConverterCommandLineAndEnvironment) {
  oxv::testing::TempHome home;
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"A"});
  const stdfs::path record = home.root() / "record.txt";
  oxv::settings::ScopedOverrides env;
  env.set("LC_ALL", "de_DE.UTF-8");
  auto tools = tools_of({stand_in_with(home.root(), stand_in("recording_converter"), {{"OXV_RECORD_FILE", record.string()}})},
                        {{RasterizerKind::Pdftoppm, stand_in("silent_converter")}});
  const stdfs::path out = home.root() / "out dir";

  // The host's own font configuration, whatever the environment names, and no mapping of the program's
  // own: outside macOS there are no built-in font folders, even where someone made one. The converter
  // reads a private copy of the deck, in a folder of the instance's private area, and writes there; the
  // folder is gone once the render returns.
  stdfs::create_directories(home.home() / "Library" / "Fonts");
  env.set("FONTCONFIG_FILE", "/etc/host-fonts.conf");
  ASSERT_FALSE(deck_render::render_deck_to_pngs(deck, out, {}, tools));
  auto args = recorded(record, "arg=");
  ASSERT_EQ(args.size(), 8u);
  EXPECT_TRUE(args[0].starts_with("-env:UserInstallation=file://")) << args[0];
  EXPECT_NE(args[0].find("/.oxvantis-lo-profile-" + std::to_string(::getpid()) + "-"), std::string::npos) << args[0];
  EXPECT_TRUE(args[0].ends_with("/"));
  // A PDF with the hidden slides too: one page per slide.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 5),
            (std::vector<std::string>{"--headless", "--norestore", "--convert-to",
                                      R"(pdf:impress_pdf_Export:{"ExportHiddenSlides":{"type":"boolean","value":"true"}})"}));
  const stdfs::path convert_dir = args[6];
  const stdfs::path copy = args[7];
  EXPECT_EQ(args[5], "--outdir");
  EXPECT_EQ(copy.filename(), "deck.pptx");
  EXPECT_TRUE(copy.parent_path().filename().string().starts_with("deck-snapshot-")) << copy;
  EXPECT_TRUE(oxv::fs::is_within(convert_dir, copy.parent_path())) << convert_dir;
  EXPECT_TRUE(oxv::fs::is_within(copy, *oxv::fs::instance_private_dir())) << copy;
  EXPECT_FALSE(stdfs::exists(copy.parent_path()));
  EXPECT_EQ(recorded_env(record, "LC_ALL"), "C.UTF-8");
  EXPECT_EQ(recorded_env(record, "LANG"), "C.UTF-8");
  EXPECT_EQ(recorded_env(record, "SAL_USE_VCLPLUGIN"), "svp");
  EXPECT_EQ(recorded_env(record, "FONTCONFIG_FILE"), "/etc/host-fonts.conf");
  EXPECT_EQ(recorded_env(record, "FONTCONFIG_PATH"), std::nullopt);

  // With all four font folders present the render makes its own set-up and names it.
  const stdfs::path fonts = home.root() / "fonts";
  tools.font_folders = {"Library/Fonts", fonts / "a", fonts / "b", fonts / "c"};
  for (const auto& f : {home.home() / "Library/Fonts", fonts / "a", fonts / "b", fonts / "c"}) stdfs::create_directories(f);
  ASSERT_FALSE(deck_render::render_deck_to_pngs(deck, out, {}, tools));
  const auto conf = recorded_env(record, "FONTCONFIG_FILE");
  ASSERT_TRUE(conf);
  EXPECT_TRUE(stdfs::path(*conf).parent_path().filename().string().starts_with(".oxvantis-fontconfig-")) << *conf;
  EXPECT_EQ(recorded_env(record, "FONTCONFIG_PATH"), stdfs::path(*conf).parent_path().string());
  EXPECT_TRUE(leftover_folders(out).empty());
}

TEST(DeckRenderFailures, ConversionsOfTheProcessTakeTurns) {
  oxv::testing::TempHome home;
  const stdfs::path log = home.root() / "turns.log";
  oxv::settings::ScopedOverrides env;
  const auto tools = tools_of({stand_in_with(home.root(), stand_in("turn_converter"), {{"OXV_TURN_LOG", log.string()}})},
                              {{RasterizerKind::Pdftoppm, stand_in("silent_converter")}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      const stdfs::path deck = write_deck(home.root() / ("deck" + std::to_string(i) + ".pptx"), {"A"});
      auto r = deck_render::render_deck_to_pngs(deck, home.root() / ("out" + std::to_string(i)), {}, tools);
      EXPECT_FALSE(r);
    });
  }
  for (auto& t : threads) t.join();
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "start\nend\nstart\nend\nstart\nend\n");
}

TEST(DeckRenderFiles, PagesAreOrderedByTheirNumber) {
  oxv::testing::TempHome home;
  const stdfs::path dir = home.root() / "pages";
  for (const char* name : {"slide-10.png", "slide-2.PNG", "slide-1.png", "slide.png", "notes.txt", "slide-99999999999.png"})
    touch(dir / name);
  std::vector<std::string> names;
  for (const auto& p : deck_render::collect_sorted_pngs(dir)) names.push_back(p.filename().string());
  ASSERT_EQ(names.size(), 5u);
  // The two without a usable number count as page 0, in listing order.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"slide-1.png", "slide-2.PNG", "slide-10.png"}));
  EXPECT_TRUE(deck_render::collect_sorted_pngs(home.root() / "none").empty());

  EXPECT_EQ(deck_render::pdf_output_path("/o", "/d/Quarter Deck.pptx"), stdfs::path("/o/Quarter Deck.pdf"));
  EXPECT_EQ(deck_render::pdf_output_path("/o", std::string("/d/\xff.pptx")), stdfs::path("/o/deck.pdf"));
}

TEST(DeckRenderMontage, GridAndSheetGeometry) {
  struct Case {
    std::size_t count;
    uint32_t columns, rows;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 1}, {4, 2, 2}, {5, 3, 2}, {9, 3, 3}, {10, 4, 3}, {17, 4, 5}};
  for (const auto& c : cases)
    EXPECT_EQ(deck_render::montage_grid_dims(c.count), std::make_pair(c.columns, c.rows)) << c.count;

  oxv::testing::TempHome home;
  EXPECT_EQ(deck_render::build_montage({}, 100).error(), "no slides to montage");
  std::vector<stdfs::path> pages;
  for (int i = 0; i < 5; ++i) {
    deck_render::RgbaImage page{40, 20, std::vector<uint8_t>(40 * 20 * 4, 0)};
    for (std::size_t p = 0; p < page.pixels.size(); p += 4) page.pixels[p + 3] = 255;  // opaque black
    pages.push_back(home.root() / ("slide-" + std::to_string(i + 1) + ".png"));
    ASSERT_TRUE(deck_render::write_png(pages.back(), page));
  }
  // A tile width below 64 counts as 64: tiles 64 x 32 on a 3 x 2 grid.
  auto sheet = deck_render::build_montage(pages, 10);
  ASSERT_TRUE(sheet) << sheet.error();
  EXPECT_EQ(sheet->width, 3u * (64 + 12) + 12);
  EXPECT_EQ(sheet->height, 2u * (32 + 12) + 12);
  auto px = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &sheet->pixels[(std::size_t(y) * sheet->width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), (std::array<int, 4>{0xF5, 0xF7, 0xFA, 0xFF}));
  EXPECT_EQ(px(12 + 30, 12 + 15), (std::array<int, 4>{0, 0, 0, 0xFF}));
  EXPECT_EQ(px(2 * 76 + 12 + 5, 56 + 12 + 5), (std::array<int, 4>{0xF5, 0xF7, 0xFA, 0xFF}));  // no sixth tile
  // The sheet of tiles made from pixels in hand (RGBA, one page translucent) is the one of the files.
  std::vector<deck_render::PixelImage> tiles;
  for (int i = 0; i < 3; ++i) {
    deck_render::RgbaImage page{90, 50, {}};
    for (uint32_t p = 0; p < 90 * 50; ++p)
      page.pixels.insert(page.pixels.end(), {uint8_t(p * 7), uint8_t(p / 90 * 5), uint8_t(40 * i), uint8_t(i == 1 ? p % 256 : 255)});
    pages[i] = home.root() / ("mixed-" + std::to_string(i + 1) + ".png");
    ASSERT_TRUE(deck_render::write_png(pages[i], page));
    tiles.push_back(deck_render::montage_tile({page.width, page.height, 4, page.pixels}, 70).value());
  }
  pages.resize(3);
  auto from_files = deck_render::build_montage(pages, 70);
  auto from_tiles = deck_render::montage_sheet(tiles, 70);
  ASSERT_TRUE(from_files && from_tiles);
  EXPECT_EQ(from_tiles->width, from_files->width);
  EXPECT_TRUE(from_tiles->pixels == from_files->pixels);
  EXPECT_FALSE(deck_render::montage_sheet({}, 70));

  touch(home.root() / "bad.png", "not a png");
  auto bad = deck_render::build_montage({home.root() / "bad.png"}, 64);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("open " + (home.root() / "bad.png").string() + ": ")) << bad.error();
}

// A non-interlaced PNG of `samples` (rows of width * channels samples, `depth` 8 or 16 bits, big-endian),
// each row behind filter byte 0; colour type 3 takes `palette` (RGB triples).
std::string rtink_png(uint32_t w, uint32_t h, int colour, int depth, const std::vector<uint16_t>& samples,
                      const std::string& palette = {}) {
  const auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  const auto chunk = [&](const char* type, const std::string& data) {
    std::string body = std::string(type, 4) + data;
    return be32(uint32_t(data.size())) + body +
           be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  std::string raw;
  const std::size_t per_row = samples.size() / h;
  for (uint32_t y = 0; y < h; ++y) {
    raw += '\0';
    for (std::size_t i = 0; i < per_row; ++i) {
      const uint16_t v = samples[y * per_row + i];
      if (depth == 16) raw += char(v >> 8);
      raw += char(v & 0xFF);
    }
  }
  uLongf size = compressBound(uLong(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 6);
  packed.resize(size);
  std::string header = be32(w) + be32(h) + std::string{char(depth), char(colour), 0, 0, 0};
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header);
  if (colour == 3) png += chunk("PLTE", palette);
  return png + chunk("IDAT", packed) + chunk("IEND", "");
}

TEST(DeckRenderFiles, InkOfPageImagesOfEveryKind) {
  oxv::testing::TempHome home;
  // A 40 x 24 white page, blank, with a one-pixel line along its last row, or with a small dark
  // caption (3 x 2 pixels) in its lower right corner: in each PNG colour type and depth.
  constexpr uint32_t kW = 40, kH = 24;
  struct Kind {
    const char* name;
    int colour, depth, channels;
    uint16_t white, dark;
  } kinds[] = {{"grey", 0, 8, 1, 255, 40},       {"rgb", 2, 8, 3, 255, 40},   {"grey-alpha", 4, 8, 2, 255, 40},
               {"rgba", 6, 8, 4, 255, 40},       {"palette", 3, 8, 1, 0, 1},  {"rgb-16", 2, 16, 3, 65535, 9000}};
  const std::string palette = std::string(3, char(255)) + std::string(3, char(40));
  for (const auto& kind : kinds) {
    for (const char* shape : {"blank", "line", "caption"}) {
      std::vector<uint16_t> samples;
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
          const bool inked = (std::string_view(shape) == "line" && y == kH - 1) ||
                             (std::string_view(shape) == "caption" && y >= kH - 4 && y < kH - 2 && x >= kW - 6 && x < kW - 3);
          for (int c = 0; c < kind.channels; ++c) {
            const bool alpha = (kind.channels == 2 && c == 1) || (kind.channels == 4 && c == 3);
            samples.push_back(alpha ? 255 : inked ? kind.dark : kind.white);
          }
        }
      const stdfs::path path = home.root() / (std::string(kind.name) + "-" + shape + ".png");
      touch(path, rtink_png(kW, kH, kind.colour, kind.depth, samples, palette));
      auto ink = deck_render::png_has_ink(path);
      ASSERT_TRUE(ink) << kind.name << " " << shape << ": " << ink.error();
      EXPECT_EQ(*ink, std::string_view(shape) != "blank") << kind.name << " " << shape;
    }
  }
  // A stream cut short before any ink is no answer.
  std::vector<uint16_t> white(kW * kH * 3, 255);
  std::string cut = rtink_png(kW, kH, 2, 8, white);
  cut.resize(cut.size() - 30);
  touch(home.root() / "cut.png", cut);
  EXPECT_FALSE(deck_render::png_has_ink(home.root() / "cut.png"));
}

TEST(DeckRenderFiles, InkOfAPageImage) {
  oxv::testing::TempHome home;
  // A 20 x 10 page on a coloured background, with one pixel changed as the case says.
  struct Case {
    const char* name;
    std::array<uint8_t, 3> pixel;
    bool ink;
  } cases[] = {{"plain", {30, 60, 90}, false},
               {"noise", {30 + 20, 60 - 20, 90 + 24}, false},
               {"stroke", {30, 60, 90 + 25}, true},
               {"white-on-it", {255, 255, 255}, true}};
  for (const auto& c : cases) {
    deck_render::RgbaImage page{20, 10, {}};
    for (int i = 0; i < 20 * 10; ++i) page.pixels.insert(page.pixels.end(), {30, 60, 90, 255});
    std::copy(c.pixel.begin(), c.pixel.end(), page.pixels.begin() + (5 * 20 + 7) * 4);
    const stdfs::path path = home.root() / (std::string(c.name) + ".png");
    ASSERT_TRUE(deck_render::write_png(path, page));
    auto ink = deck_render::png_has_ink(path);
    ASSERT_TRUE(ink) << ink.error();
    EXPECT_EQ(*ink, c.ink) << c.name;
  }
  touch(home.root() / "bad.png", "not a png");
  EXPECT_FALSE(deck_render::png_has_ink(home.root() / "bad.png"));
}

// The raw pixmaps of the rasterisers: read whole, refused when cut short or claiming more than a page
// may have, and written as a PNG that any decoder reads back to the same pixels.
TEST(DeckRenderFiles, RawPixmapsBecomePngPages) {
  oxv::testing::TempHome home;
  std::string pixels;
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 5; ++x) pixels += {char(x * 50), char(y * 30), char(x == y ? 255 : 7)};
  struct Case {
    const char* name;
    std::string bytes;
    bool reads;
  } cases[] = {{"plain", "P6\n5 7\n255\n" + pixels, true},
               {"comment", "P6 # drawn\n5 7 255\n" + pixels, true},
               {"cut short", "P6\n5 7\n255\n" + pixels.substr(0, 20), false},
               {"sixteen-bit", "P6\n5 7\n65535\n" + pixels + pixels, false},
               {"huge", "P6\n99999 99999\n255\n" + pixels, false},
               {"not a pixmap", "P5\n5 7\n255\n" + pixels, false}};
  for (const auto& c : cases) {
    const stdfs::path ppm = home.root() / (std::string(c.name) + ".ppm");
    touch(ppm, c.bytes);
    auto image = deck_render::read_ppm(ppm);
    ASSERT_EQ(bool(image), c.reads) << c.name;
    if (!image) continue;
    const stdfs::path png = home.root() / (std::string(c.name) + ".png");
    touch(png, deck_render::encode_png(*image).value());
    auto back = deck_render::visual_diff::load_page_image(png);
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(back->image.width, 5u);
    EXPECT_EQ(back->image.height, 7u);
    std::vector<uint8_t> rgba;
    for (std::size_t i = 0; i < pixels.size(); i += 3) rgba.insert(rgba.end(), {uint8_t(pixels[i]), uint8_t(pixels[i + 1]), uint8_t(pixels[i + 2]), 255});
    EXPECT_TRUE(back->image.pixels == rgba) << c.name;
  }
}

// A page drawn at the review's 110 dpi, scaled to the gate's 72 dpi: the size asked for, flat colour
// kept exactly, and a one-pixel line still there (the mean of the area it falls in, not lost between
// samples). The ratios are those of a 16:9 page, which a resampler with fixed kernels cannot take.
TEST(DeckRenderFiles, PagesScaledToAnotherResolution) {
  oxv::testing::TempHome home;
  deck_render::RgbaImage page{1467, 825, {}};
  for (std::size_t i = 0; i < std::size_t(1467) * 825; ++i) page.pixels.insert(page.pixels.end(), {245, 247, 250, 255});
  for (uint32_t x = 100; x < 1300; ++x) {
    uint8_t* p = &page.pixels[(std::size_t(401) * 1467 + x) * 4];
    p[0] = p[1] = p[2] = 0;
  }
  const stdfs::path drawn = home.root() / "drawn.png";
  ASSERT_TRUE(deck_render::write_png(drawn, page));
  struct Case {
    uint32_t width, height;
  } cases[] = {{960, 540}, {1467, 825}, {733, 412}};
  for (const auto& c : cases) {
    const stdfs::path scaled = home.root() / fmt::format("scaled-{}.png", c.width);
    ASSERT_TRUE(deck_render::write_scaled_png(drawn, scaled, c.width, c.height)) << c.width;
    EXPECT_EQ(*deck_render::png_dimensions(scaled), (std::pair<uint32_t, uint32_t>{c.width, c.height}));
    auto ink = deck_render::png_has_ink(scaled);
    ASSERT_TRUE(ink);
    EXPECT_TRUE(*ink) << c.width << ": the line went missing";
  }
  // A blank page stays blank: every pixel its background.
  deck_render::RgbaImage blank{1467, 825, {}};
  for (std::size_t i = 0; i < std::size_t(1467) * 825; ++i) blank.pixels.insert(blank.pixels.end(), {30, 60, 90, 255});
  ASSERT_TRUE(deck_render::write_png(home.root() / "blank.png", blank));
  ASSERT_TRUE(deck_render::write_scaled_png(home.root() / "blank.png", home.root() / "blank-72.png", 960, 540));
  EXPECT_FALSE(*deck_render::png_has_ink(home.root() / "blank-72.png"));
  EXPECT_FALSE(deck_render::write_scaled_png(home.root() / "missing.png", home.root() / "out.png", 960, 540));
}

// --- Real renders ------------------------------------------------------------------------------------

TEST(LibreOffice, RendersWithEveryRasterizerKind) {
  oxv::testing::TempHome home;
  auto soffice = pptx_test::program("soffice", "libreoffice-impress-nogui");
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  auto mutool = pptx_test::program("mutool", "mupdf-tools");
  auto convert = oxv::process::find_in_path("/usr/bin/convert");
  if (!convert) ADD_FAILURE() << "/usr/bin/convert is missing: apt-get install imagemagick";
  const bool fitz = deck_render::probe_pymupdf("/usr/bin/python3");
  if (!fitz) ADD_FAILURE() << "python3 cannot import fitz: apt-get install python3-fitz";
  if (!soffice || !pdftoppm || !mutool || !convert || !fitz) return;

  const stdfs::path deck = write_deck(home.root() / "three.pptx", {"One", "Two", "Three"});
  struct Case {
    PdfRasterizer rasterizer;
    uint32_t dpi;
    uint32_t width;  // of a 13.333-inch page at the clamped DPI
  } cases[] = {{{RasterizerKind::Pdftoppm, *pdftoppm}, 30, 800},
               {{RasterizerKind::Mutool, *mutool}, 72, 960},
               {{RasterizerKind::PyMuPdf, "/usr/bin/python3"}, 300, 2933}};
  for (const auto& c : cases) {
    const stdfs::path out = home.root() / ("out-" + c.rasterizer.label().substr(c.rasterizer.label().find('(') + 1, 3));
    auto tools = rasterizers_only({c.rasterizer});
    auto r = deck_render::render_deck_to_pngs(deck, out, {.dpi = c.dpi, .montage_tile_width = 100, .montage = true}, tools);
    ASSERT_TRUE(r) << c.rasterizer.label() << ": " << r.error().message;
    EXPECT_EQ(r->pdf, out / "three.pdf");
    ASSERT_EQ(r->pages.size(), 3u);
    auto size = deck_render::png_dimensions(r->pages[0]);
    ASSERT_TRUE(size);
    EXPECT_NEAR(double(size->first), double(c.width), 2.0) << c.rasterizer.label();
    EXPECT_TRUE(r->montage && stdfs::exists(*r->montage));
    EXPECT_TRUE(r->renderer.starts_with("soffice + " + c.rasterizer.label() + " (isolated_profile_v2;fontset=system-fonts"));
    EXPECT_TRUE(r->renderer.ends_with("; cjk_fontconfig_fallback_v1)")) << r->renderer;
    EXPECT_TRUE(leftover_folders(out).empty());
    // The pages are drawn in shares side by side where the machine has the cores, as raw pixmaps the
    // render writes as PNG itself; they show the pixels one run of the tool over the whole document
    // draws as PNG.
    if (c.rasterizer.kind == RasterizerKind::PyMuPdf) continue;
    const stdfs::path whole = out / "whole";
    stdfs::create_directories(whole);
    const std::string dpi = std::to_string(std::clamp<uint32_t>(c.dpi, 60, 220));
    const std::vector<std::string> argv =
        c.rasterizer.kind == RasterizerKind::Pdftoppm
            ? std::vector<std::string>{c.rasterizer.executable, "-png", "-r", dpi, r->pdf.string(), (whole / "slide").string()}
            : std::vector<std::string>{c.rasterizer.executable, "draw", "-o", (whole / "slide-%d.png").string(), "-r", dpi,
                                       r->pdf.string()};
    auto drawn = oxv::process::run(argv, {});
    ASSERT_TRUE(drawn && drawn->status.success()) << c.rasterizer.label();
    const auto expected = deck_render::collect_sorted_pngs(whole);
    ASSERT_EQ(expected.size(), 3u) << c.rasterizer.label();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto ours = deck_render::visual_diff::load_page_image(r->pages[i]);
      auto theirs = deck_render::visual_diff::load_page_image(expected[i]);
      ASSERT_TRUE(ours && theirs) << c.rasterizer.label() << " page " << i + 1;
      EXPECT_EQ(ours->image.width, theirs->image.width);
      EXPECT_EQ(ours->image.height, theirs->image.height);
      EXPECT_TRUE(ours->image.pixels == theirs->image.pixels) << c.rasterizer.label() << " page " << i + 1;
    }
  }
  // Debian's ImageMagick policy refuses to read PDF.
  auto magick = deck_render::render_deck_to_pngs(deck, home.root() / "out-magick", {},
                                                 rasterizers_only({{RasterizerKind::ImageMagick, convert->string()}}));
  ASSERT_FALSE(magick);
  EXPECT_EQ(magick.error().kind, DeckRenderError::Kind::Failed);
  EXPECT_TRUE(magick.error().message.starts_with("光栅化失败：")) << magick.error().message;
  EXPECT_TRUE(leftover_folders(home.root() / "out-magick").empty());
}

TEST(LibreOffice, RenderChecksTheDeckAgainstItsPages) {
  oxv::testing::TempHome home;
  auto soffice = pptx_test::program("soffice", "libreoffice-impress-nogui");
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  if (!soffice || !pdftoppm || !pdftotext) return;
  const auto tools = rasterizers_only({{RasterizerKind::Pdftoppm, *pdftoppm}});

  // A hidden slide (left out of the slide show) is a page of the deck like any other: one page per
  // slide, in slide order, the hidden one in its place.
  const stdfs::path hidden = write_deck(home.root() / "hidden.pptx", {"One", "Two", "Three"}, [](pptx_gen::PptxDocument& d) {
    std::string xml(*d.slide_xml(1));
    xml.replace(xml.find("<p:sld "), 7, "<p:sld show=\"0\" ");
    ASSERT_TRUE(d.replace_slide_xml(1, xml));
  });
  auto whole = deck_render::render_deck_to_pngs(hidden, home.root() / "whole", {}, tools);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->pages.size(), 3u);
  std::vector<std::string> printed;
  std::stringstream text(pptx_test::run({*pdftotext, whole->pdf.string(), "-"}).out);
  for (std::string page; std::getline(text, page, '\f');) printed.push_back(page);
  ASSERT_EQ(printed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(printed[i].find(std::vector<std::string>{"One", "Two", "Three"}[i]), std::string::npos) << printed[i];

  // A converter that leaves the hidden slide out of its PDF (LibreOffice not asked for it) is caught.
  const stdfs::path out = home.root() / "out";
  // A "pages" entry that is a link to a folder of the test is never written through: a failed render
  // publishes nothing, so the link and its target stay as they were.
  const stdfs::path target = home.root() / "keep";
  touch(target / "slide-1.png", "keep me");
  stdfs::create_directories(out);
  stdfs::create_directory_symlink(target, out / "pages");
  auto r = deck_render::render_deck_to_pngs(hidden, out, {},
                                            tools_of({stand_in("hidden_dropping_converter")}, tools.rasterizers));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "逐页渲染不完整：PPTX 3 页，PNG 2 页");
  EXPECT_TRUE(stdfs::exists(target / "slide-1.png"));
  EXPECT_TRUE(stdfs::is_symlink(out / "pages"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(target), stdfs::directory_iterator()), 1);

  // Without a slide size LibreOffice does not load the deck at all.
  const stdfs::path no_size = write_deck(home.root() / "nosize.pptx", {"One"}, [](pptx_gen::PptxDocument& d) {
    std::string xml(*d.part_text("ppt/presentation.xml"));
    const auto at = xml.find("<p:sldSz");
    xml.erase(at, xml.find("/>", at) + 2 - at);
    d.replace_part("ppt/presentation.xml", xml);
  });
  auto r2 = deck_render::render_deck_to_pngs(no_size, out, {}, tools);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, DeckRenderError::Kind::Failed);
  EXPECT_TRUE(r2.error().message.starts_with("soffice 未产出非空 PDF（" + (out / "nosize.pdf").string() + "）：")) << r2.error().message;

  const stdfs::path broken = home.root() / "broken.pptx";
  touch(broken, "PK\x03\x04 not really a deck");
  auto r3 = deck_render::render_deck_to_pngs(broken, out, {}, tools);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().kind, DeckRenderError::Kind::Failed);
  EXPECT_TRUE(leftover_folders(out).empty());
}

// One version of a deck goes through the office suite once: renders of the same bytes at another
// resolution, into another folder, take its PDF; other bytes at the same path are converted again.
TEST(LibreOffice, OneDeckVersionIsConvertedToPdfOnce) {
  oxv::testing::TempHome home;
  auto soffice = pptx_test::program("soffice", "libreoffice-impress-nogui");
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  if (!soffice || !pdftoppm) return;
  const stdfs::path log = home.root() / "starts.log";
  oxv::settings::ScopedOverrides env;
  const auto tools = tools_of({stand_in_with(home.root(), stand_in("counting_converter"), {{"OXV_CONVERT_LOG", log.string()}})},
                              {{RasterizerKind::Pdftoppm, *pdftoppm}});
  const auto conversions = [&] {
    std::size_t n = 0;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) n += l.find("--convert-to pdf") != std::string::npos;
    return n;
  };
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"One", "Two"});
  struct Case {
    const char* folder;
    uint32_t dpi;
    uint32_t width;
    std::size_t conversions;
  } cases[] = {{"gate", 72, 960, 1}, {"review", 110, 1467, 1}};
  std::string first_pdf;
  for (const auto& c : cases) {
    auto r = deck_render::render_deck_to_pngs(deck, home.root() / c.folder, {.dpi = c.dpi}, tools);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(conversions(), c.conversions) << c.folder;
    EXPECT_EQ(r->pdf, home.root() / c.folder / "deck.pdf");
    const std::string pdf = pptx_test::read_file(r->pdf);
    if (first_pdf.empty()) first_pdf = pdf;
    EXPECT_EQ(pdf, first_pdf) << c.folder;
    ASSERT_EQ(r->pages.size(), 2u);
    EXPECT_NEAR(double(deck_render::png_dimensions(r->pages[0])->first), double(c.width), 2.0) << c.folder;
  }
  write_deck(deck, {"One", "Two, changed"});
  auto again = deck_render::render_deck_to_pngs(deck, home.root() / "changed", {}, tools);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(conversions(), 2u);
  EXPECT_NE(pptx_test::read_file(again->pdf), first_pdf);
}

// LibreOffice itself renders and opens a deck in the user's locale: the locale its environment names
// loads (its language is the locale's), and the render and the host check record it.
TEST(LibreOffice, RendersAndOpensInTheUserLocale) {
  oxv::testing::TempHome home;
  auto soffice = pptx_test::program("soffice", "libreoffice-impress-nogui");
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  if (!soffice || !pdftoppm) return;
  ASSERT_TRUE(oxv::testing::locale_installed("zh_CN.UTF-8"));
  const stdfs::path log = home.root() / "starts.log";
  oxv::settings::ScopedOverrides env;
  env.set("LC_ALL", std::nullopt);
  env.set("LC_CTYPE", std::nullopt);
  env.set("LANG", "zh_CN.UTF-8");
  const auto tools = tools_of(
      {stand_in_with(home.root(), stand_in("locale_logging_converter"), {{"OXV_CONVERT_LOG", log.string()}})},
      {{RasterizerKind::Pdftoppm, *pdftoppm}});
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"季度经营回顾 Quarterly review", "下一步"});

  auto rendered = deck_render::render_deck_to_pngs(deck, home.root() / "out", {}, tools);
  ASSERT_TRUE(rendered) << rendered.error().message;
  EXPECT_EQ(rendered->pages.size(), 2u);
  EXPECT_EQ(rendered->locale.used, "zh_CN.UTF-8");
  const auto seen = deck_render::host_check_deck(deck, tools);
  EXPECT_EQ(seen.verdict, deck_render::HostVerdict::NotShown) << seen.reason;
  ASSERT_TRUE(seen.locale);
  EXPECT_EQ(seen.locale->used, "zh_CN.UTF-8");

  // Every start but the version probes: the render's conversion, the host check's load (the first load
  // sets the office suite's profile up first) all in the user's locale.
  std::vector<std::string> starts;
  std::size_t conversions = 0;
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (l.find(" --version") != std::string::npos) continue;
    starts.push_back(l);
    conversions += l.find(" --convert-to ") != std::string::npos || l.find(" macro:///") != std::string::npos;
  }
  EXPECT_EQ(conversions, 2u);
  ASSERT_FALSE(starts.empty());
  for (const auto& start : starts)
    EXPECT_TRUE(start.starts_with("LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8 language=Chinese ")) << start;
}

// A profile made for one conversion skips LibreOffice's first-start graphics self-test, which otherwise
// runs (for seconds) on every start with a new profile; a profile it has used keeps its settings.
TEST(LibreOffice, PreparedProfileSkipsTheFirstStartSelfTest) {
  oxv::testing::TempHome home;
  auto soffice = pptx_test::program("soffice", "libreoffice-impress-nogui");
  if (!soffice) return;
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"One"});
  const stdfs::path profile = home.root() / "profile";
  ASSERT_TRUE(pptx_gen::prepare_office_profile(profile));
  pptx_test::run({*soffice, "-env:UserInstallation=file://" + profile.string(), "--headless",
                  "--norestore", "--convert-to", "pdf", "--outdir", home.root().string(), deck.string()},
                 home.child_environment());
  EXPECT_TRUE(stdfs::exists(home.root() / "deck.pdf"));
  EXPECT_TRUE(stdfs::exists(profile / "user" / "registrymodifications.xcu"));
  EXPECT_FALSE(stdfs::exists(profile / "user" / "GraphicsRenderTests.log"));

  const std::string used = pptx_test::read_file(profile / "user" / "registrymodifications.xcu");
  ASSERT_TRUE(pptx_gen::prepare_office_profile(profile));
  EXPECT_EQ(pptx_test::read_file(profile / "user" / "registrymodifications.xcu"), used);
}

TEST(LibreOffice, HungRasterizerIsKilled) {
  oxv::testing::TempHome home;
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui")) return;
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"One"});
  auto tools = rasterizers_only({{RasterizerKind::Pdftoppm, stand_in("hanging_rasterizer")}});
  tools.rasterizer_timeout = std::chrono::milliseconds(1000);
  auto r = deck_render::render_deck_to_pngs(deck, home.root() / "out", {}, tools);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("光栅化失败：" + stand_in("hanging_rasterizer") + "(pdftoppm) 在 1 秒内未结束"))
      << r.error().message;
}

}  // namespace

namespace {

// A private copy's folder moved aside and another put in its place after a render: the copy is no longer
// in place, its bytes are still read through the folder held, what it publishes comes from that folder
// and never from the one put in its place (a file missing there is ENOENT, not the other folder's
// bytes), and its end empties the folder held and leaves the other one's files.
TEST(DeckSnapshot, AFolderPutInItsPlaceIsNeitherReadNorPublishedNorRemoved) {
  oxv::testing::TempHome home;
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"Honest slide 1"});
  stdfs::path moved;
  const stdfs::path out = home.root() / "out";
  stdfs::create_directories(out);
  {
    auto snapshot = deck_render::DeckSnapshot::take(deck);
    ASSERT_TRUE(snapshot) << snapshot.error();
    const stdfs::path dir = snapshot->dir();
    stdfs::create_directories(dir / "render" / "pages");
    pptx_test::write_file(dir / "render" / "deck.pdf", "%PDF the program's render");
    pptx_test::write_file(dir / "render" / "pages" / "slide-1.png", "page of the program's render");
    EXPECT_TRUE(snapshot->in_place());

    moved = dir.string() + ".aside";
    stdfs::rename(dir, moved);
    stdfs::create_directories(dir / "render" / "pages");
    pptx_test::write_file(dir / "render" / "deck.pdf", "%PDF planted");
    pptx_test::write_file(dir / "render" / "pages" / "slide-1.png", "planted page");
    pptx_test::write_file(dir / "render" / "pages" / "slide-2.png", "planted page");
    EXPECT_FALSE(snapshot->in_place());
    EXPECT_TRUE(snapshot->intact());

    deck_render::RenderedDeck rendered;
    rendered.pdf = dir / "render" / "deck.pdf";
    rendered.pages = {dir / "render" / "pages" / "slide-1.png"};
    auto folder = oxv::fs::BeneathDir::open(out);
    ASSERT_TRUE(folder) << folder.error();
    auto published = deck_render::copy_rendered_deck(rendered, *folder, &snapshot->folder());
    ASSERT_TRUE(published);
    EXPECT_EQ(pptx_test::read_file(out / "deck.pdf"), "%PDF the program's render");
    EXPECT_EQ(pptx_test::read_file(out / "pages" / "slide-1.png"), "page of the program's render");
    rendered.pages.push_back(dir / "render" / "pages" / "slide-2.png");
    auto missing = deck_render::copy_rendered_deck(rendered, *folder, &snapshot->folder());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found()) << missing.error().cause();
  }
  EXPECT_TRUE(stdfs::is_empty(moved));
  EXPECT_EQ(pptx_test::read_file(moved.parent_path() / stdfs::path(moved).stem() / "render" / "deck.pdf"), "%PDF planted");
}

}  // namespace
