// The "ppt_create" request of a new deck as a model writes one for a real user's brief: outline and page
// IR, QA policy "required". Its pages cycle through what such decks hold (an agenda, a bilingual board,
// a long Chinese paragraph, a table, four chart kinds) between a cover and a closing page; boxes are the
// ones a model picks, not ones tuned to what any renderer draws, and each text role keeps one size and
// line height through the deck (the engine refuses a deck whose role typography varies). Benchmarks and
// end-to-end tests that need a deck users meet build it here.
#pragma once
#include <iterator>
#include <string>
#include <vector>

#include "common/json.h"

namespace oxv::testing {

namespace honest_deck {

inline oxv::Json box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

// One size for each role through the deck; body text at 16 pt with a 1.15 line height, the agenda's.
inline oxv::Json text(const std::string& id, const std::string& body, const oxv::Json& bounds, const std::string& role,
                      const std::string& color, const std::string& overflow = "fail") {
  oxv::Json style = {{"role", role}, {"font_size", role == "title" ? 28 : role == "subtitle" ? 20 : role == "caption" ? 12 : 16},
                     {"color", color}};
  if (role == "body") style["line_height"] = 1.15;
  return {{"id", id}, {"kind", "text"}, {"overflow", overflow}, {"bounds", bounds}, {"text", body}, {"style", std::move(style)}};
}

inline oxv::Json heading(const std::string& title) { return text("title", title, box(60, 36, 840, 64), "title", "#1F2937"); }

inline oxv::Json chart(const std::string& id, const std::string& type, const std::string& title,
                       const std::vector<std::string>& categories, const oxv::Json& series, const oxv::Json& bounds) {
  return {{"id", id},
          {"kind", "chart"},
          {"overflow", "fail"},
          {"bounds", bounds},
          {"chart", {{"type", type}, {"title", title}, {"categories", categories}, {"series", series}}}};
}

struct Page {
  std::string page_type;
  std::string title;
  std::vector<std::string> bullets;  // what the outline says of the page
  oxv::Json elements;
};

inline Page cover(int round) {
  std::string title = "2026 华东区域增长复盘";
  if (round > 0) title += "（第 " + std::to_string(round) + " 轮）";
  const std::string subtitle = "Regional Growth Review · 战略规划部 · 2026 年 12 月";
  return {"cover", title, {subtitle},
          oxv::Json::array({text("title", title, box(80, 170, 800, 80), "title", "#0F172A"),
                            text("subtitle", subtitle, box(80, 266, 800, 40), "subtitle", "#475569")})};
}

inline Page closing() {
  const std::string title = "谢谢 Thank you";
  const std::string note = "问题与讨论 · Q&A";
  return {"closing", title, {note},
          oxv::Json::array({text("title", title, box(80, 190, 800, 80), "title", "#0F172A"),
                            text("note", note, box(80, 286, 800, 40), "subtitle", "#475569")})};
}

// Four lines at 16 pt with a 1.15 line height in a box exactly as tall as the engine's own line estimate
// needs, allowed to shrink as a model allows a list it wants on one page.
inline Page agenda() {
  const std::vector<std::string> items = {"1. 年度业绩回顾", "2. 区域市场分析", "3. 重点项目进展", "4. 明年工作计划"};
  std::string body;
  for (const auto& item : items) body += (body.empty() ? "" : "\n") + item;
  return {"agenda", "议程", items,
          oxv::Json::array({heading("议程"), text("agenda", body, box(80, 150, 600, 80.8), "body", "#1F2937", "shrink")})};
}

inline Page bilingual_board() {
  const std::vector<std::string> bullets = {"• Market share rose to 18% in East China", "• 新客户数量同比增长 32%",
                                            "• Retention 91%，续约率创历史新高", "• 线上渠道 GMV 达到 4.6 亿元"};
  std::string body;
  for (const auto& b : bullets) body += (body.empty() ? "" : "\n") + b;
  return {"content", "市场表现 Market Performance", bullets,
          oxv::Json::array({heading("市场表现 Market Performance"),
                            text("bullets", body, box(60, 120, 840, 220), "body", "#1F2937"),
                            text("caption", "数据来源：公司 CRM 系统，截至 2026 年 11 月 Source: internal CRM",
                                 box(60, 470, 840, 30), "caption", "#6B7280")})};
}

inline Page long_chinese_text() {
  const std::string paragraph =
      "过去一年，华东区域在复杂的市场环境中保持了稳健增长。我们围绕核心客户深化合作，推进渠道下沉，"
      "在苏州、宁波、合肥等城市新设服务网点，并通过数字化工具提升一线团队的响应速度。与此同时，"
      "供应链协同和成本管控取得明显成效，毛利率较上年提升两个百分点。展望明年，我们将继续聚焦高价值客户，"
      "加大新产品投入，力争实现收入与利润的双增长。";
  return {"content", "年度总结", {"区域稳健增长", "渠道下沉", "成本管控"},
          oxv::Json::array({heading("年度总结"), text("summary", paragraph, box(60, 120, 840, 260), "body", "#1F2937", "shrink")})};
}

inline Page table() {
  const oxv::Json rows = {{"城市", "收入（万元）", "同比增长", "客户数"}, {"上海", "12,800", "18%", "1,240"},
                          {"杭州", "8,650", "22%", "860"},                  {"南京", "7,320", "15%", "710"},
                          {"苏州", "6,140", "27%", "590"},                  {"合肥", "3,980", "31%", "420"}};
  return {"content", "分城市经营数据", {"上海收入最高", "合肥增速最快"},
          oxv::Json::array({heading("分城市经营数据"),
                            {{"id", "cities"},
                             {"kind", "table"},
                             {"overflow", "fail"},
                             {"bounds", box(60, 120, 840, 300)},
                             {"rows", rows},
                             {"style", {{"font_size", 16}, {"header_fill", "#1E3A8A"}}}}})};
}

inline Page chart_page(const std::string& type, const std::string& title, const std::vector<std::string>& categories,
                       const oxv::Json& series, const std::string& takeaway) {
  return {"content", title, {takeaway},
          oxv::Json::array({heading(title), chart("chart", type, title, categories, series, box(60, 116, 560, 380)),
                            text("takeaway", takeaway, box(650, 140, 250, 200), "body", "#1F2937")})};
}

inline Page bar_chart() {
  return chart_page("bar", "各城市收入对比", {"上海", "杭州", "南京", "苏州", "合肥"},
                    {{{"name", "2025 年"}, {"values", {10900, 7100, 6360, 4830, 3040}}},
                     {{"name", "2026 年"}, {"values", {12800, 8650, 7320, 6140, 3980}}}},
                    "五个城市收入均实现增长，上海仍是最大市场。");
}

inline Page line_chart() {
  return chart_page("line", "月度收入趋势", {"一月", "二月", "三月", "四月", "五月", "六月"},
                    {{{"name", "收入（万元）"}, {"values", {2860, 2710, 3120, 3350, 3580, 3810}}}},
                    "二季度起收入逐月攀升，六月创年内新高。");
}

inline Page pie_chart() {
  return chart_page("pie", "渠道收入占比", {"直销", "经销商", "线上", "其他"},
                    {{{"name", "占比"}, {"values", {42, 28, 24, 6}}}}, "直销仍占四成以上，线上渠道占比提升最快。");
}

inline Page donut_chart() {
  return chart_page("donut", "客户行业分布", {"制造业", "零售", "金融", "医疗", "教育"},
                    {{{"name", "客户数"}, {"values", {1380, 920, 640, 510, 370}}}}, "制造业客户最多，医疗与教育是新的增长点。");
}

}  // namespace honest_deck

// The request of a new deck of `pages` pages (at least 2) written to `save_path`: a cover, then the
// agenda, bilingual board, long Chinese text, table and bar, line, pie and doughnut charts in turn, a
// closing page. A `round` above 0 names itself in the cover's title only, so each round's deck has bytes
// of its own.
inline oxv::Json honest_deck_request(int pages, const std::string& save_path, int round = 0) {
  using namespace honest_deck;
  using Kind = Page (*)();
  static constexpr Kind kinds[] = {agenda, bilingual_board, long_chinese_text, table,
                                   bar_chart, line_chart, pie_chart, donut_chart};
  oxv::Json outline = oxv::Json::array(), ir_pages = oxv::Json::array();
  for (int i = 0; i < pages; ++i) {
    const Page page = i == 0 ? cover(round) : i + 1 == pages ? closing() : kinds[(i - 1) % std::size(kinds)]();
    outline.push_back({{"page_type", page.page_type}, {"title", page.title}, {"bullets", page.bullets}});
    ir_pages.push_back({{"page_id", "p" + std::to_string(i + 1)}, {"page_type", page.page_type},
                        {"title", page.title}, {"elements", page.elements}});
  }
  return {{"qa_policy", "required"}, {"save_path", save_path}, {"outline", std::move(outline)},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", std::move(ir_pages)}}}};
}

}  // namespace oxv::testing
