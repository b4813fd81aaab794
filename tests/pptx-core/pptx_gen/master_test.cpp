// Master words, master presets and the ornament shapes of each page kind.
#include <gtest/gtest.h>

#include <regex>

#include "pptx_gen/master.h"
#include "pptx_gen/shape.h"

namespace {

using pptx_gen::Master;
using pptx_gen::MasterSlug;

// Each row pairs a master word with the slug it must give and with the flag for words that were
// not understood. Surrounding spaces and letter case do not matter, so " Formal " resolves like
// "formal". An empty word is an accepted way to ask for Minimal, whereas "fancy" also ends at
// Minimal but raises the flag. "launch-premium" is a style word, so it counts as unknown here.
TEST(Master, SlugResolution) {
  struct Case {
    const char* word;
    MasterSlug slug;
    bool unrecognised;
  } cases[] = {
      {" Formal ", MasterSlug::Professional, false}, {"客户提案", MasterSlug::Professional, false},
      {"发布会", MasterSlug::Showcase, false},        {"BRAND", MasterSlug::Showcase, false},
      {"grid", MasterSlug::Technical, false},        {"技术", MasterSlug::Technical, false},
      {"Stage", MasterSlug::Stage, false},           {"restrained", MasterSlug::Restrained, false},
      {"contrast", MasterSlug::Contrast, false},     {"editorial", MasterSlug::Editorial, false},
      {"", MasterSlug::Minimal, false},              {" minimal", MasterSlug::Minimal, false},
      {"fancy", MasterSlug::Minimal, true},          {"launch-premium", MasterSlug::Minimal, true},
  };
  for (const auto& c : cases) {
    const auto r = MasterSlug::resolve(c.word);
    EXPECT_EQ(r.slug, c.slug) << c.word;
    EXPECT_EQ(r.unrecognised, c.unrecognised) << c.word;
  }
}

// The master word picks the slug and the style word, when there is one, picks the theme. So "grid"
// with "launch-premium" stays Technical but takes primary 1D4ED8, while "grid" with an empty or
// blank style falls back to the theme of its own slug, 38BDF8.
TEST(Master, PresetTakesThemeOfStyleWordOrOfSlug) {
  struct Case {
    const char* master;
    const char* style;
    MasterSlug slug;
    const char* primary;
  } cases[] = {
      {"grid", "", MasterSlug::Technical, "38BDF8"},           // dark-tech
      {"grid", "  ", MasterSlug::Technical, "38BDF8"},
      {"grid", "launch-premium", MasterSlug::Technical, "1D4ED8"},
      {"fancy", "launch-premium", MasterSlug::Minimal, "1D4ED8"},
      {"showcase", "", MasterSlug::Showcase, "0F766E"},        // product-launch
      {"contrast", "", MasterSlug::Contrast, "1D4ED8"},        // launch-premium
      {"editorial", "", MasterSlug::Editorial, "DC2626"},      // launch-editorial
      {"stage", "", MasterSlug::Stage, "22D3EE"},              // launch-stage
      {"formal", "", MasterSlug::Professional, "245BDB"},      // default
      {"restrained", "", MasterSlug::Restrained, "245BDB"},
  };
  for (const auto& c : cases) {
    const Master m = Master::preset(c.master, c.style);
    EXPECT_EQ(m.slug, c.slug) << c.master << "/" << c.style;
    EXPECT_EQ(m.theme.primary.as_hex(), c.primary) << c.master << "/" << c.style;
    // A preset leaves all the optional overrides unset, so a value found in one of them did not
    // come from the preset.
    EXPECT_FALSE(m.content_frame || m.title_placeholder || m.body_placeholder || m.suppress_background ||
                 m.title_color_override);
  }
}

// Each ornament is exactly the decor_rect of its rectangle and colour.
TEST(Master, OrnamentsAreDecorRectsWithConsecutiveIds) {
  const Master tech = Master::preset("technical", "");
  const auto cover = tech.cover_ornaments(50);
  // The size is asserted first because the loop below indexes four entries.
  ASSERT_EQ(cover.size(), 4u);
  // The four lines lie 411480 apart, from 4663440 down to 5897880, and ids count up from the 50
  // passed in.
  const int64_t ys[] = {4663440, 5074920, 5486400, 5897880};
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(cover[i], pptx_gen::decor_rect(50 + i, {609600, ys[i], 10972800, 6858}, tech.theme.faint)) << i;

  // The four-colour palette of a visual family: Contrast draws c0 = title, c1 = primary, c2 = highlight.
  const Master contrast = Master::preset("contrast", "");
  const auto& t = contrast.theme;
  // The order of the vector matters as much as its content, since ids 7, 8 and 9 follow it. The
  // rectangles sit flush with the slide edges: 11460480 + 731520 gives the full width 12192000,
  // and 6707124 + 150876 gives the height 6858000.
  EXPECT_EQ(contrast.content_ornaments(7),
            (std::vector<std::string>{pptx_gen::decor_rect(7, {0, 0, 12192000, 82296}, t.title),
                                      pptx_gen::decor_rect(8, {11460480, 0, 731520, 274320}, t.highlight),
                                      pptx_gen::decor_rect(9, {0, 6707124, 1950720, 150876}, t.primary)}));
  const Master restrained = Master::preset("restrained", "");
  EXPECT_EQ(restrained.section_ornaments(50),
            (std::vector<std::string>{
                pptx_gen::decor_rect(50, {1219200, 1165860, 9997440, 13716}, restrained.theme.faint)}));
  const Master editorial = Master::preset("editorial", "");
  // Counting starts at id 1 here, so the ornament at index 2 carries id 3.
  EXPECT_EQ(editorial.cover_ornaments(1)[2],
            pptx_gen::decor_rect(3, {9631680, 5349240, 1828800, 274320}, editorial.theme.highlight));
}

TEST(Master, OrnamentCountsPerSlugAndPage) {
  struct Case {
    const char* word;
    size_t cover, content, section;
  } cases[] = {
      {"minimal", 0, 0, 0},   {"professional", 2, 0, 1}, {"showcase", 3, 1, 2}, {"technical", 4, 2, 4},
      {"restrained", 2, 2, 1}, {"contrast", 3, 3, 3},     {"editorial", 3, 3, 3}, {"stage", 4, 3, 3},
  };
  // The raw string needs its own delimiter because the pattern contains a closing parenthesis
  // followed by a quote, which would end a plain R"( literal.
  const std::regex id_re(R"re(<p:cNvPr id="(\d+)" name="OXVANTIS_DECOR"/>)re");
  for (const auto& c : cases) {
    const Master m = Master::preset(c.word, "");
    const auto cover = m.cover_ornaments(50);
    EXPECT_EQ(cover.size(), c.cover) << c.word;
    EXPECT_EQ(m.content_ornaments(50).size(), c.content) << c.word;
    EXPECT_EQ(m.section_ornaments(50).size(), c.section) << c.word;
    for (size_t i = 0; i < cover.size(); ++i) {
      std::smatch match;
      // The match is asserted because the captured id below means something only after a
      // successful search.
      ASSERT_TRUE(std::regex_search(cover[i], match, id_re)) << cover[i];
      EXPECT_EQ(match[1].str(), std::to_string(50 + i));
    }
  }
}

TEST(Master, PlaceholderTypeNames) {
  for (const char* name : {"title", "ctrTitle", "subTitle", "body", "obj", "chart", "tbl", "clipArt", "dgm", "media",
                           "sldImg", "pic", "dt", "ftr", "sldNum"})
    EXPECT_EQ(pptx_gen::ph_type(name), std::optional<std::string_view>(name));
  // Names are compared exactly, without trimming or case folding, so "Title", "subtitle" and "
  // body" are refused although close spellings are accepted above.
  for (const char* name : {"Title", "", "subtitle", " body", "hdr"}) EXPECT_EQ(pptx_gen::ph_type(name), std::nullopt) << name;
}

}  // namespace
