// The repair plan "oxvantis.page_repair.v1": from a deck's run state alone, which pages the agent may
// repair, by which path (text replaced in place on a cloned page, a redraw from page IR, or object edits
// only), and what it must never do instead (regenerate the deck). The deck editor, the resume check and
// the deck visual review build it; it reads only the run state.
#pragma once
#include "common/json.h"
#include "common/result.h"

namespace pptx_gen::page_repair {

// The plan, or the first problem of a page record the run state marks for repair ("needs_fix" or
// "failed"); there is no partial plan. While the run state demands a post-edit inspection the plan has
// no pages and its action is "inspect_deck".
oxv::Result<oxv::Json> plan_page_repair(const oxv::Json& run_state);

// The actions a repair may never take instead of editing the pages it was given.
oxv::Json forbidden_repair_actions();

}  // namespace pptx_gen::page_repair
