/*
 * Checks how a private fontconfig set-up is built from a list of font folders, and when none is
 * built. make_fontconfig resolves the list, writes a configuration and cache in a new folder under
 * the output folder, and returns an object whose end removes that folder. Its fingerprint comes
 * from the font folders' state on disk, so the first test changes that state step by step, and the
 * order of its steps matters. The second test covers hosts other than macOS, where the built-in
 * list is empty.
 */
#include "deck_render/render_fonts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "deck_render/render.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "support/temp_home.h"

namespace {

using namespace render_test;

TEST(DeckRenderFonts, FontconfigFileAndFingerprint) {
  oxv::testing::TempHome home;
  const stdfs::path fonts = home.root() / "fonts";
  // The relative entry is looked up under the home folder, the ampersand needs escaping in XML,
  // and the last folder lies inside the one before it, so removing it alone leaves three of the
  // four.
  const std::vector<stdfs::path> folders = {"Library/Fonts", fonts / "a&b", fonts / "c", fonts / "c" / "d"};
  // Three calls make all four folders: creating c/d creates c on the way.
  for (const auto& f : {home.home() / "Library/Fonts", fonts / "a&b", fonts / "c" / "d"}) stdfs::create_directories(f);
  touch(fonts / "c" / "d" / "face.ttf", "1234");
  const stdfs::path out = home.root() / "out";
  stdfs::create_directories(out);

  auto made = deck_render::render_fonts::make_fontconfig(out, folders);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->dir().filename().string().starts_with(".oxvantis-fontconfig-" + std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(stdfs::is_directory(made->dir() / "cache"));
  std::ifstream in(made->conf_file());
  const std::string conf((std::istreambuf_iterator<char>(in)), {});
  // The whole file is compared, so the order of the folders and aliases counts too. Each alias
  // prefers its own family first, so Heiti stands in only where that font is absent.
  const std::string expected =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
      "  <dir>" + (home.home() / "Library/Fonts").string() + "</dir>\n"
      "  <dir>" + (fonts / "a&amp;b").string() + "</dir>\n"
      "  <dir>" + (fonts / "c").string() + "</dir>\n"
      "  <dir>" + (fonts / "c" / "d").string() + "</dir>\n"
      "  <cachedir>" + (made->dir() / "cache").string() + "</cachedir>\n"
      "  <alias binding=\"strong\"><family>PingFang SC</family><prefer><family>PingFang SC</family><family>Heiti SC</family></prefer></alias>\n"
      "  <alias binding=\"strong\"><family>PingFang TC</family><prefer><family>PingFang TC</family><family>Heiti TC</family></prefer></alias>\n"
      "  <alias binding=\"strong\"><family>PingFang HK</family><prefer><family>PingFang HK</family><family>Heiti TC</family></prefer></alias>\n"
      "  <alias binding=\"strong\"><family>DengXian</family><prefer><family>DengXian</family><family>Heiti SC</family></prefer></alias>\n"
      "  <alias binding=\"strong\"><family>DengXian Light</family><prefer><family>DengXian Light</family><family>Heiti SC</family></prefer></alias>\n"
      "  <alias binding=\"strong\"><family>等线</family><prefer><family>等线</family><family>Heiti SC</family></prefer></alias>\n"
      "  <alias binding=\"strong\"><family>等线 Light</family><prefer><family>等线 Light</family><family>Heiti SC</family></prefer></alias>\n"
      "</fontconfig>\n";
  EXPECT_EQ(conf, expected);
  // Path and fingerprint are copied out here because made holds nothing after the reset below.
  const stdfs::path dir = made->dir();
  const std::string before = made->fingerprint();
  EXPECT_EQ(before.size(), 64u);
  made.reset();
  EXPECT_FALSE(stdfs::exists(dir));

  // The set-up's folder is already gone, so an equal value shows that its name and cache play no
  // part in the fingerprint.
  auto resolved = *deck_render::render_fonts::resolve_font_folders(folders);
  EXPECT_EQ(deck_render::render_fonts::font_set_fingerprint(resolved), before);
  // A link is neither followed nor recorded.
  stdfs::create_symlink(fonts / "c" / "d" / "face.ttf", fonts / "a&b" / "link.ttf");
  stdfs::create_directory_symlink(fonts / "c", fonts / "a&b" / "dirlink");
  EXPECT_EQ(deck_render::render_fonts::font_set_fingerprint(resolved), before);
  // Touching a file changes it.
  stdfs::last_write_time(fonts / "c" / "d" / "face.ttf",
                         stdfs::last_write_time(fonts / "c" / "d" / "face.ttf") + std::chrono::seconds(5));
  EXPECT_NE(deck_render::render_fonts::font_set_fingerprint(resolved), before);

  // Three folders of four are not enough; neither is a HOME that names no folder.
  stdfs::remove_all(fonts / "c" / "d");
  EXPECT_FALSE(deck_render::render_fonts::make_fontconfig(out, folders));
  // Outside macOS this list is empty, so the refusal here is that of an empty list, not of a
  // missing folder.
  EXPECT_FALSE(deck_render::render_fonts::make_fontconfig(out, deck_render::RenderTools::builtin_font_folders()));
  EXPECT_TRUE(leftover_folders(out).empty());
}

// Outside macOS the macOS font folders are no one's: whoever made them would choose the faces of every
// render. There are no built-in folders there, and a set-up of none is no set-up (the host's fonts).
TEST(DeckRenderFonts, NoMacFontFoldersOutsideMacOS) {
#ifdef __APPLE__
  GTEST_SKIP() << "the macOS font folders are the host's own here";
#else
  oxv::testing::TempHome home;
  // The folder really exists and holds a file, so the empty lists below cannot be due to its
  // absence.
  touch(home.home() / "Library" / "Fonts" / "planted.ttf", "not a face anyone chose");
  const stdfs::path out = home.root() / "out";
  stdfs::create_directories(out);
  EXPECT_EQ(deck_render::RenderTools::builtin_font_folders(), std::vector<stdfs::path>{});
  EXPECT_EQ(deck_render::RenderTools{}.font_folders, std::vector<stdfs::path>{});
  EXPECT_FALSE(deck_render::render_fonts::make_fontconfig(out, {}));
  EXPECT_TRUE(leftover_folders(out).empty());
#endif
}

}  // namespace
