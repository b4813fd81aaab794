// The controlled layout list offered to models: every group, in order, with the variants the engine
// accepts for it (a variant serving several groups is listed in each).
#include "pptx_gen/layout_contract.h"

#include <gtest/gtest.h>

TEST(LayoutContract, ControlledLayoutListNamesEveryGroupInVariantOrder) {
  EXPECT_EQ(pptx_gen::layout_contract::controlled_layout_prompt_list(),
            "cover=`full-bleed-product|hero-right|stage-statement`；"
            "key-message=`metric-focus|product-closeup|value-trio|org-chart|venn`；"
            "content/visual-story=`story-left|story-right|story-full-bleed|org-chart|swimlane|gantt`；"
            "comparison/data-report=`before-after|benchmark|data-conclusion|funnel|matrix-quadrant|venn`；"
            "agenda/process/section=`steps-horizontal|steps-vertical|milestone-timeline|funnel|cycle|pyramid|"
            "swimlane|gantt`；"
            "closing=`cta-full-color|cta-product|cta-action`");
}
