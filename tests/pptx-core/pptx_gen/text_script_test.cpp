// The language and direction a new deck gives a run or paragraph, judged from its own characters.
#include <gtest/gtest.h>

#include <string>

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

TEST(TextScript, TableDirectionByItsCellsAsAWhole) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    std::string name;
    Rows rows;
    bool rtl;
  } cases[] = {
      {"arabic with figures and a latin cell", {{"المنطقة", "الحصة"}, {"دبي", "18%"}, {"NPS +47", "3.1"}}, true},
      {"hebrew", {{"אזור", "Q1"}, {"תל אביב", "Q2"}, {"חיפה", "12"}}, true},
      {"figures only", {{"18%", "3.1"}, {"2026", "-4"}}, false},
      {"one of each", {{"گزارش فروش", "Total"}}, false},
      {"chinese with one arabic name", {{"地区", "دبي"}, {"华东", "18%"}}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pptx_gen::table_is_rtl(c.rows), c.rtl) << c.name;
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

}  // namespace
