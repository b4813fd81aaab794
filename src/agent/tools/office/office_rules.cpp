/*
 * Turns the outcomes of an office_job call into coded tool errors and result objects, and checks
 * or normalises the values that pass through it. Errors with a code are built in layers (base
 * details, then the retry flag, then the aborted-transaction record), so the shared keys are
 * spelled in one place. Code that reads model-written JSON tests the type first, since get_ref
 * demands the matching type. Nothing is remembered between calls: the page-count and QA-policy
 * functions write into the request they receive, and the two file-fact functions read the disk.
 */
#include "agent/tools/office/office_rules.h"

#include <algorithm>
#include <cstring>

#include "common/beside.h"
#include "common/crypto.h"
#include "common/text.h"
#include "pptx_gen/deck_document/document.h"

namespace agent::tools::office {

// extension() counts a leading dot as part of the name, so "Deck.PPTX" passes while a file named
// just ".pptx" has an empty extension and fails.
bool has_pptx_extension(const std::filesystem::path& path) {
  return oxv::text::ascii_lower(path.extension().string()) == ".pptx";
}

namespace {

// Base of both kinds of coded error. A refusal stops here and has no "retryable" key, so a reader
// of the details must allow for its absence.
oxv::Json coded_details(std::string_view code) {
  oxv::Json details = oxv::Json::object();
  details["code"] = code;
  details["recoverable"] = true;
  return details;
}

agent_records::tool::ToolError with_details(std::string message, oxv::Json details) {
  agent_records::tool::ToolError error(std::move(message));
  error.details = std::move(details);
  return error;
}

// Keeps the key present with an explicit null when there is no text, instead of dropping it from
// the object.
oxv::Json text_or_null(const std::optional<std::string>& text) { return text ? oxv::Json(*text) : oxv::Json(nullptr); }

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

agent_records::tool::ToolError coded_refusal(std::string_view code, std::string message) {
  return with_details(std::move(message), coded_details(code));
}

agent_records::tool::ToolError coded_failure(std::string_view code, std::string message) {
  oxv::Json details = coded_details(code);
  details["retryable"] = false;
  return with_details(std::move(message), std::move(details));
}

// Starts from coded_failure, which sets "retryable" to false and fills the details dereferenced
// below, then overwrites the flag with the caller's. The code is stored both at the top level and
// inside the transaction record, from one argument, so the two agree.
agent_records::tool::ToolError transaction_aborted_error(std::string_view code, std::string message, bool retryable,
                                          const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& output_path) {
  agent_records::tool::ToolError error = coded_failure(code, std::move(message));
  oxv::Json& details = *error.details;
  details["retryable"] = retryable;
  oxv::Json transaction = oxv::Json::object();
  transaction["schema_version"] = 1;
  transaction["status"] = "aborted";
  transaction["code"] = code;
  transaction["session_id"] = text_or_null(session_id);
  transaction["output_path"] = text_or_null(output_path);
  details["state_transaction"] = std::move(transaction);
  return error;
}

// A denied access is reported as retryable; any other error, such as a missing folder, is not.
// Session and output path are null in the transaction record, so the path appears only in the
// message.
agent_records::tool::ToolError pptx_target_io_error(const std::error_code& error, const std::filesystem::path& path,
                                     TargetAccess access) {
  const bool denied = error == std::errc::permission_denied;
  const std::string_view code = denied ? "deck_patch_read_write_denied" : "deck_patch_target_unavailable";
  std::string message = access == TargetAccess::read ? "无法读取 PPTX 目标 " : "无法写入 PPTX 目标 ";
  message += path.string() + "：" + error.message();
  return transaction_aborted_error(code, std::move(message), denied, std::nullopt, std::nullopt);
}

// Classifies by searching the lower-cased error text, so rewording a store error can change its
// code. Conflicts are tested first: a text that names both a conflict and a denied permission is
// reported as a non-retryable conflict, which asks for a reload, not as a retryable denial.
agent_records::tool::ToolError artifact_state_read_error(std::string_view store_error, const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& target) {
  const std::string lower = oxv::text::ascii_lower(store_error);
  if (contains(lower, "artifact_revision_conflict") || contains(lower, "artifact_state_conflict") ||
      (contains(lower, "external") && contains(lower, "conflict")))
    return transaction_aborted_error("deck_patch_external_conflict",
                                     "当前 PPTX 已被外部修改，请先重新载入最新演示后再提交 deck_patch", false, session_id, target);
  const bool denied = contains(lower, "permission denied") || contains(lower, "access is denied") ||
                      contains(lower, "operation not permitted");
  return transaction_aborted_error(denied ? "deck_patch_read_write_denied" : "deck_patch_state_unavailable",
                                   "无法读取演示的持久化状态：" + std::string(store_error), true, session_id, target);
}

agent_records::tool::ToolError deck_patch_error_to_tool_error(const pptx_gen::deck_document::DeckPatchError& error) {
  using Kind = pptx_gen::deck_document::DeckPatchErrorKind;
  // Starting value for a kind that matches no case below, so the error still carries a code.
  std::string_view code = "deck_document_invalid";
  switch (error.kind) {
    case Kind::InvalidDocument: code = "deck_document_invalid"; break;
    case Kind::InvalidPatch: code = "deck_patch_invalid"; break;
    case Kind::UnsupportedTarget: code = "deck_patch_unsupported_target"; break;
    case Kind::ObjectNotFound: code = "deck_patch_missing_object"; break;
  }
  return coded_failure(code, error.text());
}

// The empty variant is a success holding an empty optional, not an error. Callers therefore have
// two tests to make: whether the lookup was refused, and whether there is a folder.
agent_records::tool::ToolResult<std::optional<std::filesystem::path>> desktop_output_folder(const DesktopLookup& lookup) {
  if (const auto* folder = std::get_if<std::filesystem::path>(&lookup)) return *folder;
  if (const auto* failure = std::get_if<DesktopLookupFailure>(&lookup))
    return std::unexpected(coded_refusal("desktop_output_unavailable", failure->message));
  return std::optional<std::filesystem::path>();
}

std::optional<oxv::Json> stage_cancellation(const agent_records::CancelToken& cancel, std::string_view stage) {
  if (!cancel.is_cancelled()) return std::nullopt;
  oxv::Json result = oxv::Json::object();
  result["ok"] = false;
  result["status"] = "cancelled";
  result["cancelled"] = true;
  result["reason"] = "user_cancelled";
  result["tool"] = "office_job";
  result["stage"] = stage;
  result["message"] = "用户已停止本次运行，工具已在阶段边界终止";
  return result;
}

// An upper bound takes precedence over an exact count for `page_budget`: max 6 with exact 5 gives
// 6. With a lower bound alone, a `page_budget` from the model stays as it was.
void apply_requested_pages(const PageCountRequest& pages, oxv::Json& request) {
  if (!request.is_object()) return;
  if (pages.min) request["min_page_count"] = *pages.min;
  if (pages.max) {
    request["max_page_count"] = *pages.max;
    request["page_budget"] = *pages.max;
  } else if (pages.exact) {
    request["page_budget"] = *pages.exact;
  }
}

// Null counts as absent and gives "required", and " Best_Effort " becomes "best_effort". When
// `params` is not an object the default is returned but nothing is written, and on an error
// `params` is left unchanged.
agent_records::tool::ToolResult<std::string> normalize_qa_policy(oxv::Json& params) {
  std::string policy = "required";
  if (params.is_object()) {
    auto it = params.find("qa_policy");
    if (it != params.end() && !it->is_null()) {
      if (!it->is_string()) return agent_records::tool::tool_error("qa_policy 必须是字符串 required 或 best_effort");
      policy = oxv::text::ascii_lower(oxv::text::trim(it->get_ref<const std::string&>()));
      if (policy != "required" && policy != "best_effort")
        return agent_records::tool::tool_error("qa_policy 只允许 required 或 best_effort；Agent 新建默认 required");
    }
    params["qa_policy"] = policy;
  }
  return policy;
}

std::optional<std::string> bounded_edit_text(const oxv::Json& value, std::size_t max_chars) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(value.get_ref<const std::string&>());
  if (trimmed.empty() || oxv::text::char_count(trimmed) > max_chars) return std::nullopt;
  return std::string(trimmed);
}

// The length test runs first, so trimmed[0] is not read on empty text. "#1E293B" passes with its
// case kept; the short form "#FFF" is refused for its four bytes.
std::optional<std::string> strict_hex_colour(const oxv::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(value.get_ref<const std::string&>());
  if (trimmed.size() != 7 || trimmed[0] != '#') return std::nullopt;
  for (char c : trimmed.substr(1))
    if (oxv::text::hex_digit_value(c) < 0) return std::nullopt;
  return std::string(trimmed);
}

// A member that is present but null is an error here, unlike a null `qa_policy`, which counts as
// absent.
agent_records::tool::ToolResult<std::optional<std::string>> inspect_string_member(const oxv::Json& params, std::string_view member) {
  if (!params.is_object()) return std::optional<std::string>();
  auto it = params.find(member);
  if (it == params.end()) return std::optional<std::string>();
  if (it->is_string()) {
    const std::string_view trimmed = oxv::text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::optional<std::string>(std::string(trimmed));
  }
  return agent_records::tool::tool_error("inspect_ppt " + std::string(member) + " 必须是非空字符串");
}

oxv::Result<DeckFileFacts> deck_file_facts(const std::filesystem::path& path) {
  std::error_code ec;
  // canonical() resolves links and fails on a missing path, so the hash and the returned path
  // describe the resolved file. The error texts keep the path the caller gave.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return oxv::fail("canonicalize artifact " + path.string() + ": " + ec.message());
  if (!std::filesystem::is_regular_file(canonical, ec)) return oxv::fail("artifact is not a file: " + path.string());
  // Checked again on the descriptor: a FIFO swapped in after the check must not hold the run's thread.
  auto digest = oxv::crypto::sha256_regular_file_hex(canonical);
  if (!digest) {
    using oxv::crypto::FileHashFailure;
    const oxv::crypto::FileHashError& error = digest.error();
    if (error.failure == FileHashFailure::open)
      return oxv::fail("open artifact " + path.string() + ": " + std::strerror(error.error));
    if (error.failure == FileHashFailure::read)
      return oxv::fail("read artifact " + path.string() + ": " + std::strerror(error.error));
    return oxv::fail("artifact is not a file: " + path.string());
  }
  return DeckFileFacts{std::move(canonical), std::move(*digest)};
}

// The "artifact_revision_conflict" prefix matters: artifact_state_read_error searches for that
// word, so this text passed to it becomes an external conflict, not a general state error.
oxv::Result<DeckFileFacts> written_deck_facts(const std::filesystem::path& path) {
  auto digest = oxv::fs::sha256_unlinked(path);
  if (digest) return DeckFileFacts{path, std::move(*digest)};
  if (digest.error().link_met())
    return oxv::fail("artifact_revision_conflict: 路径途中遇到符号链接或被替换的目录，无法核对已写入的 PPTX：" + path.string());
  return oxv::fail("open artifact " + path.string() + ": " + digest.error().cause());
}

std::optional<std::string> first_op_outside_canvas(const oxv::Json& ops, const oxv::Json& params,
                                                   std::string_view canvas_mode,
                                                   const std::vector<std::string>& capabilities) {
  // An `ops` that is not an array, or an entry without a string "op", is passed over here. An
  // empty result thus means that no named operation was refused, not that the list is well formed.
  if (!ops.is_array()) return std::nullopt;
  const bool has_transaction = params.is_object() && params.contains("state_transaction");
  const bool editable = canvas_mode == "editable";
  for (const auto& entry : ops) {
    const oxv::Json* op = entry.is_object() && entry.contains("op") ? &entry["op"] : nullptr;
    if (!op || !op->is_string()) continue;
    const std::string& name = op->get_ref<const std::string&>();
    // The mere presence of "state_transaction" admits a slide move, whatever the canvas mode or
    // capability list.
    if (name == "move_slide" && has_transaction) continue;
    // The name looked up is kept apart from the name returned. On an editable canvas "set_title"
    // is looked up as "set_object_text", but a refusal still reports "set_title", the word the
    // model used.
    std::string checked_as = name;
    if (editable) {
      if (name == "restore_template_media" || name == "restore_template_print_settings") continue;
      // The repairs the review prescribes for the pages its run state marks: each refuses a page that is
      // not planned or no longer the page the review judged, and every page outside the plan.
      if (name == "repair_marked_pages" || name == "rebuild_marked_pages") continue;
      if (name == "set_title" || name == "set_subtitle" || name == "set_bullets") checked_as = "set_object_text";
    }
    if (std::find(capabilities.begin(), capabilities.end(), checked_as) == capabilities.end()) return name;
  }
  return std::nullopt;
}

// Order and duplicates are kept. Comment operations are left out and a replaced visual counts as a
// slide rebuild: replace_visual, add_comment, set_notes gives rebuild_slide, set_notes.
std::vector<std::string> expected_engine_operations(const oxv::Json& operations) {
  std::vector<std::string> out;
  if (!operations.is_array()) return out;
  for (const auto& entry : operations) {
    const oxv::Json* op = entry.is_object() && entry.contains("op") ? &entry["op"] : nullptr;
    if (!op || !op->is_string()) continue;
    const std::string& name = op->get_ref<const std::string&>();
    if (name == "add_comment" || name == "resolve_comment") continue;
    out.push_back(name == "replace_visual" ? "rebuild_slide" : name);
  }
  return out;
}

}  // namespace agent::tools::office
