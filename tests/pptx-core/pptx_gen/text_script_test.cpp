// The language and direction a new deck gives a run or paragraph, judged from its own characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pptx_gen/text_script.h"

namespace {

TEST(TextScript, RunLanguageByDominantScript) {
  struct Case {
    std::string text;
    std::string lang;
    bool rtl;
    std::string cs_face;
  } cases[] = {
      {"Quarterly revenue grew 12%", "en-US", false, ""},
      {"季度收入增长", "zh-CN", false, ""},
      {"AI 战略规划", "zh-CN", false, ""},               // one English name in a Chinese line
      {"2025 Q3 revenue review 增长", "en-US", false, ""},  // the Latin words dominate
      {"新しいアプリの発表", "ja-JP", false, ""},          // kana makes the Han Japanese
      {"새로운 앱 출시", "ko-KR", false, ""},
      {"Выручка за квартал", "ru-RU", false, ""},
      {"השקת אפליקציה חדשה • Shuk Plus 2025", "he-IL", true, "Noto Sans Hebrew"},
      {"إطلاق تطبيق جديد 2025", "ar-SA", true, "Noto Sans Arabic"},
      {"راه‌اندازی برنامه جدید", "fa-IR", true, "Noto Sans Arabic"},  // ی marks Persian
      {"گزارش فروش سالانه", "fa-IR", true, "Noto Sans Arabic"},
      {"رشد فروش ۱۸٪ در فصل سوم", "fa-IR", true, "Noto Sans Arabic"},  // Persian digits
      {"نمو المبيعات ١٨٪ في الربع", "ar-SA", true, "Noto Sans Arabic"},  // Arabic-Indic digits
      {"", "zh-CN", false, ""},                       // no letters: as the decks always were
      {"2025 — 12% 🚀", "zh-CN", false, ""},
  };
  for (const auto& c : cases) {
    const auto got = pptx_gen::text_language(c.text);
    EXPECT_EQ(got.lang, c.lang) << c.text;
    EXPECT_EQ(got.right_to_left, c.rtl) << c.text;
    EXPECT_EQ(got.cs_face, c.cs_face) << c.text;
    EXPECT_EQ(pptx_gen::cs_face_xml(got), c.cs_face.empty() ? "" : "<a:cs typeface=\"" + c.cs_face + "\"/>") << c.text;
  }
}

TEST(TextScript, ParagraphDirectionByFirstStrongCharacter) {
  struct Case {
    std::string text;
    bool rtl;
  } cases[] = {
      {"השקת אפליקציה • Shuk Plus", true}, {"Shuk Plus • השקת אפליקציה", false}, {"2025: إطلاق", true},
      {"« 12 » مرحبا", true},               {"季度 مرحبا", false},                 {"123 - 456", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pptx_gen::paragraph_is_rtl(c.text), c.rtl) << c.text;
}

TEST(TextScript, RightToLeftStartsAtTheRight) {
  struct Case {
    std::string algn;
    bool rtl;
    std::string want;
  } cases[] = {{"l", true, "r"}, {"", true, "r"}, {"ctr", true, "ctr"}, {"r", true, "r"},
               {"l", false, "l"}, {"", false, ""}, {"ctr", false, "ctr"}};
  for (const auto& c : cases) EXPECT_EQ(pptx_gen::paragraph_align(c.algn, c.rtl), c.want) << c.algn << c.rtl;
}

// Which lines of a paragraph written with line breaks open a paragraph of their own: only a
// right-to-left line that the lines before it would turn around.
TEST(TextScript, LinesThatOpenAParagraphOfTheirOwn) {
  struct Case {
    std::vector<std::string_view> lines;
    bool rtl;
    std::vector<bool> opens;
  } cases[] = {
      // After a Latin word the bullet and Persian or Western digits take its direction.
      {{"گزارش سالانه برای Board", "• ۱۲ فروشگاه جدید"}, true, {true, true}},
      {{"گزارش سالانه برای Board", "• 12 فروشگاه جدید"}, true, {true, true}},
      {{"גידול של Shuk Plus", "- 12 חנויות חדשות"}, true, {true, true}},
      {{"گزارش سالانه برای Board", "1. ۱۲ فروشگاه جدید"}, true, {true, true}},
      {{"گزارش سالانه برای Board", "12 34 فروشگاه"}, true, {true, true}},
      // Digits alone at the start are drawn there either way; Arabic-Indic digits never take a Latin
      // word's direction; after a right-to-left word nothing turns.
      {{"گزارش سالانه برای Board", "۱۲ فروشگاه جدید"}, true, {true, false}},
      {{"تقرير سنوي Board", "• ١٢ متجرا جديدا"}, true, {true, false}},
      {{"گزارش فروش سالانه در تهران", "• ۱۲ فروشگاه جدید", "• 12 فروشگاه"}, true, {true, false, false}},
      {{"رشد فروش", "Board", "گزارش"}, true, {true, false, false}},
      {{"گزارش برای Board", "", "• 12 فروشگاه"}, true, {true, false, true}},
      // Only the line that turns opens; the lines after it join it again.
      {{"گزارش برای Board", "• 12 فروشگاه", "جدید در شیراز"}, true, {true, true, false}},
      // Left-to-right paragraphs stay whole, even where a Hebrew name ends a line.
      {{"We met Yael in תל אביב", "• 12 new stores"}, false, {true, false}},
      {{"季度收入 Board", "• 12 家新店"}, false, {true, false}},
      {{"گزارش"}, true, {true}},
      {{}, true, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto line : c.lines) shown += std::string(line) + " | ";
    EXPECT_EQ(pptx_gen::lines_opening_paragraphs(c.lines, c.rtl), c.opens) << shown;
  }
}

}  // namespace
