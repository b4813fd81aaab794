// The fixed texts at the head of every office chat turn: the office system prompt (the assistant's role,
// its deck rules and the exact shape of the office actions it may answer with) and the rules for a
// session's reference material. The office chat worker joins them with the deck guidance and the
// desktop's selection.
#pragma once
#include <string>
#include <string_view>

namespace main_app {

// The office prompt with every "{controlled_layouts}" replaced by `controlled_layouts`.
std::string office_chat_system_prompt(std::string_view controlled_layouts);

// The reference rules section; its last line is the session's reference context as given.
std::string office_reference_rules(std::string_view reference_context);

}  // namespace main_app
