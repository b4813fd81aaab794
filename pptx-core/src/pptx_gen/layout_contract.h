// What the deck engine accepts as page layouts, said in the words a model reads: the controlled layout
// list that system prompts and the PPT worker offer where the model chooses a layout per page.
#pragma once
#include <string>

namespace pptx_gen::layout_contract {

// Six page-type groups in fixed order, each "<group>=`<slug>|<slug>|...`" with the slugs of every layout
// variant (in variant order) that serves at least one page type of the group, joined by "；".
std::string controlled_layout_prompt_list();

}  // namespace pptx_gen::layout_contract
