/*
 * Checks how pages of a source template are chosen and bound to an outline when a deck is cloned.
 * plan_clone_selection ranks the profile's pages and keeps as many as the budget allows, and
 * page_budget_from_params settles that budget. apply_clone_plan works on a whole request in place:
 * it follows the source slides the outline names, or makes a selection when none is named, and
 * returns an error text or nothing. The last test takes the ordering and filter functions one at a
 * time.
 */
#include "pptx_gen/clone_plan/clone_plan.h"

#include <gtest/gtest.h>

namespace {

using namespace pptx_gen::clone_plan;

// Indexes start at 1 and have no gaps, as the planner demands. A braced list is evaluated from
// left to right, so the title already sees the n raised in the first pair.
oxv::Json profile_of(std::initializer_list<const char*> types) {
  oxv::Json slides = oxv::Json::array();
  uint64_t n = 0;
  for (const char* t : types) slides.push_back({{"source_index", ++n}, {"page_type", t}, {"title", "page " + std::to_string(n)}});
  return {{"source_slides", slides}};
}

// Each number is followed by a blank, the last one too, so the expected strings end in a blank.
std::string kept_of(const oxv::Json& plan) {
  std::string out;
  for (const auto& e : plan["outline"]) out += std::to_string(e["source_slide"].get<uint64_t>()) + " ";
  return out;
}

TEST(ClonePlanSelection, BudgetKeepsPagesByClass) {
  // Pages are chosen by class but listed in source order. With a budget of 3, cover, content,
  // section, content keeps the cover, then the section, then the first content page, and lists
  // them as 1 2 3. The first cover and the last closing page are preferred, and a second cover or
  // agenda page comes after the content, so toc, catalog, content with a budget of 2 keeps 1 and
  // 3.
  struct Case {
    std::initializer_list<const char*> types;
    uint64_t budget;
    std::string kept;
  } cases[] = {
      {{"cover", "agenda", "content", "content", "closing"}, 3, "1 2 5 "},
      {{"cover", "content", "content", "cover"}, 2, "1 2 "},
      {{"cover", "closing", "content", "closing"}, 2, "1 4 "},
      {{"cover", "content", "section", "content"}, 3, "1 2 3 "},
      {{"toc", "catalog", "content"}, 2, "1 3 "},
  };
  for (const auto& c : cases) {
    auto plan = plan_clone_selection(profile_of(c.types), c.budget);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(kept_of(*plan), c.kept);
    EXPECT_EQ((*plan)["selection"], "page_budget");
  }
  auto plan = plan_clone_selection(profile_of({"cover", "agenda", "content", "content", "closing"}), 3);
  // Page 3 is the first one dropped here, and a content page gets the reason about the page limit
  // and source order. In the next plan the second dropped page is the spare cover, which gets a
  // reason of its own.
  EXPECT_EQ((*plan)["dropped_source_slides"][0]["reason"], "超出页数上限，正文按源页顺序保留");
  plan = plan_clone_selection(profile_of({"cover", "content", "content", "cover"}), 2);
  EXPECT_EQ((*plan)["dropped_source_slides"][1]["reason"], "超出页数上限，只保留第一份封面");
}

TEST(ClonePlanSelection, ProfilesThatCannotBePlanned) {
  // In these nested braces a list of name and value pairs becomes a JSON object, and a list of
  // such objects an array. The last row has a valid number but starts at 2, so it fails on
  // continuity, not on range.
  struct Case {
    oxv::Json profile;
    uint64_t budget;
    std::string error;
  } cases[] = {
      {profile_of({"cover"}), 0, "page_budget 必须大于 0"},
      {oxv::Json::object(), 1, "template_profile.source_slides 必须是数组"},
      {{{"source_slides", oxv::Json::array()}}, 1, "template_profile 没有源页"},
      {{{"source_slides", {{{"source_index", 0}}}}}, 1, "source_index 必须是从 1 开始的页码"},
      {{{"source_slides", {{{"source_index", 1}}, {{"source_index", 1}}}}}, 1, "source_index 1 重复"},
      {{{"source_slides", {{{"source_index", 2}}}}}, 1, "template_profile.source_slides 必须按连续源页码排列"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_clone_selection(c.profile, c.budget).error(), c.error);
}

TEST(ClonePlanBudget, FallsBackToTheSourcePageCount) {
  // A page_budget that is present but unusable does not hand over to page_count: 0 beside a
  // page_count of 4 gives the 7 source pages, not 4.
  EXPECT_EQ(page_budget_from_params({{"page_budget", 0}, {"page_count", 4}}, 7), 7u);
  EXPECT_EQ(page_budget_from_params({{"page_budget", "3"}}, 7), 7u);
  EXPECT_EQ(page_budget_from_params({{"page_count", 4}}, 7), 4u);
  // The advertised upper page count is the budget when neither of the others is given.
  EXPECT_EQ(page_budget_from_params({{"max_page_count", 6}}, 5), 6u);
  // An exact page count wins over the upper limit when both are given.
  EXPECT_EQ(page_budget_from_params({{"page_count", 4}, {"max_page_count", 6}}, 5), 4u);
  EXPECT_EQ(page_budget_from_params({{"max_page_count", 0}}, 5), 5u);
  // The budget stays at least 1 even for a source without pages, since the planner refuses a
  // budget of 0.
  EXPECT_EQ(page_budget_from_params(oxv::Json::object(), 0), 1u);
}

// The mode is written with a capital, so these tests also depend on apply_clone_plan accepting
// "Clone" in that spelling.
oxv::Json clone_request(oxv::Json profile, oxv::Json outline) {
  return {{"template", {{"mode", "Clone"}}}, {"template_profile", std::move(profile)}, {"outline", std::move(outline)}};
}

// Page 1 is protected and page 3 is locked by the policy although its own entry says unprotected.
// That leaves page 2 as the one source page that may be repeated.
oxv::Json enforced_contract() {
  return {{"enforced", true},
          {"protected_pages", {{{"source_slide", 1}, {"protected", true}}}},
          {"source_pages", {{{"source_slide", 2}, {"protected", false}}, {{"source_slide", 3}, {"protected", false}}}},
          {"policy", {{"locked_source_pages", {3}}}}};
}

TEST(ClonePlanApply, ExplicitPagesAndTheirChecks) {
  const oxv::Json profile = profile_of({"cover", "content", "content", "closing"});
  // A row can put the enforced contract in the request and lay extra members over it; nullptr
  // means no extras. Without a contract source slides must strictly rise, so 1, 2, 2 is refused.
  // With it they may stay level, but only on page 2, and going back from 2 to 1 is still refused.
  // Source slides are declared on all outline pages or on none, and a drop audit must match the
  // pages really left out.
  struct Case {
    oxv::Json outline;
    bool contract;
    oxv::Json extra;
    std::string error;  // "" passes
  } cases[] = {
      {{{{"source_slide", 1}}, {{"source_slide", 2}}, {{"source_slide", 2}}}, false, nullptr,
       "clone_plan_conflict: source_slide 必须严格递增且不得重复（2）"},
      {{{{"source_slide", 1}}, {{"source_slide", 2}}, {{"source_slide", 2}}}, true, nullptr, ""},
      {{{{"source_slide", 1}}, {{"source_slide", 3}}, {{"source_slide", 3}}}, true, nullptr,
       "clone_plan_conflict: 只能复制未保护的正文源页，源页 3 不得重复"},
      {{{{"source_slide", 1}}, {{"source_slide", 1}}}, true, nullptr,
       "clone_plan_conflict: 只能复制未保护的正文源页，源页 1 不得重复"},
      {{{{"source_slide", 2}}, {{"source_slide", 1}}}, true, nullptr,
       "clone_plan_conflict: 模板合同要求 source_slide 非递减（1）"},
      {{{{"source_slide", 1}}, {{"source_slide", 9}}}, false, nullptr, "clone_plan_conflict: source_slide 9 不存在"},
      {{{{"source_slide", 1}}, {{"title", "x"}}}, false, nullptr,
       "clone_plan_conflict: outline 必须全部声明有效的 source_slide"},
      {{{{"source_slide", 1}}, {{"source_slide", 2}}, {{"source_slide", 3}}, {{"source_slide", 4}}}, false,
       {{"page_budget", 3}}, "clone_plan_conflict: 显式保留 4 页，超过页数上限 3"},
      {{{{"source_slide", 1}, {"page_type", "section"}}}, false, nullptr,
       "clone_plan_source_role_conflict: 源页 1 为 cover，不能改标为 section"},
      {{{{"source_slide", 1}}, {{"source_slide", 4}}}, false, {{"dropped_source_slides", {{{"source_slide", 1}}}}},
       "clone_plan_conflict: 源页 1 未被删除，删除审计与实际映射不一致"},
      {{{{"source_slide", 1}}, {{"source_slide", 4}}}, false,
       {{"dropped_source_slides", {{{"source_slide", 2}, {"reason", " "}}}}},
       "clone_plan_conflict: 源页 2 的删除原因不能为空"},
      {{{{"source_slide", 1}}, {{"source_slide", 4}}}, false,
       {{"dropped_source_slides", {{{"source_slide", 2}, {"reason", "a"}}, {{"source_slide", 2}, {"reason", "b"}}}}},
       "clone_plan_conflict: 源页 2 的删除记录重复"},
      {{{{"source_slide", 1}}, {{"source_slide", 4}}}, false, {{"dropped_source_slides", {{{"reason", "a"}}}}},
       "clone_plan_conflict: 删除记录必须声明 source_slide"},
      {{{{"source_slide", 1}}, {{"source_slide", 4}}}, false, {{"dropped_source_slides", 1}},
       "clone_plan_conflict: dropped_source_slides 必须是数组"},
  };
  for (const auto& c : cases) {
    oxv::Json request = clone_request(profile, c.outline);
    if (c.contract) request["template_contract"] = enforced_contract();
    // A null extra is no object and is skipped; otherwise each member is added to the request or
    // replaces the one already there.
    if (c.extra.is_object())
      for (auto& [k, v] : c.extra.items()) request[k] = v;
    // The result is the error, so an empty one means success, and value_or maps it to the empty
    // string of the passing row.
    auto error = apply_clone_plan(request);
    EXPECT_EQ(error.value_or(""), c.error) << c.outline.dump();
  }
}

TEST(ClonePlanApply, WritesThePlanTheOutlineAndTheDropAudit) {
  oxv::Json request = clone_request(profile_of({"cover", "catalog", "content", "content", "closing"}),
                                    {{{"source_slide", 1}},
                                     {{"source_slide", 2}, {"page_type", "toc"}},
                                     {{"source_slide", 3}},
                                     {{"source_slide", 5}}});
  // The audit names page 4, the one source page the outline leaves out. Naming a page that is
  // still used would be refused.
  request["dropped_source_slides"] = {{{"source_slide", 4}, {"reason", "本次不讲实施计划"}}};
  ASSERT_FALSE(apply_clone_plan(request));
  EXPECT_EQ(request["outline"][0]["page_type"], "cover");
  // The source says "catalog" and the outline "toc". Both count as the same role, so there is no
  // conflict, and the outline gets the common name "agenda".
  EXPECT_EQ(request["outline"][1]["page_type"], "agenda");
  EXPECT_EQ(request["outline"][2]["page_type"], "content");
  EXPECT_EQ(request["clone_plan"]["selection"], "explicit_source_slides");
  EXPECT_EQ(kept_of(request["clone_plan"]), "1 2 3 5 ");
  // A reason given by the caller is kept and not replaced by one of the planner's standard texts.
  EXPECT_EQ(request["dropped_source_slides"][0]["reason"], "本次不讲实施计划");

  // Under an enforced contract a declared section page on a cover source keeps its own type.
  oxv::Json enforced = clone_request(profile_of({"cover", "content"}), {{{"source_slide", 1}, {"page_type", "section"}}});
  // The same relabelling without a contract is the clone_plan_source_role_conflict row of the test
  // above; being enforced is what lets it pass.
  enforced["template_contract"] = {{"enforced", true}};
  ASSERT_FALSE(apply_clone_plan(enforced));
  EXPECT_EQ(enforced["outline"][0]["page_type"], "section");

  // Selection mode binds the outline pages in order; an empty outline becomes the kept list.
  oxv::Json selection = clone_request(profile_of({"cover", "content", "closing"}), {{{"title", "a"}}, {{"title", "b"}}});
  selection["page_budget"] = 2;
  ASSERT_FALSE(apply_clone_plan(selection));
  // A budget of 2 keeps the cover and the closing page, slides 1 and 3, so the second outline page
  // is bound to slide 3 and takes over its type.
  EXPECT_EQ(selection["outline"][1]["source_slide"], 3);
  EXPECT_EQ(selection["outline"][1]["page_type"], "closing");
  oxv::Json mismatch = clone_request(profile_of({"cover", "content", "closing"}), {{{"title", "a"}}});
  mismatch["page_budget"] = 2;
  // One outline page cannot be matched to two kept pages, so the request is refused instead of
  // being padded or cut.
  EXPECT_EQ(apply_clone_plan(mismatch).value_or(""), "clone_plan_conflict: outline 有 1 页，计划保留 2 页，且没有 source_slide");
  // No budget is given, so both source pages are kept and become the outline.
  oxv::Json empty = clone_request(profile_of({"cover", "content"}), oxv::Json::array());
  ASSERT_FALSE(apply_clone_plan(empty));
  EXPECT_EQ(empty["outline"].size(), 2u);

  oxv::Json brand = {{"template", {{"mode", "brand"}}}, {"template_profile", profile_of({"cover"})}};
  // A mode other than clone is no error: the call succeeds and writes no plan.
  ASSERT_FALSE(apply_clone_plan(brand));
  EXPECT_FALSE(brand.contains("clone_plan"));
}

TEST(ClonePlanOrder, ComparatorsAndSelectors) {
  const ChosenPages chosen{1, 2, 5};
  const SourcePageRecord cover{"cover", "", 1}, other_cover{"cover", "", 4}, section{"section", "", 3},
      body{"content", "", 2}, closing{"closing", "", 5};
  EXPECT_EQ(page_class_order(cover, chosen), 0);
  // The rank depends on the chosen pages and not on the type alone: the cover on page 1 is chosen
  // and ranks 0, while a cover on page 4 falls to 5, behind the closing page at 2.
  EXPECT_EQ(page_class_order(other_cover, chosen), 5);
  EXPECT_EQ(page_class_order(closing, chosen), 2);
  // The section is on page 3 and the content on page 2, so class counts before page number. The
  // reverse call must be false, as a sort needs a strict order.
  EXPECT_TRUE(cmp_clone_selection_order(section, body, chosen));
  EXPECT_FALSE(cmp_clone_selection_order(body, section, chosen));
  EXPECT_TRUE(cmp_kept_page_order({{"source_slide", 2}}, {{"source_slide", 3}}));
  // An entry without a source slide sorts ahead of slide 1 instead of causing an error.
  EXPECT_TRUE(cmp_kept_page_order({{"title", "no slide"}}, {{"source_slide", 1}}));
  EXPECT_TRUE(is_selected(body, {2}));
  EXPECT_TRUE(is_not_selected(body, {3}));
  EXPECT_TRUE(is_kept_source_slide({{"source_slide", 3}}, {3}));
  // The slide number must be a JSON number; the string "3" does not match page 3.
  EXPECT_FALSE(is_kept_source_slide({{"source_slide", "3"}}, {3}));
}

}  // namespace
