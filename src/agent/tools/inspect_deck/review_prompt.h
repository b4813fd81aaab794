// The review prompt: the whole contract the vision model sees for a deck review, built from the review
// goal and the issue taxonomy. The prompt built with an empty goal is the contract's fingerprint: its
// SHA-256 is recorded with the evidence and compared on resume, so every byte here matters.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::tools::inspect_deck {

// The operations a direct edit of the PPTX file supports; quoted by the prompt and every fix hint.
inline constexpr std::string_view DIRECT_EDIT_OPERATIONS =
    "set_object_text / set_title / set_subtitle / set_bullets / set_notes / set_chart_data / "
    "set_visual_crop / add_slide / delete_slide / rebuild_slide";

// The prompt for `goal` (trimmed), with no line feed after its last line.
std::string build_review_prompt(std::string_view goal);

// The first text of a batch message: prompt + "\n" + "这是第 {batch}/{batches} 批；页码仍按整份文稿的
// 1-based 页码返回。" (batch is 1-based).
std::string review_batch_text(std::string_view prompt, std::uint64_t batch, std::uint64_t batches);

// Lower-case hex SHA-256 of build_review_prompt(""): the `review_prompt_sha256` of the evidence.
std::string review_prompt_sha256();

}  // namespace agent::tools::inspect_deck
