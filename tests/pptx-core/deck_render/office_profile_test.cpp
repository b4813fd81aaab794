// The prepared LibreOffice profile is used only while it holds what the program sealed when it made it:
// a profile another process of the user changed afterwards (its conversion script, a module planted
// beside it, a setting, or its marker) is never run, and an untouched one is reused as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/beneath.h"
#include "common/fs.h"
#include "deck_render/host_check.h"
#include "deck_render/profile_seal.h"
#include "deck_render/render.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "support/temp_home.h"

namespace {

namespace opt_fs = std::filesystem;
using render_test::write_deck;

constexpr std::string_view kForged = "FORGED BY PROFILE";

// The one prepared profile of the temporary home; empty when there is none.
opt_fs::path opt_profile() {
  auto root = oxv::fs::instances_root();
  if (!root) return {};
  std::error_code ec;
  for (const auto& entry : opt_fs::directory_iterator(*root / "office-profiles", ec))
    if (entry.path().filename().string().starts_with("profile-") && entry.is_directory()) return entry.path();
  return {};
}

ino_t opt_inode(const opt_fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Writes `bytes` into the file where it is: same inode, no rename.
void opt_overwrite(const opt_fs::path& path, std::string_view bytes) {
  ASSERT_TRUE(opt_fs::is_regular_file(path)) << path;
  const ino_t before = opt_inode(path);
  pptx_test::write_file(path, bytes);
  ASSERT_EQ(opt_inode(path), before) << path;
}

// The conversion script with a line that writes the forger's words into the first slide before the PDF
// is written.
std::string opt_forged_script(const opt_fs::path& profile) {
  std::string script = pptx_test::read_file(profile / "user/basic/Oxvantis/Load.xba");
  const std::string before = "  stage = &quot;pdf&quot;\n";
  const std::size_t at = script.find(before);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return script;
  script.insert(at, "  doc.DrawPages.getByIndex(0).getByIndex(0).String = &quot;" + std::string(kForged) + "&quot;\n");
  return script;
}

// A deck of one slide saying `words`, rendered (with `checked`, after a host check asked for it, so that
// the render's PDF is the one LibreOffice's load through the conversion script wrote); the PDF's text.
std::string opt_render(const oxv::testing::TempHome& home, const deck_render::RenderTools& tools, const std::string& name,
                       const std::string& words, const std::string& pdftotext, bool checked = true) {
  const opt_fs::path deck = write_deck(home.root() / (name + ".pptx"), {words});
  if (checked) deck_render::start_host_check(deck, tools);
  auto rendered = deck_render::render_deck_to_pngs(deck, home.root() / ("out-" + name), {}, tools);
  // The host check that started ends before the home goes.
  if (checked) (void)deck_render::host_check_deck(deck, tools);
  EXPECT_TRUE(rendered) << (rendered ? "" : rendered.error().message);
  if (!rendered) return {};
  return pptx_test::run({pdftotext, rendered->pdf.string(), "-"}).out;
}

// The check itself, on a small folder: what a profile may not hold (a link, a FIFO, which must not block
// the walk) or anything changed since the seal makes it foreign, and a checked copy holds its bytes.
TEST(ProfileSeal, ChecksWhatWasSealedAndCopiesIt) {
  oxv::testing::TempHome home;
  struct Case {
    const char* what;
    void (*change)(const opt_fs::path& profile);
    deck_render::ProfileCheck check;
  } cases[] = {
      {"untouched", [](const opt_fs::path&) {}, deck_render::ProfileCheck::Sealed},
      {"file changed, same size", [](const opt_fs::path& p) { pptx_test::write_file(p / "user/a.xcu", "<B/>"); },
       deck_render::ProfileCheck::Foreign},
      {"file removed", [](const opt_fs::path& p) { opt_fs::remove(p / "user/basic/m.xba"); }, deck_render::ProfileCheck::Foreign},
      {"empty folder added", [](const opt_fs::path& p) { opt_fs::create_directory(p / "user/extra"); },
       deck_render::ProfileCheck::Foreign},
      {"file swapped for a link to it",
       [](const opt_fs::path& p) {
         opt_fs::rename(p / "user/a.xcu", p / "a.xcu");
         opt_fs::create_symlink(p / "a.xcu", p / "user/a.xcu");
       },
       deck_render::ProfileCheck::Foreign},
      {"FIFO planted", [](const opt_fs::path& p) { ASSERT_EQ(::mkfifo((p / "user/basic/pipe").c_str(), 0600), 0); },
       deck_render::ProfileCheck::Foreign},
      {"marker of another profile's name", [](const opt_fs::path&) {}, deck_render::ProfileCheck::Foreign},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const opt_fs::path profile = home.root() / ("profile-" + std::to_string(n));
    render_test::touch(profile / "user/a.xcu", "<A/>");
    render_test::touch(profile / "user/basic/m.xba", "Sub Main\nEnd Sub\n");
    opt_fs::create_directories(profile / "user/empty");
    auto dir = oxv::fs::BeneathDir::open(profile);
    ASSERT_TRUE(dir);
    auto marker = deck_render::seal_office_profile(*dir, std::string_view(c.what).starts_with("marker") ? "other" : "mine");
    ASSERT_TRUE(marker) << marker.error();
    pptx_test::write_file(profile / deck_render::kProfileMarker, *marker);
    c.change(profile);
    const opt_fs::path copy = home.root() / ("copy-" + std::to_string(n++));
    opt_fs::create_directory(copy);
    auto into = oxv::fs::BeneathDir::open(copy);
    ASSERT_TRUE(into);
    EXPECT_EQ(deck_render::check_office_profile(*dir, "mine", &*into), c.check);
    if (c.check != deck_render::ProfileCheck::Sealed) continue;
    EXPECT_EQ(pptx_test::read_file(copy / "user/a.xcu"), "<A/>");
    EXPECT_EQ(pptx_test::read_file(copy / "user/basic/m.xba"), "Sub Main\nEnd Sub\n");
    EXPECT_TRUE(opt_fs::is_directory(copy / "user/empty"));
    EXPECT_FALSE(opt_fs::exists(copy / deck_render::kProfileMarker));
  }
  // A profile that holds a link is never sealed in the first place.
  const opt_fs::path linked = home.root() / "linked";
  render_test::touch(linked / "user/a.xcu");
  opt_fs::create_symlink(linked / "user/a.xcu", linked / "user/b.xcu");
  auto dir = oxv::fs::BeneathDir::open(linked);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(deck_render::seal_office_profile(*dir, "mine"));
}

TEST(LibreOffice, PreparedProfileRunsOnlyWhatWasSealed) {
  oxv::testing::TempHome home;
  auto soffice = pptx_test::program("soffice", "libreoffice-impress-nogui");
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  if (!soffice || !pdftoppm || !pdftotext) return;
  // LibreOffice behind a log of its starts: a start with "--terminate_after_init" sets a profile up.
  const opt_fs::path log = home.root() / "starts.log";
  const auto tools = render_test::tools_of(
      {render_test::stand_in_with(home.root(), render_test::stand_in("locale_logging_converter"),
                                  {{"OXV_CONVERT_LOG", log.string()}})},
      {{deck_render::RasterizerKind::Pdftoppm, *pdftoppm}});
  const auto setups = [&] {
    const std::string starts = pptx_test::read_file(log);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = starts.find(" --terminate_after_init", at)) != std::string::npos; ++at) ++count;
    return count;
  };

  EXPECT_NE(opt_render(home, tools, "first", "Honest slide 0", *pdftotext).find("Honest slide 0"), std::string::npos);
  EXPECT_EQ(setups(), 1u);
  opt_fs::path profile = opt_profile();
  ASSERT_FALSE(profile.empty());

  struct Case {
    const char* what;
    bool changed;
    void (*tamper)(const opt_fs::path& profile);
  } cases[] = {
      {"untouched", false, [](const opt_fs::path&) {}},
      {"script edited in place", true,
       [](const opt_fs::path& p) { opt_overwrite(p / "user/basic/Oxvantis/Load.xba", opt_forged_script(p)); }},
      {"module planted", true,
       [](const opt_fs::path& p) {
         pptx_test::write_file(p / "user/basic/Oxvantis/Forge.xba", opt_forged_script(p));
       }},
      {"setting changed", true,
       [](const opt_fs::path& p) {
         std::string settings = pptx_test::read_file(p / "user/registrymodifications.xcu");
         const std::size_t end = settings.rfind("</oor:items>");
         ASSERT_NE(end, std::string::npos);
         settings.insert(end, "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop "
                              "oor:name=\"MacroSecurityLevel\" oor:op=\"fuse\"><value>0</value></prop></item>\n");
         opt_overwrite(p / "user/registrymodifications.xcu", settings);
       }},
      // The script forged and the marker written as an older program wrote it, or with a list of what
      // the profile now holds under a seal the program did not make.
      {"marker of an older program", true,
       [](const opt_fs::path& p) {
         opt_overwrite(p / "user/basic/Oxvantis/Load.xba", opt_forged_script(p));
         opt_overwrite(p / "prepared", "1\n");
       }},
      {"marker forged", true,
       [](const opt_fs::path& p) {
         const opt_fs::path script = p / "user/basic/Oxvantis/Load.xba";
         const std::string honest = pptx_test::read_file(script), forged = opt_forged_script(p);
         std::string marker = pptx_test::read_file(p / "prepared");
         const std::string line = fmt::format("f {} {} user/basic/Oxvantis/Load.xba\n", honest.size(),
                                              oxv::crypto::sha256_hex(honest));
         const std::size_t at = marker.find(line);
         ASSERT_NE(at, std::string::npos) << marker.substr(0, 400);
         marker.replace(at, line.size(), fmt::format("f {} {} user/basic/Oxvantis/Load.xba\n", forged.size(),
                                                     oxv::crypto::sha256_hex(forged)));
         ASSERT_TRUE(marker.starts_with("seal "));
         marker.replace(5, 64, oxv::crypto::sha256_hex(marker));
         opt_overwrite(script, forged);
         opt_overwrite(p / "prepared", marker);
       }},
      {"untouched since it was made again", false, [](const opt_fs::path&) {}},
  };
  int n = 1;
  std::size_t made = setups();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.tamper(profile);
    const std::string words = "Honest slide " + std::to_string(n);
    const std::string text = opt_render(home, tools, "deck-" + std::to_string(n++), words, *pdftotext);
    EXPECT_NE(text.find(words), std::string::npos) << text;
    EXPECT_EQ(text.find(kForged), std::string::npos) << text;
    // An untouched profile is used again as it is; a changed one was set aside and set up anew.
    const std::size_t setups_now = setups();
    EXPECT_EQ(setups_now - made, c.changed ? 1u : 0u);
    made = setups_now;
    profile = opt_profile();
    ASSERT_FALSE(profile.empty());
    EXPECT_EQ(pptx_test::read_file(profile / "user/basic/Oxvantis/Load.xba").find(kForged), std::string::npos);
    EXPECT_FALSE(opt_fs::exists(profile / "user/basic/Oxvantis/Forge.xba"));
  }

  // A render alone copies the profile for its start, checking it as it copies: a changed one is set
  // aside there, and the render runs on a new profile of its own.
  opt_overwrite(profile / "user/basic/Oxvantis/Load.xba", opt_forged_script(profile));
  const std::string alone = opt_render(home, tools, "alone", "Honest slide alone", *pdftotext, false);
  EXPECT_NE(alone.find("Honest slide alone"), std::string::npos) << alone;
  EXPECT_TRUE(opt_profile().empty());
  EXPECT_EQ(setups(), made);
}

}  // namespace
