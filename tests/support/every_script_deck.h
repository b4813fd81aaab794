// A deck in every script whose words an extraction reads in another order than they are typed, and the
// twin words of the pages drawn other than written: what the review must accept and what it must catch.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace oxv::testing {

using ScriptPages = std::vector<std::pair<std::string, std::string>>;

// Title and body of each page: years, percentages and Latin words in right-to-left lines, harakat,
// tanween and niqqud, Thai and Lao SARA AM, Devanagari vowel signs drawn before their consonants,
// Georgian and Armenian lines whose digits are drawn in another face, letters outside the basic plane.
inline const ScriptPages& every_script_pages() {
  static const ScriptPages pages = {
      {"خطة السوق 2027 Market Plan", "نمو المبيعات بنسبة 18% في عام 2026\nشكراً لكم"},
      {"خُطَّةُ العَمَلِ 2027", "السوق العربية GCC 2027"},
      {"برنامه بازار ۱۴۰۶", "رشد فروش ۱۸٪ در سال ۱۴۰۳ با Tehran Expo"},
      {"מפת דרכים 2027 Roadmap", "צמיחה של 12% בשנת 2026\nתודה רַבָּה"},
      {"ผลการดำเนินงาน 2026", "รายได้เพิ่มขึ้น 18% ในปี 2567 น้ำใจ Bangkok"},
      {"ຜົນການດຳເນີນງານ 2026", "ລາຍຮັບເພີ່ມຂຶ້ນ 18% ໃນປີ 2026"},
      {"परिणाम 2026", "राजस्व में 18% की वृद्धि, वर्ष 2027 की योजना Mumbai"},
      {"შედეგები 2026", "2026 დეკემბერი: შემოსავალი 18%-ით გაიზარდა"},
      {"Արդյունքներ 2026", "Եկամուտը աճել է 18%-ով 2026 թվականին"},
      {"𝔼[X] = 42 and ∑ 𝑥", "Expected value 𝔼[X] in 2026"}};
  return pages;
}

// What the twin's pages show instead of what they say: another word, the same letters in another
// order, another number, in each script; each text is found once in the deck.
inline const ScriptPages& every_script_twin_words() {
  static const ScriptPages words = {
      {"2027 Market Plan", "2028 Market Plan"}, {"المبيعات", "الأرباح"},         {"العربية", "العبرية"},
      {"۱۴۰۶", "۱۴۰۷"},                         {"12%", "21%"},                   {"ผลการดำเนินงาน 2026", "ผลการดำเนินงาน 2027"},
      {"เพิ่มขึ้น", "ลดลง"},                    {"18% ໃນປີ", "81% ໃນປີ"},         {"परिणाम 2026", "परिणाम 2025"},
      {"वृद्धि", "कमी"},                         {"გაიზარდა", "შემცირდა"},         {"Արդյունքներ 2026", "Արդյունքներ 2025"},
      {"𝔼[X] = 42", "𝔼[Y] = 42"}};
  return words;
}

// The pages as the twin shows them.
inline ScriptPages every_script_twin_pages() {
  ScriptPages pages = every_script_pages();
  for (auto& [title, body] : pages)
    for (const auto& [from, to] : every_script_twin_words())
      for (std::string* text : {&title, &body})
        if (auto at = text->find(from); at != std::string::npos) text->replace(at, from.size(), to);
  return pages;
}

// The differences the review finds on the twin, by page and box ("title", "body"). A box with glyphs
// the extraction program maps to no character is read by the second extraction, which names both words.
struct ScriptTwinFinding {
  unsigned page;
  std::string box;
  std::vector<std::pair<std::string, std::string>> differences;  // written, rendered
};
inline const std::vector<ScriptTwinFinding>& every_script_twin_findings() {
  static const std::vector<ScriptTwinFinding> found = {
      {1, "title", {{"2027", "2028"}}},           {1, "body", {{"المبيعات", "الأرباح"}}},
      {2, "body", {{"السوق العربية", ""}, {"", "السوق العبرية"}}},
      {3, "title", {{"", "۱۴۰۷"}, {"۱۴۰۶", ""}}},
      {4, "body", {{"12%", "21%"}}},                 {5, "title", {{"2026", "2027"}}},
      {5, "body", {{"รายได้เพิ่มขึ้น", "รายได้ลดลง"}}},          {6, "body", {{"18%", "81%"}}},
      {7, "title", {{"2026", "2025"}}},               {7, "body", {{"वृद्धि", "कमी"}}},
      {8, "body", {{"გაიზარდა", "შემცირდა"}}},    {9, "title", {{"2026", "2025"}}},
      {10, "title", {{"X", "Y"}}}};
  return found;
}

inline oxv::Json script_differences(const std::vector<std::pair<std::string, std::string>>& pairs) {
  oxv::Json out = oxv::Json::array();
  for (const auto& [written, rendered] : pairs) out.push_back(oxv::Json{{"written", written}, {"rendered", rendered}});
  return out;
}

}  // namespace oxv::testing
