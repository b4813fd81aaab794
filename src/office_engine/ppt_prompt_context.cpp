// The office guidance of a run's system prompt: knowledge cards, at most one scene, one industry and one
// audience card, one or two scene blueprints, and advice drawn from the session's reference digest.
#include <algorithm>
#include <string>
#include <vector>

#include "common/text.h"
#include "office_engine/ppt_knowledge.h"

namespace ppt_knowledge {
namespace {

bool guide_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool guide_starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Trimmed and cut to max_chars characters, "…" appended when something was cut.
std::string guide_cut(std::string_view text, std::size_t max_chars) {
  // Trimming comes first so that white space at the ends neither uses up the limit nor counts as
  // something cut.
  const std::string_view trimmed = oxv::text::trim(text);
  const std::string_view head = oxv::text::first_chars(trimmed, max_chars);
  std::string out(head);
  // head is a prefix of trimmed, so a smaller byte size means that characters were dropped. The
  // mark comes on top of the limit: 20 characters cut at 18 give 18 characters and the mark.
  if (head.size() < trimmed.size()) out += "…";
  return out;
}

// What the reference digest reveals, one list per kind of line.
struct GuideDigestLists {
  // kinds holds the bracketed part of a file's header line, such as "word" from "plan.docx
  // [word]", and summaries the rest of a "summary:" line. The other lists hold the bullets found
  // below their headings; key_points takes those of two headings.
  std::vector<std::string> kinds, summaries, outline, slide_topics, sheet_samples, key_points, image_paths;
};

// Rebuilds the text word by word so that each run of white space becomes one space, cuts it and
// appends it unless it is empty or already listed. The duplicate test sees the cut text, so two
// entries that differ only behind the limit are kept once. Order of first appearance is preserved.
void guide_push(std::vector<std::string>& list, std::string_view text, std::size_t max_chars) {
  std::string joined;
  std::string piece;
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (oxv::text::is_white_space(c)) {
      if (!piece.empty()) {
        if (!joined.empty()) joined.push_back(' ');
        joined += piece;
        piece.clear();
      }
    } else {
      oxv::text::append_utf8(piece, c);
    }
  }
  // The last word has no white space behind it, so the loop leaves it in piece.
  if (!piece.empty()) {
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
  }
  std::string item = guide_cut(joined, max_chars);
  if (item.empty() || std::find(list.begin(), list.end(), item) != list.end()) return;
  list.push_back(std::move(item));
}

// Walks the digest once, with section pointing at the list that takes the bullets of the current
// heading, or null when they are to be dropped. Headings are compared case-sensitively on the
// trimmed line, so indentation does not matter. A line that fits no branch is skipped and leaves
// the section open.
GuideDigestLists guide_read_digest(std::string_view digest) {
  GuideDigestLists lists;
  std::vector<std::string>* section = nullptr;
  std::size_t section_max = 96;
  std::size_t from = 0;
  // Reaching from == size is still valid and yields one empty line; the step to end + 1 then
  // passes the size and ends the loop. This covers an empty digest and one that ends in a line
  // feed.
  while (from <= digest.size()) {
    std::size_t end = digest.find('\n', from);
    if (end == std::string_view::npos) end = digest.size();
    const std::string_view line = oxv::text::trim(digest.substr(from, end - from));
    from = end + 1;
    // A blank line does not close the section, and skipping it here keeps line.back() below valid.
    if (line.empty()) continue;
    const std::size_t open = line.find('[');
    const std::size_t close = open == std::string_view::npos ? open : line.find(']', open + 1);
    // A file header needs a dot before the first bracket, as in "plan.docx [word]"; a bracketed
    // remark without one is not a header. It ends the previous file's section.
    if (close != std::string_view::npos && guide_contains(line.substr(0, open), ".")) {
      guide_push(lists.kinds, line.substr(open + 1, close - open - 1), 32);
      section = nullptr;
      continue;
    }
    if (guide_starts_with(line, "summary:")) {
      guide_push(lists.summaries, line.substr(8), 96);
      section = nullptr;
      continue;
    }
    if (line == "document_outline:") {
      section = &lists.outline, section_max = 96;
    } else if (line == "slide_topics:") {
      section = &lists.slide_topics, section_max = 96;
    } else if (line == "sheet_samples:") {
      section = &lists.sheet_samples, section_max = 96;
    } else if (line == "key_points:" || line == "text_samples:") {
      section = &lists.key_points, section_max = 96;
    } else if (line == "image_paths:") {
      // Paths get a larger limit than prose, since a path that has been cut can no longer be
      // opened.
      section = &lists.image_paths, section_max = 220;
    } else if (guide_starts_with(line, "- ")) {
      // Bullets below an unknown heading, or before the first one, have no list and are dropped.
      if (section) guide_push(*section, line.substr(2), section_max);
    } else if (line.back() == ':') {
      // An unknown heading closes the section; otherwise its bullets would land in the list of the
      // heading before it.
      section = nullptr;
    }
  }
  return lists;
}

// Joins the first k entries with a full-width semicolon, each cut to m characters. This bounds
// what an advice line quotes, however large the digest is.
std::string guide_sample_list(const std::vector<std::string>& list, std::size_t k, std::size_t m) {
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < k; ++i) {
    if (i > 0) out += "；";
    out += guide_cut(list[i], m);
  }
  return out;
}

// Only the words are lower-cased here, so the caller has to pass text that already went through
// full_lower.
bool guide_contains_any(std::string_view text, const std::vector<std::string_view>& words) {
  for (std::string_view word : words) {
    if (guide_contains(text, full_lower(word))) return true;
  }
  return false;
}

// Counts characters, not bytes: a two-character Chinese word takes six bytes in UTF-8 and is still
// not strong. A short phrase with a space in it, such as "a b", is.
bool guide_is_strong_keyword(std::string_view keyword) {
  if (oxv::text::char_count(keyword) >= 4) return true;
  for (char32_t c : oxv::text::to_chars32(keyword)) {
    if (oxv::text::is_white_space(c)) return true;
  }
  return false;
}

// Puts the cards marked always first, in table order, then up to six others by falling score. The
// stable sort lets the earlier table row win a tie, which keeps the output the same for the same
// input. The returned pointers refer to the table's own entries.
std::vector<const KnowledgeCard*> guide_select_cards(std::string_view text) {
  std::vector<const KnowledgeCard*> chosen;
  struct Scored {
    unsigned score;
    const KnowledgeCard* card;
  };
  std::vector<Scored> scored;
  for (const KnowledgeCard& card : knowledge_cards()) {
    if (card.always) {
      chosen.push_back(&card);
      continue;
    }
    unsigned score = 0;
    // A keyword adds one point however often it occurs, and a plain substring is enough.
    for (std::string_view keyword : card.keywords) score += guide_contains(text, full_lower(keyword)) ? 1 : 0;
    if (score > 0) scored.push_back({score, &card});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  for (std::size_t i = 0; i < scored.size() && i < 6; ++i) chosen.push_back(scored[i].card);
  return chosen;
}

// Ranks the blueprints by keyword evidence and returns one or two, never an empty list. The text
// must be lower-cased already, while the table's keywords are lower-cased here.
std::vector<const SceneBlueprint*> guide_select_blueprints(std::string_view text) {
  struct Scored {
    unsigned score;
    const SceneBlueprint* blueprint;
  };
  std::vector<Scored> scored;
  for (const SceneBlueprint& blueprint : scene_blueprints()) {
    unsigned hits = 0, weights = 0;
    bool strong = false;
    for (std::string_view keyword : blueprint.keywords) {
      const std::string lowered = full_lower(keyword);
      if (!guide_contains(text, lowered)) continue;
      ++hits;
      weights += keyword_weight(lowered);
      strong = strong || guide_is_strong_keyword(lowered);
    }
    // Sums the weights, adds 3 for each hit after the first and 2 once for a strong keyword. Two
    // non-generic keywords of two characters give 8 + 8 + 3 = 19; a single one of four characters
    // gives 16 + 2 = 18. The hits >= 2 test also keeps hits - 1 from wrapping at zero.
    unsigned score = weights + (hits >= 2 ? 3 * (hits - 1) : 0) + (strong ? 2 : 0);
    if (score > 0) scored.push_back({score, &blueprint});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // Two short generic words reach only 2 + 2 + 3 = 7 and so still lead to the default blueprint.
  if (scored.empty() || scored[0].score < 8) return {&default_blueprint()};
  std::vector<const SceneBlueprint*> chosen = {scored[0].blueprint};
  if (scored.size() > 1) {
    if (second_blueprint_joins(scored[0].score, scored[1].score)) chosen.push_back(scored[1].blueprint);
  }
  return chosen;
}

// Picks the one card with clear evidence, or null when the evidence is thin or two cards are
// close. Strong keywords count only where keyword_hit finds them not negated; weak ones match as
// plain substrings. Keywords are used as stored, so the tables must hold them in lower case.
const DimensionCard* guide_select_dimension(std::string_view text, const std::vector<DimensionCard>& cards) {
  struct Scored {
    unsigned score;
    unsigned strong_hits;
    const DimensionCard* card;
  };
  std::vector<Scored> scored;
  for (const DimensionCard& card : cards) {
    unsigned strong_hits = 0, strong_max = 0, weak_hits = 0, weak_max = 0;
    for (const WeightedKeyword& keyword : card.strong) {
      if (!keyword_hit(text, keyword.keyword)) continue;
      ++strong_hits;
      strong_max = std::max(strong_max, keyword.weight);
    }
    for (const WeightedKeyword& keyword : card.weak) {
      if (!guide_contains(text, keyword.keyword)) continue;
      ++weak_hits;
      weak_max = std::max(weak_max, keyword.weight);
    }
    // The heaviest hit counts in full and further hits add a fixed bonus, 2 for strong and 1 for
    // weak, so many small hits cannot outweigh one telling word. Strong weights 14 and 12 give 14
    // + 2 = 16; weak weights 5 and 4 add 5 + 1 = 6, in total 22.
    const unsigned strong_part = strong_hits > 0 ? strong_max + 2 * (strong_hits - 1) : 0;
    const unsigned weak_part = weak_hits > 0 ? weak_max + (weak_hits - 1) : 0;
    if (strong_part + weak_part > 0) scored.push_back({strong_part + weak_part, strong_hits, &card});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (scored.empty()) return nullptr;
  const Scored& first = scored[0];
  // Weak hits can raise a score but cannot select a card without a strong one.
  if (first.score < 16 || first.strong_hits == 0) return nullptr;
  if (scored.size() > 1) {
    const Scored& second = scored[1];
    // A rival that qualifies by itself and comes close makes the signal ambiguous, so no card is
    // taken. Scores 20 and 17 differ by 3 and 1700 >= 1600, which gives none; with 20 and 15 the
    // ratio fails and the first card wins. The sort guarantees that the subtraction does not wrap.
    if (second.score >= 16 && second.strong_hits > 0 && first.score - second.score <= 5 &&
        100 * second.score >= 80 * first.score)
      return nullptr;
  }
  return first.card;
}

// Sheet samples are a signal by their mere presence. Key points and summaries need a data word, a
// percent sign or one of the Chinese units for ten thousand and a hundred million; outline and
// slide topics are not examined.
bool guide_has_data_signal(const GuideDigestLists& lists) {
  if (!lists.sheet_samples.empty()) return true;
  auto signals = [](const std::string& item) {
    const std::string lowered = full_lower(item);
    if (guide_contains_any(lowered, data_signal_words())) return true;
    return guide_contains(lowered, "%") || guide_contains(lowered, "万") || guide_contains(lowered, "亿");
  };
  return std::any_of(lists.key_points.begin(), lists.key_points.end(), signals) ||
         std::any_of(lists.summaries.begin(), lists.summaries.end(), signals);
}

// Turns the digest lists into advice sentences without bullet marks, which the caller adds. text
// is the lower-cased prompt and digest and serves only the choice of the preset.
std::vector<std::string> guide_advice_lines(std::string_view text, const GuideDigestLists& lists) {
  std::vector<std::string> lines;
  // File kinds and summaries alone give no advice; at least one list with usable content is
  // required.
  if (lists.outline.empty() && lists.slide_topics.empty() && lists.sheet_samples.empty() && lists.key_points.empty() &&
      lists.image_paths.empty())
    return lines;
  if (!lists.slide_topics.empty()) {
    // Existing slide topics take precedence over a document outline, because they already describe
    // pages.
    lines.push_back("已识别到现成页级主题：" + guide_sample_list(lists.slide_topics, 4, 18) +
                    "。优先直接复用这些主题做 `outline` 标题，尽量保留原页序，只把标题改写成更适合汇报的结论句。");
  } else if (!lists.outline.empty()) {
    lines.push_back("已识别到文档章节结构：" + guide_sample_list(lists.outline, 4, 18) +
                    "。优先把它们映射成 `agenda / section / content / process` 的骨架，再补封面、总结页和下一步。");
  }
  if (lists.slide_topics.size() >= 2 || lists.outline.size() >= 3) {
    lines.push_back(
        "这次更像“有资料可改写”的成稿任务：优先复用资料里的术语、口径、章节顺序和已有表达，再做结论化重写，不要脱离原资料重新发散。");
  }
  const bool data_signal = guide_has_data_signal(lists);
  if (data_signal) {
    // Sheet samples are the more direct evidence, so key points are quoted only when there are
    // none.
    const std::string samples = !lists.sheet_samples.empty() ? guide_sample_list(lists.sheet_samples, 3, 18)
                                                             : guide_sample_list(lists.key_points, 2, 18);
    lines.push_back("资料里有明显的数据/指标信号（如：" + samples +
                    "）。至少安排 1 页 `data-report` 或 `comparison`，标题直接写判断，旁边再用 2-4 条说明口径、变化原因和动作。");
  }
  if (!lists.key_points.empty()) {
    lines.push_back("零散事实与证据点（如：" + guide_sample_list(lists.key_points, 3, 18) +
                    "）更适合拆到各页 bullet 或 `notes` 里做支撑，不要整段搬运成大段正文。");
  }
  if (!lists.image_paths.empty()) {
    lines.push_back("资料里已有可直接使用的本地图片约 " + std::to_string(lists.image_paths.size()) +
                    " 张；`cover` / `visual-story` 优先填 `visual.path`，再按页面职责决定 `background` / `right` / `top-right`。");
  }
  // The first match decides, from the specific to the general: a launch deck full of figures still
  // gets product-launch. The last branch needs only a known file kind, and without any match the
  // preset line is left out.
  std::string_view preset;
  if (guide_contains_any(text, launch_words())) {
    preset = "product-launch";
  } else if (guide_contains_any(text, technology_words())) {
    preset = "dark-tech";
  } else if (data_signal || guide_contains_any(text, business_data_words())) {
    preset = "data-report";
  } else if (lists.slide_topics.size() >= 2 || lists.outline.size() >= 3 || !lists.kinds.empty()) {
    preset = "executive-clean";
  }
  if (!preset.empty()) {
    lines.push_back("若用户没有额外指定视觉规范，可优先用 `" + std::string(preset) +
                    "` 收整套观感，再按重点页微调字号、配色和图文比例。");
  }
  if (!lists.kinds.empty() && !lists.summaries.empty()) {
    lines.push_back("参考资料类型以 " + guide_sample_list(lists.kinds, 3, 10) + " 为主，整体重点大致落在：" +
                    guide_sample_list(lists.summaries, 2, 20) + "。做页型取舍时先服务这些重点，再补标准收尾页。");
  }
  return lines;
}

void guide_add_line(std::vector<std::string>& lines, std::string_view prefix, std::string_view value) {
  std::string line(prefix);
  line += value;
  lines.push_back(std::move(line));
}

std::string guide_join_views(const std::vector<std::string_view>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Writes the rules as a nested Markdown list below the blueprint's own bullets. Each group heading
// appears even when its list is empty, so the block keeps the same outline for every blueprint
// that has rules.
void guide_add_machine_rules(std::vector<std::string>& lines, const MachineRules& rules) {
  // The temporary string lives until the end of the call, and guide_add_line copies it, so passing
  // it as a view is valid here.
  guide_add_line(lines, "- 机器可执行设计规则：`machine_rules.version=", std::string(rules.version) + "`");
  lines.emplace_back("  - `design_system_match`:");
  for (const auto& match : rules.design_system_match)
    lines.push_back("    - `" + std::string(match.slug) + "`: " + std::string(match.when));
  lines.emplace_back("  - `legal_layouts`:");
  for (const auto& legal : rules.legal_layouts)
    lines.push_back("    - `" + std::string(legal.page_types) + "`: [" + guide_join_views(legal.layouts, ", ") + "]");
  lines.emplace_back("  - `density_budget`:");
  for (const auto& budget : rules.density_budget)
    lines.push_back("    - `" + std::string(budget.page_types) + "`: " + std::string(budget.budget));
  lines.emplace_back("  - `image_roles`:");
  for (const auto& role : rules.image_roles)
    lines.push_back("    - `" + std::string(role.role) + "`: page_types=[" + guide_join_views(role.page_types, ", ") +
                    "]；" + std::string(role.rule));
  lines.emplace_back("  - `forbidden_combinations`:");
  for (std::string_view text : rules.forbidden_combinations) guide_add_line(lines, "    - ", text);
  lines.emplace_back("  - `good_examples`:");
  for (std::string_view text : rules.good_examples) guide_add_line(lines, "    - ", text);
  lines.emplace_back("  - `anti_examples`:");
  for (std::string_view text : rules.anti_examples) guide_add_line(lines, "    - ", text);
}

}  // namespace

// second <= first is tested before the subtraction, which would wrap for unsigned values. Scores
// 20 and 15 join, as the gap is 5 and 1500 >= 1400; 12 and 8 do not, since 800 < 840 although the
// gap is only 4.
bool second_blueprint_joins(unsigned first, unsigned second) {
  return second >= 8 && second <= first && first - second <= 5 && 100 * second >= 70 * first;
}

// Collects the sections in a fixed order as single lines and joins them at the end. Selection runs
// on the prompt and digest together, so reference material alone can bring in a card or a scene.
std::string office_prompt_context(std::string_view prompt, std::string_view digest) {
  const std::string text = combined_text(prompt, digest);
  // Reads the digest as given, not the lower-cased text, so that quoted samples keep their
  // spelling.
  const GuideDigestLists lists = guide_read_digest(digest);
  std::vector<std::string> lines;
  lines.emplace_back("# 中国大陆简中 PPT 成稿知识");
  lines.emplace_back("- 面向中国大陆办公语境生成高质量 PPT，默认目标是做成可直接拿去汇报的成稿，而不是模板草稿。");

  lines.emplace_back("## 知识卡");
  for (const KnowledgeCard* card : guide_select_cards(text)) {
    guide_add_line(lines, "### ", card->title);
    for (std::string_view rule : card->rules) guide_add_line(lines, "- ", rule);
  }

  // Without a scene of enough points the whole section is left out, heading included.
  if (const SceneDefinition* scene = best_scene(text)) {
    lines.emplace_back("## 设计场景配置");
    lines.emplace_back("- 已按任务强信号选择一个主场景；它补充中文业务蓝图，不覆盖用户指定的模板、品牌规范和事实边界。");
    guide_add_line(lines, "### SceneProfile：", scene->name);
    lines.push_back("- `scene_profile.id=" + std::string(scene->id) + "`");
    guide_add_line(lines, "- `reader_task`: ", scene->reader_task);
    guide_add_line(lines, "- `density_visual_priority`: ", scene->density_visual_priority);
    // Pairs each key with its list so that one loop writes the three in the same form.
    const std::pair<std::string_view, const std::vector<std::string_view>*> lists_of_scene[] = {
        {"allowed_patterns", &scene->allowed_patterns},
        {"avoid_patterns", &scene->avoid_patterns},
        {"quality_checklist", &scene->quality_checklist}};
    for (const auto& [name, sentences] : lists_of_scene) {
      lines.push_back("- `" + std::string(name) + "`:");
      for (std::string_view sentence : *sentences) guide_add_line(lines, "  - ", sentence);
    }
  }

  const DimensionCard* industry = guide_select_dimension(text, industry_cards());
  const DimensionCard* audience = guide_select_dimension(text, audience_cards());
  // The two dimensions are chosen independently, so either may be missing; the heading appears
  // only when at least one card follows it.
  if (industry || audience) {
    lines.emplace_back("## 行业与受众约束");
    lines.emplace_back("- 每个维度最多采用一个高置信度知识卡；未选中时沿用通用规则，不猜测或混合弱信号。");
    for (const DimensionCard* card : {industry, audience}) {
      if (!card) continue;
      guide_add_line(lines, "### ", card->label);
      for (std::string_view rule : card->rules) guide_add_line(lines, "- ", rule);
    }
  }

  // This heading needs no condition, because the selection falls back to the default blueprint.
  lines.emplace_back("## 场景蓝图");
  for (const SceneBlueprint* blueprint : guide_select_blueprints(text)) {
    guide_add_line(lines, "### 场景蓝图：", blueprint->title);
    guide_add_line(lines, "- 推荐风格预设：", blueprint->preset_advice);
    guide_add_line(lines, "- 推荐页数：", blueprint->page_count_advice);
    lines.emplace_back("- 推荐页型序列：");
    for (std::string_view entry : blueprint->page_sequence) guide_add_line(lines, "  - ", entry);
    lines.emplace_back("- 强制提醒：");
    for (std::string_view reminder : blueprint->reminders) guide_add_line(lines, "  - ", reminder);
    if (blueprint->machine_rules) guide_add_machine_rules(lines, *blueprint->machine_rules);
  }

  const std::vector<std::string> advice = guide_advice_lines(text, lists);
  if (!advice.empty()) {
    lines.emplace_back("## 参考资料落页建议");
    for (const std::string& line : advice) guide_add_line(lines, "- ", line);
  }

  // Line feeds go between lines only, so the result does not end in one.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace ppt_knowledge
