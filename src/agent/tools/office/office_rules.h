// Rules office_job applies at several places of one call: the coded refusals and failures whose details
// tell the model whether to repair and retry (with the variant that reports an aborted deck-state
// transaction), the stage cancellation result, the QA-policy normalisation, the checks of values edited at
// the design checkpoint, the string members of inspect_ppt, a deck file's canonical path and SHA-256, the
// canvas-capability rule of ppt_edit and the engine operations a transaction expects to see attested.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "agent/tool.h"
#include "agent_records/cancel.h"
#include "common/json.h"

namespace pptx_gen::deck_document {
struct DeckPatchError;
}

namespace agent::tools::office {

// Whether the path ends in ".pptx", in any case.
bool has_pptx_extension(const std::filesystem::path& path);

// details {"code","recoverable":true}.
agent_records::tool::ToolError coded_refusal(std::string_view code, std::string message);
// details {"code","recoverable":true,"retryable":false}.
agent_records::tool::ToolError coded_failure(std::string_view code, std::string message);
// A coded failure whose "retryable" is the caller's, followed by "state_transaction" {"schema_version":1,
// "status":"aborted","code","session_id","output_path"} (null when not given).
agent_records::tool::ToolError transaction_aborted_error(std::string_view code, std::string message, bool retryable,
                                          const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& output_path);
enum class TargetAccess { read, write };
agent_records::tool::ToolError pptx_target_io_error(const std::error_code& error, const std::filesystem::path& path,
                                     TargetAccess access);
agent_records::tool::ToolError artifact_state_read_error(std::string_view store_error, const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& target);
agent_records::tool::ToolError deck_patch_error_to_tool_error(const pptx_gen::deck_document::DeckPatchError& error);

// The outcome of looking up the desktop folder the run may write to.
struct DesktopLookupFailure {
  std::string message;
};
using DesktopLookup = std::variant<std::monostate, std::filesystem::path, DesktopLookupFailure>;
// none, the folder, or the refusal "desktop_output_unavailable".
agent_records::tool::ToolResult<std::optional<std::filesystem::path>> desktop_output_folder(const DesktopLookup& lookup);

// {"ok":false,"status":"cancelled","cancelled":true,"reason":"user_cancelled","tool":"office_job","stage",
// "message"} when the run was asked to stop, else none.
std::optional<oxv::Json> stage_cancellation(const agent_records::CancelToken& cancel, std::string_view stage);

// The run's requested page count written into a deck request, over any value the model gave: a lower
// bound as `min_page_count`, an upper bound as `max_page_count` and `page_budget`, an exact count as
// `page_budget`. The clone plan takes its page budget, and the template contract its page limit, from
// them, so a deck asked for as "6 页" or "最多 6 页" may repeat template pages up to that count.
void apply_requested_pages(const PageCountRequest& pages, oxv::Json& request);

// Writes the normalised "required" / "best_effort" back to `qa_policy` and returns it.
agent_records::tool::ToolResult<std::string> normalize_qa_policy(oxv::Json& params);

// The trimmed text when `value` is a text of 1 to `max_chars` characters after trimming.
std::optional<std::string> bounded_edit_text(const oxv::Json& value, std::size_t max_chars);
// The trimmed text when it is exactly "#" and six hexadecimal digits.
std::optional<std::string> strict_hex_colour(const oxv::Json& value);

// none when absent; the trimmed text when non-empty; else "inspect_ppt <member> 必须是非空字符串".
agent_records::tool::ToolResult<std::optional<std::string>> inspect_string_member(const oxv::Json& params, std::string_view member);

struct DeckFileFacts {
  std::filesystem::path path;  // canonical
  std::string sha256;          // 64 lower-case hex digits
};
// Regular files only, read in 64 KiB pieces; the error texts name the step that failed.
oxv::Result<DeckFileFacts> deck_file_facts(const std::filesystem::path& path);
// The facts of a deck the engine reports it wrote at the canonical `path`, read with no link followed
// anywhere on the path: a folder swapped for a link since the write makes it fail, naming that, rather
// than vouch for a file elsewhere. The path is kept as given.
oxv::Result<DeckFileFacts> written_deck_facts(const std::filesystem::path& path);

// The first operation of `ops` the canvas does not allow, by its own name. An "editable" canvas also
// admits the marked-page repairs ("repair_marked_pages", "rebuild_marked_pages"), which its capability
// list does not name: they carry their own run-state checks.
std::optional<std::string> first_op_outside_canvas(const oxv::Json& ops, const oxv::Json& params,
                                                   std::string_view canvas_mode,
                                                   const std::vector<std::string>& capabilities);

// The engine operation names the `operations` of a deck-patch transaction expect to be attested.
std::vector<std::string> expected_engine_operations(const oxv::Json& operations);

}  // namespace agent::tools::office
