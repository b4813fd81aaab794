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
      {"آپ کا بہت شکریہ", "ur-PK", true, "Noto Sans Arabic"},  // ہ: Urdu
      {"मुंबई और पुणे में 4 नए स्टोर", "hi-IN", false, ""},
      {"বার্ষিক বিক্রয় প্রতিবেদন", "bn-IN", false, ""},
      {"கோடி வருவாய்", "ta-IN", false, ""},
      {"លានដុល្លារ", "km-KH", false, ""},
      {"ရောင်းအား တိုးတက်မှု", "my-MM", false, ""},
      {"1ኛ ሩብ", "am-ET", false, ""},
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

TEST(TextScript, RunsSplitWhereTheScriptChanges) {
  // Each run as "lang|faces|text"; faces: t (the writer's), d (digits in the Latin face), e (emoji).
  const pptx_gen::RunLanguage zh = pptx_gen::text_language("中文"), ar = pptx_gen::text_language("مرحبا"),
                              fa = pptx_gen::text_language("گزارش"), bn = pptx_gen::text_language("বিক্রয়");
  struct Case {
    std::string text;
    pptx_gen::RunLanguage context;
    std::vector<std::string> runs;
  } cases[] = {
      {"季度收入增长 12%", zh, {"zh-CN|t|季度收入增长 12%"}},
      {"Q3 增长", zh, {"en-US|t|Q3 ", "zh-CN|t|增长"}},  // digits glued to a word stay with it
      {"c <&> 注释", zh, {"en-US|t|c <&> ", "zh-CN|t|注释"}},
      {"بہت شکریہ Thank you", ar, {"ur-PK|t|بہت شکریہ ", "en-US|t|Thank you"}},
      {"תּוֹדָה", ar, {"he-IL|t|תּוֹדָה"}},                       // marks stay with their letter
      {"(NPS +47) رضایت", fa, {"en-US|t|(NPS ", "fa-IR|t|+47) رضایت"}},  // the number in the paragraph's
      {"18%", ar, {"ar-SA|t|18%"}},                            // a number alone takes its context
      {"راه‌اندازی و", fa, {"fa-IR|t|راه‌اندازی و"}},              // the joiner stays in the word
      {"و", fa, {"fa-IR|t|و"}},                                // no letter of its own: the context's variant
      {"מכירות 18% גדלו", ar, {"he-IL|t|מכירות ", "he-IL|d|18%", "he-IL|t| גדלו"}},
      {"মুম্বাই 4 নতুন", bn, {"bn-IN|t|মুম্বাই 4 নতুন"}},
      {"বিক্রয় 🚀 বৃদ্ধি", bn, {"bn-IN|t|বিক্রয় ", "bn-IN|e|🚀", "bn-IN|t| বৃদ্ধি"}},
      {"رائع 👍🏽👨‍👩‍👧", ar, {"ar-SA|t|رائع ", "ar-SA|e|👍🏽👨‍👩‍👧"}},
      {"1ኛ ሩብ", pptx_gen::text_language("1ኛ ሩብ"), {"am-ET|t|1ኛ ሩብ"}},
      {"", zh, {"zh-CN|t|"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    std::string joined;
    for (const auto& run : pptx_gen::script_runs(c.text, c.context)) {
      const char faces = run.faces == pptx_gen::ScriptRun::Faces::Emoji ? 'e'
                         : run.faces == pptx_gen::ScriptRun::Faces::Digits ? 'd' : 't';
      got.push_back(std::string(run.language.lang) + "|" + faces + "|" + std::string(run.text));
      joined += run.text;
    }
    EXPECT_EQ(got, c.runs) << c.text;
    EXPECT_EQ(joined, c.text);
  }
  // The faces each kind of run names.
  const auto runs = pptx_gen::script_runs("מכירות 18% 🚀", pptx_gen::text_language("שלום"));
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(pptx_gen::run_faces_xml(runs[0], "Arial", "PingFang SC"),
            R"(<a:latin typeface="Arial"/><a:ea typeface="PingFang SC"/><a:cs typeface="Noto Sans Hebrew"/>)");
  EXPECT_EQ(pptx_gen::run_faces_xml(runs[1], "Arial", "PingFang SC"),
            R"(<a:latin typeface="Arial"/><a:ea typeface="PingFang SC"/><a:cs typeface="Arial"/>)");
  EXPECT_EQ(pptx_gen::run_faces_xml(runs[3], "Arial", "PingFang SC"),
            R"(<a:latin typeface="Apple Color Emoji"/><a:ea typeface="Apple Color Emoji"/><a:cs typeface="Apple Color Emoji"/>)");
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
