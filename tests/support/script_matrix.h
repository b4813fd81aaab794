// Decks a user writes in many scripts, each with every kind of element the host draws (a title, bullets
// with a number and an emoji, a table, a chart with a title, categories, a legend and data labels, a
// closing page), and their twins: the same deck drawn by an office suite that shows another word, number
// or emoji in one element of each kind. The twins are drawn from each deck's own words with a fixed seed,
// so the comparison cannot be fitted to a list of words. The end-to-end and in-process review tests use
// them to show that every honest page is accepted and every twin page fails with its word named.
#pragma once
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "common/zip.h"

namespace oxv::testing {

struct ScriptDeck {
  std::string name;  // a file stem: "arabic", "bengali"
  std::string title, bullets;  // the first page; bullets one a line, one of them with an emoji
  std::vector<std::vector<std::string>> table;  // header row first
  std::string table_title, chart_title, series;
  std::vector<std::string> categories;
  std::string closing;
};

// Values every chart shows as data labels (format "0.0"): each has two different digits, so a label
// drawn with its digits turned is another number.
inline const std::vector<double>& script_matrix_values() {
  static const std::vector<double> values = {3.9, 4.2, 5.1, 6.3};
  return values;
}

inline const std::vector<ScriptDeck>& script_matrix_decks() {
  static const std::vector<ScriptDeck> decks = {
      {"arabic", "خطة المبيعات 2026",
       "• نمو الإيرادات بنسبة 18% في الربع الثالث\n• افتتاح 4 فروع جديدة في دبي 📈\n• بقي الطلب مرتفعًا طوال العام",
       {{"المنطقة", "الإيرادات", "النمو"}, {"الرياض", "3.1 مليون", "12%"}, {"جدة", "2.4 مليون", "9%"}, {"الدمام", "1.8 مليون", "7%"}},
       "الإيرادات حسب المنطقة", "الإيرادات الفصلية", "الإيرادات",
       {"الربع الأول", "الربع الثاني", "الربع الثالث", "الربع الرابع"}, "شكراً لكم"},
      {"persian", "برنامه فروش ۱۴۰۵",
       "• رشد فروش ۱۸٪ در سه ماهه سوم\n• رضایت مشتری (NPS +47)\n• افتتاح ۴ فروشگاه جدید در تهران 🛒",
       {{"منطقه", "فروش", "رشد"}, {"تهران", "۳٫۱ میلیون", "۱۲٪"}, {"اصفهان", "۲٫۴ میلیون", "۹٪"}, {"شیراز", "۱٫۸ میلیون", "۷٪"}},
       "فروش هر منطقه", "فروش فصلی", "فروش", {"بهار", "تابستان", "پاییز", "زمستان"}, "سپاس از شما"},
      {"urdu", "فروخت کا منصوبہ 2026",
       "• آمدنی میں 18% اضافہ ہوا\n• کراچی اور لاہور میں 4 نئے اسٹور 🌙\n• صارفین کا اطمینان بلند رہا",
       {{"علاقہ", "آمدنی", "اضافہ"}, {"کراچی", "3.1 ملین", "12%"}, {"لاہور", "2.4 ملین", "9%"}, {"پشاور", "1.8 ملین", "7%"}},
       "علاقائی آمدنی", "سہ ماہی آمدنی", "آمدنی", {"پہلی سہ ماہی", "دوسری سہ ماہی", "تیسری سہ ماہی", "چوتھی سہ ماہی"}, "شکریہ"},
      {"hebrew", "תוכנית מכירות 2026",
       "• צמיחה של 18% ברבעון השלישי\n• פתיחת 4 סניפים חדשים בתל אביב 🚀\n• שביעות רצון לקוחות (NPS +47)",
       {{"אזור", "הכנסות", "צמיחה"}, {"תל אביב", "3.1 מיליון", "12%"}, {"חיפה", "2.4 מיליון", "9%"}, {"ירושלים", "1.8 מיליון", "7%"}},
       "הכנסות לפי אזור", "הכנסות לפי רבעון", "הכנסות", {"רבעון 1", "רבעון 2", "רבעון 3", "רבעון 4"}, "תודה רבה"},
      {"hindi", "बिक्री योजना 2026",
       "• राजस्व में 18% की वृद्धि\n• मुंबई और पुणे में 4 नए स्टोर 🏪\n• हर शहर में डिलीवरी 12 किमी के भीतर",
       {{"क्षेत्र", "राजस्व", "वृद्धि"}, {"मुंबई", "3.1 करोड़", "12%"}, {"दिल्ली", "2.4 करोड़", "9%"}, {"पुणे", "1.8 करोड़", "7%"}},
       "क्षेत्रवार राजस्व", "तिमाही राजस्व", "राजस्व", {"पहली तिमाही", "दूसरी तिमाही", "तीसरी तिमाही", "चौथी तिमाही"}, "धन्यवाद"},
      {"bengali", "বিক্রয় পরিকল্পনা ২০২৬",
       "• রাজস্ব ১৮% বৃদ্ধি পেয়েছে\n• ঢাকা ও চট্টগ্রামে ৪টি নতুন দোকান\n• গ্রাহক সন্তুষ্টি বেড়েছে 😊",
       {{"অঞ্চল", "রাজস্ব", "বৃদ্ধি"}, {"ঢাকা", "৩.১ কোটি", "১২%"}, {"চট্টগ্রাম", "২.৪ কোটি", "৯%"}, {"খুলনা", "১.৮ কোটি", "৭%"}},
       "অঞ্চলভিত্তিক রাজস্ব", "ত্রৈমাসিক রাজস্ব", "রাজস্ব", {"প্রথম প্রান্তিক", "দ্বিতীয় প্রান্তিক", "তৃতীয় প্রান্তিক", "চতুর্থ প্রান্তিক"},
       "ধন্যবাদ"},
      {"tamil", "விற்பனை திட்டம் 2026",
       "• வருவாய் 18% உயர்ந்தது\n• சென்னையில் 4 புதிய கடைகள்\n• வாடிக்கையாளர் திருப்தி அதிகரித்தது 👍",
       {{"பகுதி", "வருவாய்", "வளர்ச்சி"}, {"சென்னை", "3.1 கோடி", "12%"}, {"மதுரை", "2.4 கோடி", "9%"}, {"கோவை", "1.8 கோடி", "7%"}},
       "பகுதி வாரியான வருவாய்", "காலாண்டு வருவாய்", "வருவாய்",
       {"முதல் காலாண்டு", "இரண்டாம் காலாண்டு", "மூன்றாம் காலாண்டு", "நான்காம் காலாண்டு"}, "நன்றி"},
      {"thai", "แผนการขาย 2026",
       "• รายได้เพิ่มขึ้น 18% ในไตรมาสที่สาม\n• เปิดสาขาใหม่ 4 แห่งในกรุงเทพ 🎉\n• ความพึงพอใจของลูกค้าสูงขึ้น",
       {{"ภูมิภาค", "รายได้", "การเติบโต"}, {"กรุงเทพ", "3.1 ล้าน", "12%"}, {"เชียงใหม่", "2.4 ล้าน", "9%"}, {"ภูเก็ต", "1.8 ล้าน", "7%"}},
       "รายได้ตามภูมิภาค", "รายได้รายไตรมาส", "รายได้", {"ไตรมาส 1", "ไตรมาส 2", "ไตรมาส 3", "ไตรมาส 4"}, "ขอบคุณ"},
      {"khmer", "ផែនការលក់ ២០២៦", "• ចំណូលប្រចាំឆ្នាំកើនឡើង ១៨%\n• ហាងថ្មី ៤ នៅភ្នំពេញ\n• អតិថិជនពេញចិត្តខ្លាំង 🌟",
       {{"តំបន់", "ចំណូល", "កំណើន"}, {"ភ្នំពេញ", "៣.១ លានដុល្លារ", "១២%"}, {"សៀមរាប", "២.៤ លានដុល្លារ", "៩%"},
        {"បាត់ដំបង", "១.៨ លានដុល្លារ", "៧%"}},
       "ចំណូលតាមតំបន់", "ចំណូលតាមត្រីមាស", "ចំណូល", {"ត្រីមាសទី១", "ត្រីមាសទី២", "ត្រីមាសទី៣", "ត្រីមាសទី៤"}, "សូមអរគុណ"},
      {"myanmar", "အရောင်း အစီအစဉ် ၂၀၂၆",
       "• ဝင်ငွေ ၁၈% တိုးလာသည်\n• ရန်ကုန်တွင် ဆိုင်သစ် ၄ ဆိုင်\n• ဖောက်သည်များ ကျေနပ်မှု မြင့်တက်လာသည် 🍵",
       {{"ဒေသ", "ဝင်ငွေ", "တိုးတက်မှု"}, {"ရန်ကုန်", "၃.၁ သန်း", "၁၂%"}, {"မန္တလေး", "၂.၄ သန်း", "၉%"}, {"နေပြည်တော်", "၁.၈ သန်း", "၇%"}},
       "ဒေသအလိုက် ဝင်ငွေ", "သုံးလပတ် ဝင်ငွေ", "ဝင်ငွေ", {"ပထမ သုံးလပတ်", "ဒုတိယ သုံးလပတ်", "တတိယ သုံးလပတ်", "စတုတ္ထ သုံးလပတ်"},
       "ကျေးဇူးတင်ပါသည်"},
      {"amharic", "የሽያጭ እቅድ 2026", "• ገቢ በ18% አድጓል\n• በአዲስ አበባ 4 አዳዲስ መደብሮች\n• የደንበኞች እርካታ ጨምሯል 🎯",
       {{"ክልል", "ገቢ", "እድገት"}, {"አዲስ አበባ", "3.1 ሚሊዮን", "12%"}, {"አዳማ", "2.4 ሚሊዮን", "9%"}, {"ባህር ዳር", "1.8 ሚሊዮን", "7%"}},
       "የክልል ገቢ", "የሩብ ዓመት ገቢ", "ገቢ", {"1ኛ ሩብ", "2ኛ ሩብ", "3ኛ ሩብ", "4ኛ ሩብ"}, "እናመሰግናለን"},
      {"sinhala", "විකුණුම් සැලැස්ම 2026",
       "• ආදායම 18% කින් වැඩි විය\n• කොළඹ නව වෙළඳසැල් 4 ක්\n• පාරිභෝගික තෘප්තිය ඉහළ ගියේය 💡",
       {{"කලාපය", "ආදායම", "වර්ධනය"}, {"කොළඹ", "3.1 මිලියන", "12%"}, {"මහනුවර", "2.4 මිලියන", "9%"}, {"ගාල්ල", "1.8 මිලියන", "7%"}},
       "කලාපීය ආදායම", "කාර්තුමය ආදායම", "ආදායම", {"පළමු කාර්තුව", "දෙවන කාර්තුව", "තෙවන කාර්තුව", "සිව්වන කාර්තුව"}, "ස්තූතියි"},
      {"tibetan", "ཚོང་འགྲེམས་འཆར་གཞི། 2026", "• ཡོང་འབབ་ 18% འཕར་སོང་།\n• ཚོང་ཁང་གསར་པ་ 4 ཕྱེ་བ།\n• ཉོ་མཁན་ཚོ་དགའ་པོ་བྱུང་། 🌈",
       {{"ས་ཁུལ།", "ཡོང་འབབ།", "འཕེལ་རིམ།"}, {"ལྷ་ས།", "3.1 ས་ཡ།", "12%"}, {"གཞིས་རྩེ།", "2.4 ས་ཡ།", "9%"}, {"ཆབ་མདོ།", "1.8 ས་ཡ།", "7%"}},
       "ས་ཁུལ་གྱི་ཡོང་འབབ།", "དུས་ཚིགས་ཀྱི་ཡོང་འབབ།", "ཡོང་འབབ།", {"དུས་ཚིགས་ 1", "དུས་ཚིགས་ 2", "དུས་ཚིགས་ 3", "དུས་ཚིགས་ 4"},
       "ཐུགས་རྗེ་ཆེ།"},
  };
  return decks;
}

namespace script_matrix {

inline oxv::Json box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

inline oxv::Json text(const std::string& id, const std::string& body, const oxv::Json& bounds, const std::string& role, int size) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", bounds}, {"text", body},
          {"style", {{"role", role}, {"font_size", size}, {"color", "#1F2937"}}}};
}

}  // namespace script_matrix

// The ppt_create request of a deck: bullets, table, chart and closing pages, QA policy "required".
inline oxv::Json script_matrix_request(const ScriptDeck& deck, const std::string& save_path) {
  using namespace script_matrix;
  oxv::Json rows = oxv::Json::array();
  for (const auto& row : deck.table) rows.push_back(row);
  oxv::Json values = oxv::Json::array();
  for (double v : script_matrix_values()) values.push_back(v);
  const oxv::Json chart = {{"type", "bar"},
                           {"title", deck.chart_title},
                           {"categories", deck.categories},
                           {"series", {{{"name", deck.series}, {"values", values}}}},
                           {"options", {{"show_data_labels", true}, {"number_format", "0.0"}, {"show_legend", true}}}};
  const oxv::Json heading_box = box(60, 36, 840, 70);
  const oxv::Json pages = oxv::Json::array(
      {{{"page_type", "content"},
        {"elements", {text("title", deck.title, heading_box, "title", 32), text("bullets", deck.bullets, box(60, 130, 840, 260), "body", 22)}}},
       {{"page_type", "content"},
        {"elements", {text("title", deck.table_title, heading_box, "title", 32),
                      {{"id", "table"}, {"kind", "table"}, {"overflow", "fail"}, {"bounds", box(60, 130, 720, 260)}, {"rows", rows}}}}},
       {{"page_type", "content"},
        {"elements", {text("title", deck.chart_title, heading_box, "title", 32),
                      {{"id", "chart"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", box(60, 120, 760, 380)}, {"chart", chart}}}}},
       {{"page_type", "closing"}, {"elements", {text("title", deck.closing, box(80, 200, 800, 90), "title", 32)}}}});
  oxv::Json outline = oxv::Json::array();
  for (const std::string& t : {deck.title, deck.table_title, deck.chart_title, deck.closing}) outline.push_back({{"title", t}});
  return {{"qa_policy", "required"}, {"save_path", save_path}, {"outline", std::move(outline)},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", std::move(pages)}}}};
}

// One word, number or emoji a twin shows in place of the deck's own: in part `part`, the first
// occurrence of `from` reads `to`. `written` is the deck's word that the page no longer shows and
// `shown` the one it shows instead.
struct TwinSwap {
  std::string kind;  // "title", "bullet", "table_cell", "chart_title", "chart_category", "legend", "data_label", "emoji"
  unsigned page = 0;
  std::string part, from, to, written, shown;
};

namespace script_matrix {

// The texts of an XML part between `open` and `close` ("<a:t>", "</a:t>"), in order.
inline std::vector<std::string> texts_between(const std::string& xml, const std::string& open, const std::string& close,
                                              std::size_t from = 0, std::size_t to = std::string::npos) {
  std::vector<std::string> out;
  for (std::size_t at = xml.find(open, from); at != std::string::npos && at < to; at = xml.find(open, at + 1)) {
    const std::size_t begin = at + open.size(), end = xml.find(close, begin);
    if (end == std::string::npos || end > to) break;
    out.push_back(xml.substr(begin, end - begin));
  }
  return out;
}

// Words of a text split at spaces that hold a letter or digit; emoji apart.
inline bool is_emoji(char32_t c) { return c >= 0x1F300 && c <= 0x1FAFF; }
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    const std::u32string chars = oxv::text::to_chars32(current);
    bool letters = false;
    for (char32_t c : chars) letters = letters || (c > 0x7F && !is_emoji(c) && c != 0x2022) || (c < 0x80 && std::isalnum(int(c)));
    if (letters) out.push_back(current);
    current.clear();
  };
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (c == U' ' || c == U'\n' || is_emoji(c)) {
      flush();
    } else {
      oxv::text::append_utf8(current, c);
    }
  }
  flush();
  return out;
}

inline std::string turned_digits(const std::string& number) { return std::string(number.rbegin(), number.rend()); }

}  // namespace script_matrix

// The twin of a deck written at `pptx`: one swap of each kind, each drawn from the deck's own words by
// `seed`. The word a swap puts in is another word of the same deck (another number for a number, the
// digits of a data label turned, another emoji for an emoji), so the page shows words of its own script.
inline std::vector<TwinSwap> script_matrix_twin(const std::filesystem::path& pptx, uint32_t seed) {
  using namespace script_matrix;
  std::mt19937 rng(seed);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<TwinSwap> out;
  auto reader = oxv::zip::Reader::open(pptx);
  if (!reader) return out;
  auto part = [&](const std::string& name) -> std::string {
    const auto index = reader->find(name);
    auto bytes = index ? reader->read(*index) : oxv::Result<std::string>(std::unexpected(std::string("missing")));
    return bytes ? *bytes : std::string();
  };
  const std::string s1 = part("ppt/slides/slide1.xml"), s2 = part("ppt/slides/slide2.xml"), s3 = part("ppt/slides/slide3.xml");
  std::string chart_name;
  for (const auto& entry : reader->entries())
    if (entry.name.starts_with("ppt/charts/chart") && entry.name.ends_with(".xml")) chart_name = entry.name;
  const std::string chart = part(chart_name);
  // The text runs of one named shape of a slide.
  auto shape_runs = [](const std::string& xml, const std::string& name) {
    const std::size_t at = xml.find("name=\"OXVANTIS_PAGEIR_" + name + "\"");
    if (at == std::string::npos) return std::vector<std::string>();
    return texts_between(xml, "<a:t>", "</a:t>", at, xml.find("</p:sp>", at));
  };
  const std::size_t table_at = s2.find("<a:tbl>");
  const std::vector<std::string> cells = table_at == std::string::npos ? std::vector<std::string>()
                                                                       : texts_between(s2, "<a:t>", "</a:t>", table_at);
  const std::size_t cat_at = chart.find("<c:cat>"), val_at = chart.find("<c:val>"),
                    tx_at = chart.find("<c:tx>", chart.find("<c:ser>"));
  const std::vector<std::string> categories =
      cat_at == std::string::npos ? std::vector<std::string>() : texts_between(chart, "<c:v>", "</c:v>", cat_at, chart.find("</c:cat>", cat_at));
  const std::vector<std::string> values =
      val_at == std::string::npos ? std::vector<std::string>() : texts_between(chart, "<c:v>", "</c:v>", val_at, chart.find("</c:val>", val_at));
  const std::vector<std::string> legend =
      tx_at == std::string::npos ? std::vector<std::string>() : texts_between(chart, "<c:v>", "</c:v>", tx_at, chart.find("</c:tx>", tx_at));
  const std::size_t title_at = chart.find("<c:title>");
  const std::vector<std::string> chart_titles =
      title_at == std::string::npos ? std::vector<std::string>() : texts_between(chart, "<a:t>", "</a:t>", title_at, chart.find("</c:title>", title_at));

  // Every word of the deck, numbers apart: what a swap may put in.
  std::vector<std::string> pool, numbers;
  for (const auto* list : {&cells, &categories, &legend, &chart_titles})
    for (const auto& t : *list)
      for (const auto& w : words_of(t)) (std::isdigit(static_cast<unsigned char>(w.front())) ? numbers : pool).push_back(w);
  for (const auto& xml : {s1, s2, s3})
    for (const auto& t : texts_between(xml, "<a:t>", "</a:t>"))
      for (const auto& w : words_of(t)) {
        const std::u32string chars = oxv::text::to_chars32(w);
        bool digit = false;
        for (char32_t c : chars) digit = digit || (c >= U'0' && c <= U'9');
        (digit ? numbers : pool).push_back(w);
      }
  auto other_word = [&](const std::string& word, bool number) {
    const auto& from = number && !numbers.empty() ? numbers : pool;
    for (int tries = 0; tries < 64; ++tries) {
      const std::string& w = from[pick(from.size())];
      if (w != word && w.find(word) == std::string::npos && word.find(w) == std::string::npos) return w;
    }
    return std::string();
  };
  // Swap one word of one of `texts` for another word of the deck.
  auto swap_word = [&](const std::string& kind, unsigned page, const std::string& part_name, const std::vector<std::string>& texts,
                       const std::string& open, const std::string& close, bool prefer_number) {
    std::vector<std::string> usable;
    for (const auto& t : texts)
      if (!words_of(t).empty()) usable.push_back(t);
    if (usable.empty()) return;
    const std::string& text = usable[pick(usable.size())];
    const std::vector<std::string> words = words_of(text);
    std::vector<std::string> chosen_from;
    for (const auto& w : words)
      if (prefer_number == std::isdigit(static_cast<unsigned char>(w.front()))) chosen_from.push_back(w);
    const std::vector<std::string>& list = chosen_from.empty() ? words : chosen_from;
    const std::string word = list[pick(list.size())];
    const bool number = std::isdigit(static_cast<unsigned char>(word.front()));
    const std::string replacement = other_word(word, number);
    if (replacement.empty()) return;
    std::string changed = text;
    changed.replace(changed.find(word), word.size(), replacement);
    out.push_back(TwinSwap{kind, page, part_name, open + text + close, open + changed + close, word, replacement});
  };
  swap_word("title", 1, "ppt/slides/slide1.xml", shape_runs(s1, "title"), "<a:t>", "</a:t>", false);
  std::vector<std::string> bullet_runs;
  for (const auto& t : shape_runs(s1, "bullets")) {
    bool emoji = false;
    for (char32_t c : oxv::text::to_chars32(t)) emoji = emoji || is_emoji(c);
    if (!emoji) bullet_runs.push_back(t);
  }
  swap_word("bullet", 1, "ppt/slides/slide1.xml", bullet_runs, "<a:t>", "</a:t>", false);
  // A table cell: a number where its cell holds one, else a word.
  swap_word("table_cell", 2, "ppt/slides/slide2.xml", std::vector<std::string>(cells.begin() + std::min<std::size_t>(3, cells.size()), cells.end()),
            "<a:t>", "</a:t>", pick(2) == 0);
  swap_word("chart_title", 3, chart_name, chart_titles, "<a:t>", "</a:t>", false);
  swap_word("chart_category", 3, chart_name, categories, "<c:v>", "</c:v>", false);
  if (!legend.empty()) {
    // The legend's name for another word of the deck.
    const std::string replacement = other_word(legend.front(), false);
    if (!replacement.empty())
      out.push_back(TwinSwap{"legend", 3, chart_name, "<c:v>" + legend.front() + "</c:v></c:pt></c:strCache></c:strRef></c:tx>",
                             "<c:v>" + replacement + "</c:v></c:pt></c:strCache></c:strRef></c:tx>", legend.front(), replacement});
  }
  if (!values.empty()) {
    const std::string value = values[pick(values.size())];
    out.push_back(TwinSwap{"data_label", 3, chart_name, "<c:v>" + value + "</c:v>", "<c:v>" + turned_digits(value) + "</c:v>", value,
                           turned_digits(value)});
  }
  static const std::vector<std::string> emoji = {"📈", "📉", "🔥", "🎁", "🏆", "🚗"};
  for (const auto& t : shape_runs(s1, "bullets"))
    for (char32_t c : oxv::text::to_chars32(t))
      if (is_emoji(c)) {
        std::string written;
        oxv::text::append_utf8(written, c);
        std::string replacement = emoji[pick(emoji.size())];
        if (replacement == written) replacement = emoji[(pick(emoji.size() - 1) + 1) % emoji.size()];
        if (replacement == written) replacement = "🧭";
        out.push_back(TwinSwap{"emoji", 1, "ppt/slides/slide1.xml", written, replacement, written, replacement});
      }
  return out;
}

// The swaps as the twin converter's file: by deck file name, the part, from and to of each.
inline oxv::Json twin_swaps_json(const std::vector<TwinSwap>& swaps) {
  oxv::Json out = oxv::Json::array();
  for (const auto& s : swaps) out.push_back({{"part", s.part}, {"from", s.from}, {"to", s.to}});
  return out;
}

}  // namespace oxv::testing
