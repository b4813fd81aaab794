/*
 * Pins the text matching and the built-in tables that choose presentation scenes and advice. The
 * first tests go from lowercasing through intent detection, negation-aware keyword hits and
 * keyword weights to the scene profile and its JSON form. The later ones compare the scene, card
 * and blueprint tables with expected values by index, so reordering an entry fails just as editing
 * one does. Size checks with ASSERT come before the indexed loops, which keeps a shortened table
 * from being read past its end.
 */
#include "office_engine/ppt_knowledge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oxv::Json;

// Flattens the optional profile into a string, so a missing scene can sit in the same expected
// column as real ids and print readably when a case fails.
std::string knw_scene_id(std::string_view prompt, std::string_view references = "") {
  auto profile = ppt_knowledge::selected_scene_profile(prompt, references);
  return profile ? profile->id : std::string("<none>");
}

TEST(PptKnowledge, FullCaseMappingLowersAllScripts) {
  // Lowercasing depends on context here: the first capital sigma becomes "σ", while the one that
  // ends the word becomes "ς". A character-by-character table could not give both results.
  EXPECT_EQ(ppt_knowledge::full_lower("PPTX Ä ΣΑΣ 周报"), "pptx ä σας 周报");
  // Full mapping: the capital I with dot above becomes "i" and a combining dot.
  EXPECT_EQ(ppt_knowledge::full_lower("\xC4\xB0"), "i\xCC\x87");
  // This shrinks three bytes to one, while the case above grows from two bytes to three, so the
  // output length can't be assumed to equal the input length.
  EXPECT_EQ(ppt_knowledge::full_lower("\xE2\x84\xAA"), "k");  // Kelvin sign
  // The newline keeps the two inputs apart, and the joined text is already lowercased when it
  // comes back.
  EXPECT_EQ(ppt_knowledge::combined_text("A", "B"), "a\nb");
}

TEST(PptKnowledge, IntentAndSceneTable) {
  struct Case {
    const char* prompt;
    const char* references;
    bool intent;
    const char* scene;
  };
  // A scene needs both a presentation intent and a keyword that survives negation. "写一份周报" names a
  // report but no slides, so it yields no scene, while "整理资料" gets both its intent and its scene
  // from the reference line. Negation works on scene keywords and not on intent: "不要做ppt" still
  // counts as a presentation request.
  const Case cases[] = {
      {"", "", false, "<none>"},
      {"帮我写一份PPTX模板说明", "", true, "<none>"},
      {"请做一份周报演示文稿", "", true, "management-report"},
      {"做一个课程 ppt", "", true, "<none>"},
      {"这不是路演，是经营复盘 ppt", "", true, "management-report"},
      {"路演已取消，改做培训课件 ppt", "", true, "education-training"},
      {"不是周报而是路演 ppt", "", true, "business-plan"},
      {"数据分析和技术分享 ppt", "", true, "analysis-decision"},
      {"brand-creative ppt", "", true, "brand-creative"},
      {"Brand-Creative SLIDES", "", true, "brand-creative"},
      {"写一份周报", "", false, "<none>"},
      {"整理资料", "1. [deck] 周报.pptx", true, "management-report"},
      {"不要做ppt", "", true, "<none>"},
      {"非周报 ppt", "", true, "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ppt_knowledge::is_ppt_intent(c.prompt, c.references), c.intent) << c.prompt;
    EXPECT_EQ(knw_scene_id(c.prompt, c.references), c.scene) << c.prompt;
  }
}

TEST(PptKnowledge, KeywordHitClausesTurnsAndWindows) {
  struct Case {
    const char* text;
    const char* keyword;
    bool hit;
  };
  // Each occurrence is judged by the text just before it and just after it. The window before it
  // is counted in characters, not bytes: "排除" plus 18 characters fills exactly 20 and still
  // negates, whereas 20 characters in between push the phrase out. One surviving occurrence is
  // enough for a hit, and a text without the keyword is a miss.
  const Case cases[] = {
      {"路演", "路演", true},
      {"这不是路演", "路演", false},
      {"这不是一个，路演", "路演", true},          // the delimiter ends the negating clause
      {"不是周报而是路演", "路演", true},          // the turn marker clears the before-part
      {"不是周报而是路演", "周报", false},
      {"以前不是，现在路演", "路演", true},
      {"不是当前路演", "路演", true},              // "当前" is a turn marker too
      {"路演已取消", "路演", false},
      {"路演  已停用", "路演", false},             // leading whitespace of the after-part is skipped
      {"路演 后来已取消", "路演", true},           // the after-part must start with the phrase
      {"不 路演", "路演", false},                  // trailing whitespace of the window is removed
      {"非路演", "路演", false},
      {"排除一二三四五六七八九十一二三四五六七八九十路演", "路演", true},  // the phrase left the 20-character window
      {"排除一二三四五六七八九十一二三四五六七八路演", "路演", false},
      {"旧版路演，新版路演", "路演", true},        // a later occurrence counts
      {"路演是历史版本", "路演", false},
      {"路演 is 历史版本", "路演", true},
      {"没有", "路演", false},
      {"xx历史版本路演", "路演", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ppt_knowledge::keyword_hit(c.text, c.keyword), c.hit) << c.text;
}

TEST(PptKnowledge, KeywordWeights) {
  struct Case {
    const char* keyword;
    unsigned weight;
  };
  // The longer rows fit 12 plus the length capped at 6: "经营复盘" gives 12+4=16 and "pitch deck"
  // gives 12+6=18. A space lifts even a short keyword into that group, so "a b" scores 15 where
  // "kpi" scores 10. Length is in characters, which is why "主机厂" equals "kpi". "汇报" and "卖点" stay
  // at 2 although "周报", just as long, gets 8.
  const Case cases[] = {{"汇报", 2},   {"卖点", 2},         {"周报", 8},       {"kpi", 10},     {"a", 3},
                        {"主机厂", 10}, {"经营复盘", 16},     {"新能源汽车", 17}, {"投资委员会", 17},
                        {"analysis-decision", 18},          {"pitch deck", 18}, {"a b", 15},    {"ab c", 16}};
  for (const Case& c : cases) EXPECT_EQ(ppt_knowledge::keyword_weight(c.keyword), c.weight) << c.keyword;
}

TEST(PptKnowledge, ProfileJsonHasSevenKeysInOrder) {
  auto profile = ppt_knowledge::selected_scene_profile("analysis-decision deck", "");
  // Stops the test here when no scene matched, because the next line dereferences the profile.
  ASSERT_TRUE(profile);
  const Json json = profile->to_json();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // Comparing vectors makes the key order part of the contract. An object that sorted its keys
  // would put "density" first and fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id", "reader_task", "density", "visual_priority",
                                            "preferred_master", "evidence_first"}));
  EXPECT_TRUE(json["schema_version"].is_number());
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["id"], "analysis-decision");
  EXPECT_EQ(json["reader_task"], "比较选项、形成可追溯判断，并据此作出决策。");
  EXPECT_EQ(json["density"], "high");
  EXPECT_EQ(json["visual_priority"], "evidence-led");
  EXPECT_EQ(json["preferred_master"], "technical");
  EXPECT_EQ(json["evidence_first"], true);
}

TEST(PptKnowledge, SceneTableAttributesArePinned) {
  const auto& scenes = ppt_knowledge::scene_definitions();
  ASSERT_EQ(scenes.size(), 7u);
  struct Row {
    const char* id;
    const char* name;
    const char* density;
    const char* visual;
    const char* master;
    bool evidence;
    std::size_t keywords;
  };
  // Rows are matched to scenes by position, so a new scene needs its row at the same index, plus
  // new values for the size check and the loop bound.
  const Row rows[] = {
      {"analysis-decision", "分析与决策", "high", "evidence-led", "technical", true, 14},
      {"business-plan", "商业提案", "medium", "narrative-led", "professional", false, 15},
      {"management-report", "管理汇报", "medium-high", "status-and-action", "restrained", true, 14},
      {"academic-research", "学术研究", "high", "evidence-led", "restrained", true, 13},
      {"education-training", "教育培训与知识普及", "medium", "learning-action", "minimal", false, 13},
      {"tech-engineering", "技术与工程", "medium-high", "structure-and-evidence", "technical", true, 16},
      {"brand-creative", "品牌与创意展示", "rhythmic", "visual-narrative", "editorial", false, 13},
  };
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& s = scenes[i];
    EXPECT_EQ(s.id, rows[i].id);
    EXPECT_EQ(s.name, rows[i].name);
    EXPECT_EQ(s.density, rows[i].density);
    EXPECT_EQ(s.visual_priority, rows[i].visual);
    EXPECT_EQ(s.preferred_master, rows[i].master);
    EXPECT_EQ(s.evidence_first, rows[i].evidence);
    EXPECT_EQ(s.keywords.size(), rows[i].keywords) << s.id;
    // Each scene's own id is its first keyword, which is how a prompt can select a scene by
    // writing its id, as "brand-creative ppt" does above.
    EXPECT_EQ(s.keywords.front(), s.id);
    EXPECT_EQ(s.allowed_patterns.size(), 3u);
    EXPECT_EQ(s.avoid_patterns.size(), 3u);
    EXPECT_EQ(s.quality_checklist.size(), 3u);
  }
  EXPECT_EQ(scenes[2].reader_task, "迅速掌握现状、问题和责任归属，并确认行动与需要拍板的事项。");
  EXPECT_EQ(scenes[5].keywords.back(), "后端架构");
}

TEST(PptKnowledgeBase, CardsAndBlueprintsArePinned) {
  const auto& cards = ppt_knowledge::knowledge_cards();
  ASSERT_EQ(cards.size(), 17u);
  const char* titles[] = {"核心原则", "大陆简中市场适配", "叙事打法：汇报 / 复盘", "叙事打法：方案 / 提案 / 销售",
                          "叙事打法：述职 / 年终总结", "叙事打法：产品 / 品牌 / 发布",
                          "叙事打法：公司介绍 / 招商 / 对外简介", "叙事打法：培训 / 分享 / 课程", "叙事打法：融资 / 路演",
                          "叙事打法：政企汇报 / 国央企风格", "受众规则：老板 / 高层", "数据表达", "配图与视觉叙事",
                          "排版与风格统一", "大陆商务风格预设", "中文字体与版权", "成稿检查清单"};
  // Runs parallel to the titles and rule counts, so adding a card means inserting at the same
  // index in all three arrays. The six true entries are the cards that appear even for an empty
  // prompt.
  const bool always[] = {true, true, false, false, false, false, false, false, false,
                         false, false, false, true, true, true, false, true};
  const std::size_t rule_counts[] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 6, 6, 4, 4, 3, 3};
  for (std::size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(cards[i].title, titles[i]);
    EXPECT_EQ(cards[i].always, always[i]) << titles[i];
    EXPECT_EQ(cards[i].rules.size(), rule_counts[i]) << titles[i];
  }
  // Checks the whole list in order, so inserting a keyword in the middle fails as well as dropping
  // one.
  EXPECT_EQ(cards[2].keywords, (std::vector<std::string_view>{"复盘", "汇报", "经营", "月报", "周报", "季度", "kpi", "okr",
                                                              "指标", "业绩", "经营分析"}));
  EXPECT_EQ(cards[7].keywords[4], "Workshop");
  EXPECT_EQ(cards[1].rules[1], "默认偏向 answer-first：先结论、后展开，中间拆原因、动作、证据、风险，结尾给下一步。");
  EXPECT_EQ(cards[14].rules[0], "`executive-clean` 适合经营汇报、述职、管理层材料；白底深字、蓝色点缀、版面克制。");
  EXPECT_EQ(cards[13].rules[1], "launch-premium / launch-stage / launch-editorial 分别优先用 contrast / stage / editorial。");

  const auto& industry = ppt_knowledge::industry_cards();
  const auto& audience = ppt_knowledge::audience_cards();
  ASSERT_EQ(industry.size(), 5u);
  ASSERT_EQ(audience.size(), 5u);
  EXPECT_EQ(industry[0].label, "行业知识：汽车");
  EXPECT_EQ(industry[0].strong[3].keyword, "汽车制造业");
  EXPECT_EQ(industry[0].strong[3].weight, 24u);
  EXPECT_EQ(industry[4].label, "行业知识：政企");
  EXPECT_EQ(audience[3].strong[3].keyword, "投资委员会");
  // Strong keywords carry a weight of their own: keyword_weight gives 17 for "投资委员会", but this
  // card stores 22 for the same word.
  EXPECT_EQ(audience[3].strong[3].weight, 22u);
  EXPECT_EQ(audience[4].weak[3].keyword, "合作方");
  // Looping over a braced list of two addresses compiles only while both tables have the same
  // type.
  for (const auto* table : {&industry, &audience})
    for (const auto& card : *table) {
      EXPECT_EQ(card.rules.size(), 3u);
      // The evidence order has to stay the first rule of each industry and audience card; moving
      // it down the list fails here.
      EXPECT_TRUE(card.rules[0].starts_with("证据顺序：")) << card.label;
    }

  const auto& blueprints = ppt_knowledge::scene_blueprints();
  ASSERT_EQ(blueprints.size(), 10u);
  EXPECT_EQ(blueprints[0].title, "经营汇报 / 复盘");
  EXPECT_EQ(blueprints[5].title, "产品发布 / 品牌宣讲");
  EXPECT_EQ(blueprints[9].title, "政企汇报 / 国央企风格");
  EXPECT_EQ(ppt_knowledge::default_blueprint().title, "通用任务型演示");
  // Without keywords the default can't win by matching. It is the fallback for input that selects
  // no blueprint.
  EXPECT_TRUE(ppt_knowledge::default_blueprint().keywords.empty());
  EXPECT_EQ(blueprints[5].reminders.size(), 7u);
  for (std::size_t i = 0; i < 10; ++i) {
    if (i != 5) {
      EXPECT_EQ(blueprints[i].reminders.size(), 3u) << blueprints[i].title;
    }
    // Machine rules are optional and held through a pointer, null for each blueprint except the
    // product launch at index 5.
    EXPECT_EQ(blueprints[i].machine_rules != nullptr, i == 5);
    // Page lines carry their own number, counted from 1, so inserting a page means renumbering
    // those after it.
    for (std::size_t p = 0; p < blueprints[i].page_sequence.size(); ++p)
      EXPECT_TRUE(blueprints[i].page_sequence[p].starts_with(std::to_string(p + 1) + ". "));
  }
  // Index 5 is the one entry where this pointer is expected to be set, so moving that blueprint
  // means changing this index and the ones in the loop.
  const auto& rules = *blueprints[5].machine_rules;
  EXPECT_EQ(rules.version, "product-launch-v1");
  EXPECT_EQ(rules.design_system_match.size(), 3u);
  EXPECT_EQ(rules.legal_layouts.size(), 6u);
  EXPECT_EQ(rules.legal_layouts[4].layouts.size(), 8u);
  EXPECT_EQ(rules.density_budget[0].budget, "title<=18汉字；subtitle<=1行；bullets=0；visual_share>=55%");
  EXPECT_EQ(rules.image_roles.size(), 5u);
  EXPECT_EQ(rules.forbidden_combinations.size(), 7u);
  EXPECT_EQ(rules.good_examples.size(), 5u);
  EXPECT_EQ(rules.anti_examples.size(), 5u);
  // Just the sizes of these word lists are pinned; swapping one word for another passes here but
  // may change which advice other tests see.
  EXPECT_EQ(ppt_knowledge::data_signal_words().size(), 26u);
  EXPECT_EQ(ppt_knowledge::launch_words().size(), 7u);
  EXPECT_EQ(ppt_knowledge::technology_words().size(), 9u);
  EXPECT_EQ(ppt_knowledge::business_data_words().size(), 11u);
}

}  // namespace
