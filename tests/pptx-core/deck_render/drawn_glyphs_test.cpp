#include "deck_render/drawn_glyphs.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "deck_render/text_layout.h"

namespace {

using oxv::Json;
using deck_render::drawn_glyphs::MissingScript;
using deck_render::drawn_glyphs::PageGlyphs;

// "Thai:สวด|Emoji:📱" for the scripts and characters a page misses.
std::string dgt_missing(const std::vector<std::string>& written, const PageGlyphs& page) {
  std::string out;
  for (const MissingScript& m : deck_render::drawn_glyphs::missing_on_page(written, page)) {
    if (!out.empty()) out += '|';
    out += m.script + ':';
    for (char32_t c : m.characters) oxv::text::append_utf8(out, c);
  }
  return out;
}

TEST(DrawnGlyphs, CharactersTheHostDidNotDraw) {
  struct Case {
    const char* what;
    std::vector<std::string> written;
    PageGlyphs page;
    std::string missing;
  } cases[] = {
      {"a Latin page drawn whole", {"Revenue grew 12%", "Q3 – 2026"}, {"%–0123QRegnruvw6", "", 0}, ""},
      // One box glyph for every Thai character, mapped to the first of them; marks are not judged by
      // their absence.
      {"Thai drawn as boxes", {"สวัสดี ครับ"}, {" ", "ส", 10}, "Thai:สวดครบ"},
      {"a lone currency sign drawn as a box", {"Price ₾ 50"}, {" 05Pceir", "₾", 1}, "Common:₾"},
      // A cluster drawn as one glyph mapped to fewer characters, or to none, on a page the host drew
      // with real glyphs throughout.
      {"Devanagari shaped into clusters", {"क्षत्रिय मुंबई"}, {" कतयमबई", "", 0}, ""},
      {"Devanagari drawn by a fallback font", {"मुंबई"}, {"मुंबई", "", 0}, ""},
      // Emoji vanish from page and text layer; the joiner and the variation selector are never drawn.
      {"emoji dropped", {"📱 New app: 👨‍👩‍👧 family plan 🗓️"}, {" :Nacefilmnpwy", "", 0}, "Emoji:📱👨👩👧🗓"},
      {"emoji drawn by an outline font", {"📱 app 🗓️"}, {" 📱🗓ap", "", 0}, ""},
      // Another emoji drawn in the place of one: the host has the font, the words differ.
      {"emoji drawn as another emoji", {"📱 app"}, {" 🎁ap", "", 0}, ""},
      {"emoji drawn as empty glyphs", {"Plan 👨‍👩‍👧"}, {" Plan", "\u200d👧", 1}, "Emoji:👨👩👧"},
      // A character drawn with a real glyph somewhere on the page is drawn, wherever else it is a box.
      {"drawn elsewhere on the page", {"ไทย"}, {"ทยไ", "ไ", 1}, ""},
      // A run set in capitals draws capital glyphs; ASCII is never missing for want of a font.
      {"a run in capitals", {"été total"}, {" ÉTOAL", "", 1}, ""},
      // A box of text the slide's own text does not hold (a chart label), named by the text layer.
      {"a chart label drawn as boxes", {"Sales"}, {"Saels", "ก", 1}, "Thai:ก"},
      {"a chart label drawn elsewhere too", {"Sales"}, {"Saelsก", "ก", 1}, ""},
      {"Thai and emoji on one page", {"ไทย 📱"}, {" ", "ไ", 3}, "Thai:ไทย|Emoji:📱"},
      // A box elsewhere on the page does not make a conjunct's unmapped letters boxes: the host drew
      // Bengali and no Bengali box. A script with no glyph drawn at all was drawn in boxes.
      {"a Bengali conjunct beside an emoji box", {"বৃদ্ধি 😊"}, {" বৃি", "😊", 1}, "Emoji:😊"},
      {"two scripts in boxes mapped to one", {"ไทย বাংলা"}, {" ", "ไ", 6}, "Thai:ไทย|Bengali:বল"},
  };
  for (const Case& c : cases) EXPECT_EQ(dgt_missing(c.written, c.page), c.missing) << c.what;
}

TEST(DrawnGlyphs, FindingsNameScriptCharactersAndFont) {
  const Json thai = deck_render::drawn_glyphs::finding(2, {"Thai", U"สวด"});
  EXPECT_EQ(thai["page"], 2);
  EXPECT_EQ(thai["characters"], "ส ว ด");
  EXPECT_EQ(thai["code_points"], Json::array({"U+0E2A", "U+0E27", "U+0E14"}));
  EXPECT_EQ(thai["package"], "fonts-noto-core");
  EXPECT_EQ(thai["font"], "Noto Sans Thai");
  const Json emoji = deck_render::drawn_glyphs::finding(3, {"Emoji", U"📱"});
  EXPECT_EQ(emoji["package"], "fonts-symbola");
  const Json other = deck_render::drawn_glyphs::finding(3, {"Unknown", U"\U0001E900"});
  EXPECT_TRUE(other["package"].is_null());
  EXPECT_EQ(deck_render::drawn_glyphs::script_name(U'क'), "Devanagari");
  EXPECT_EQ(deck_render::drawn_glyphs::script_name(U'📱'), "Emoji");
  EXPECT_EQ(deck_render::drawn_glyphs::script_name(U'֏'), "Armenian");

  EXPECT_EQ(deck_render::drawn_glyphs::observation(thai),
            "实际渲染PDF中Thai文字“ส ว ด”画成了缺字方框或没有画出：渲染机缺少覆盖Thai的字体，这是渲染环境问题，不要修改文字；"
            "安装 fonts-noto-core（Noto Sans Thai）后重新渲染审校。");
  EXPECT_EQ(deck_render::drawn_glyphs::summary_line(Json::array({thai, emoji, other})),
            "渲染缺字：第 2 页 Thai（ส ว ด）；第 3 页 Emoji（📱）；第 3 页 Unknown（\U0001E900）。渲染机缺少覆盖这些文字的字体，"
            "字体清单检查不证明宿主画出每个字形；安装 fonts-noto-core（Noto Sans Thai）、安装 fonts-symbola（Symbola）、"
            "安装覆盖Unknown的字体后重新 inspect_deck，不要修改文字。");
  EXPECT_EQ(deck_render::drawn_glyphs::summary_line(Json::array()), "");
}

// A page of the audit whose only finding is a glyph the host could not draw: the review's verdict is
// kept as a warning marked render_font_missing, which no repair acts on.
TEST(DrawnGlyphs, FindingsJoinThePageVerdicts) {
  const Json finding = deck_render::drawn_glyphs::finding(1, {"Thai", U"ส"});
  const Json report{{"status", "completed"}, {"glyph_findings", Json::array({finding})}};
  Json verdicts = Json::array({Json{{"page", 1}, {"verdict", "pass"}, {"severity", "low"}, {"issues", Json::array()}},
                               Json{{"page", 2}, {"verdict", "pass"}, {"severity", "low"}, {"issues", Json::array()}}});
  deck_render::text_layout::enforce_findings(verdicts, report);
  EXPECT_EQ(verdicts[0]["verdict"], "warn");
  EXPECT_EQ(verdicts[0]["model_verdict"], "pass");
  EXPECT_EQ(verdicts[0]["severity"], "medium");
  EXPECT_EQ(verdicts[0]["issues"], Json::array({"render_font_missing"}));
  EXPECT_EQ(verdicts[0]["visual_observation"], deck_render::drawn_glyphs::observation(finding));
  EXPECT_EQ(verdicts[0]["rendered_glyph_findings"], Json::array({finding}));
  EXPECT_EQ(verdicts[1]["verdict"], "pass");
  EXPECT_FALSE(verdicts[1].contains("model_verdict"));
}

TEST(DrawnGlyphs, EvidenceCarriesThePageGlyphs) {
  auto pages = deck_render::text_layout::parse_evidence(
      R"([{"width":10,"height":10,"blocks":[],"backgrounds":[],"glyphs":{"drawn":"ab","undrawn":"ไ","undrawn_glyphs":3}},)"
      R"({"width":10,"height":10,"blocks":[],"backgrounds":[]}])");
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_TRUE((*pages)[0].glyphs);
  EXPECT_EQ((*pages)[0].glyphs->undrawn, "ไ");
  EXPECT_EQ((*pages)[0].glyphs->undrawn_glyphs, 3u);
  EXPECT_FALSE((*pages)[1].glyphs);
  EXPECT_FALSE(deck_render::text_layout::parse_evidence(
      R"([{"width":10,"height":10,"blocks":[],"backgrounds":[],"glyphs":{"drawn":"a","undrawn":""}}])"));
}

}  // namespace
