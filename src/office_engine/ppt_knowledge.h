// Whether a request is about a presentation at all: the PPT intent test over the user's prompt and,
// optionally, the text describing the session's references. The run engine plans step limits and new-deck
// rules with it; the agent workers decide with it whether a run gets the deck guidance.
#pragma once
#include <string_view>

namespace ppt_knowledge {

// True when the prompt, a line feed and the second text, lower-cased, contain one of the intent phrases
// ("ppt", "幻灯", "slide", "deck", ...) as a plain substring: no word boundaries and no negation.
bool is_ppt_intent(std::string_view primary, std::string_view secondary);

}  // namespace ppt_knowledge
