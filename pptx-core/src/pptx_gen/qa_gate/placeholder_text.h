// The placeholder-wording test: template prompt phrases and filler words ("待补充", "lorem ipsum", "todo")
// left in slide text. The QA gate, page repair, the renderer's audit and the residual text slots use it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace pptx_gen::qa_gate {

// The placeholder words found in the text, sorted by bytes without repeats; empty when it is clean.
std::vector<std::string> is_placeholder_text(std::string_view text);

}  // namespace pptx_gen::qa_gate
