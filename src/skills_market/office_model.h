// The model and reasoning effort a session may store: the trimmed choice, the default chat model when
// none is given, and the character rules that keep a model id safe to pass on; and the tier a model
// gets in agent runs. The office store's AI options, the session model commands and the run loop call
// these.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace skills_market {

inline constexpr std::string_view kDefaultChatModel = "deepseek-v4-flash";

// OXV_CHAT_MODEL trimmed when set and not blank, else the built-in default.
std::string chat_model();
// Trimmed; blank gives chat_model(). At most 64 characters of ASCII letters, digits, "-", ".", "/", "_"
// and no ".." part between slashes, else "unsupported office model: <id>".
oxv::Result<std::string> normalize_office_model(const std::optional<std::string>& model);
// Trimmed; blank gives "medium"; "low", "medium", "high", "xhigh" are kept, else
// "unsupported reasoning effort: <effort>".
oxv::Result<std::string> normalize_reasoning_effort(const std::optional<std::string>& effort);

// How much of the agent's tool surface and prompt a model is trusted with.
enum class OfficeModelTier { Full, Structured, Minimal };

// The tier the runtime model catalog gives the id ("full", "structured", "minimal"); for an id the
// catalog does not know, Full for "oxvantis" (trimmed) and Minimal for every other id. Never fails.
OfficeModelTier office_model_tier(std::string_view model_id);

}  // namespace skills_market
