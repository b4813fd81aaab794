/*
 * Translates a `deck_patch`, a list of small changes to objects, comments and page order, into the
 * `ops` list the engine runs. The patches are checked alone first, then against the target file
 * and the session's recorded deck, and are then applied one by one to an in-memory document from
 * which the operations are derived. Comment and page-move patches need a session and also yield a
 * prepared transaction, which commit_state_transaction completes once the engine has attested the
 * operations. `params` is rewritten only at the end, so a refusal at any step leaves the request
 * as it came.
 */
#include "agent/tools/office/deck_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "agent/tools/office/deck_commit.h"
#include "agent/tools/office/office_rules.h"
#include "agent/tools/office/ppt_preflight.h"
#include "common/fs.h"
#include "common/record.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"
#include "pptx_gen/deck_document/document.h"
#include "pptx_gen/deck_document/patch.h"

namespace agent::tools::office {

namespace {

using oxv::Json;
namespace dd = pptx_gen::deck_document;
namespace stdfs = std::filesystem;

// Only ASCII passes, so the byte length equals the character count. "slide-3:title_1" is accepted;
// an empty id, a space or a dot is refused.
bool dp_identifier(std::string_view id, std::size_t max_chars) {
  if (id.empty() || id.size() > max_chars) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':';
  });
}

// Covers 0 to 31 and 127 to 159, so line breaks and tabs count as control characters too. The text
// is decoded first because the upper range takes two bytes in UTF-8.
bool dp_has_control(std::string_view text) {
  for (char32_t c : oxv::text::to_chars32(text))
    if (c <= 31 || (c >= 127 && c <= 159)) return true;
  return false;
}

bool dp_bounded_object(const Json& value) {
  return value.is_object() && oxv::json::compact(value).size() <= kMaxDeckPatchBytes;
}

// These kinds are committed together with the session's state: they need a session with a recorded
// deck, and one of them in the list makes the whole list session-bound.
bool dp_session_bound(const dd::DeckPatch& patch) {
  return std::holds_alternative<dd::AddCommentPatch>(patch) || std::holds_alternative<dd::ResolveCommentPatch>(patch) ||
         std::holds_alternative<dd::MoveSlidePatch>(patch);
}

std::string dp_kind(const dd::DeckPatch& patch) {
  // Indexed by the variant's position, so the names must stay in the order of DeckPatch's
  // alternatives. A new alternative needs its name at the same place, or the lookup names the
  // wrong kind or reads past the end.
  static const char* names[] = {"set_object_text", "set_chart_data", "replace_visual", "set_visual_crop",
                                "set_notes",       "add_comment",    "resolve_comment", "move_slide"};
  return names[patch.index()];
}

agent_records::tool::ToolError dp_invalid(std::string message) { return coded_failure("deck_patch_invalid", std::move(message)); }

// The checks of one patch that need no document.
std::optional<agent_records::tool::ToolError> dp_check_patch(const dd::DeckPatch& patch) {
  auto object_id_ok = [](const std::string& id) { return dp_identifier(id, 160); };
  // Runs before any file or state is touched. A patch type without a branch here would pass
  // unchecked, so a new kind needs its own.
  return std::visit(
      [&](const auto& p) -> std::optional<agent_records::tool::ToolError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, dd::SetObjectTextPatch>) {
          if (!object_id_ok(p.object_id)) return dp_invalid("对象 ID 无效");
          // A present but empty bullet list counts as given; only leaving out both fields is
          // refused.
          if (!p.text && !p.bullets) return dp_invalid("set_object_text 至少需要 text 或 bullets");
          // Text and bullets are measured together as one JSON object, so two halves that fit
          // alone can still be too large in sum.
          Json content = Json::object();
          content["text"] = p.text ? Json(*p.text) : Json(nullptr);
          content["bullets"] = p.bullets ? Json(*p.bullets) : Json(nullptr);
          if (oxv::json::compact(content).size() > kMaxDeckPatchBytes)
            return coded_failure("deck_patch_too_large", "set_object_text 内容超出大小限制");
        } else if constexpr (std::is_same_v<P, dd::SetChartDataPatch>) {
          if (!object_id_ok(p.object_id)) return dp_invalid("对象 ID 无效");
          if (!dp_bounded_object(p.chart)) return dp_invalid("chart 必须是受限大小的对象");
        } else if constexpr (std::is_same_v<P, dd::ReplaceVisualPatch>) {
          if (!object_id_ok(p.object_id)) return dp_invalid("对象 ID 无效");
          if (!dp_bounded_object(p.visual)) return dp_invalid("visual 必须是受限大小的对象");
        } else if constexpr (std::is_same_v<P, dd::SetVisualCropPatch>) {
          if (!object_id_ok(p.object_id)) return dp_invalid("对象 ID 无效");
          if (!dp_bounded_object(p.crop)) return dp_invalid("crop 必须是受限大小的对象");
        } else if constexpr (std::is_same_v<P, dd::SetNotesPatch>) {
          if (!object_id_ok(p.object_id)) return dp_invalid("对象 ID 无效");
          // Counted in characters, unlike the byte limits above, so 16384 Chinese characters fit
          // although they take about three times as many bytes.
          if (oxv::text::char_count(p.notes) > 16384)
            return coded_failure("deck_patch_too_large", "讲稿内容超出大小限制");
        } else if constexpr (std::is_same_v<P, dd::AddCommentPatch>) {
          if (!dp_identifier(p.id, 128) || !dp_identifier(p.slide_id, 160)) return dp_invalid("批注 ID 或页面 ID 无效");
          if (p.object_id && !object_id_ok(*p.object_id)) return dp_invalid("对象 ID 无效");
          if (oxv::text::trim(p.text).empty() || oxv::text::char_count(p.text) > 1000 || dp_has_control(p.text))
            return dp_invalid("批注内容不能为空、不能包含控制字符且不得超过 1000 字符");
          // An empty author is allowed; only length and control characters are checked.
          if (oxv::text::char_count(p.author) > 80 || dp_has_control(p.author))
            return dp_invalid("批注作者无效或超出长度限制");
        } else if constexpr (std::is_same_v<P, dd::ResolveCommentPatch>) {
          if (!dp_identifier(p.id, 128)) return dp_invalid("批注 ID 无效");
        } else if constexpr (std::is_same_v<P, dd::MoveSlidePatch>) {
          if (!dp_identifier(p.slide_id, 160)) return dp_invalid("页面 ID 无效");
        }
        return std::nullopt;
      },
      patch);
}

// Becomes an entry of the transaction's `operations`. It holds ids and positions but not the new
// text, chart or comment, which keeps the transaction small.
Json dp_summary(const dd::DeckPatch& patch) {
  Json out = Json::object();
  out["op"] = dp_kind(patch);
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, dd::AddCommentPatch>) {
          out["id"] = p.id;
          out["slide_id"] = p.slide_id;
          out["object_id"] = p.object_id ? Json(*p.object_id) : Json(nullptr);
        } else if constexpr (std::is_same_v<P, dd::ResolveCommentPatch>) {
          out["id"] = p.id;
          out["resolved"] = p.resolved;
        } else if constexpr (std::is_same_v<P, dd::MoveSlidePatch>) {
          out["slide_id"] = p.slide_id;
          out["to_index"] = p.to_index;
        } else {
          out["object_id"] = p.object_id;
        }
      },
      patch);
  return out;
}

// The session-bound checks of the deck file: a writable regular .pptx in a writable folder. The write
// check opens the file without creating, truncating or following a link, never blocks, and closes it at once.
std::optional<agent_records::tool::ToolError> dp_check_file(const stdfs::path& path) {
  auto aborted = [&](std::string_view code, std::string message, bool retryable) {
    return transaction_aborted_error(code, std::move(message), retryable, std::nullopt, path.string());
  };
  // The cheap name test comes first, and the file type is known before anything is opened, so a
  // folder or pipe is refused without an open.
  if (!has_pptx_extension(path)) return aborted("deck_patch_target_invalid", "deck_patch 目标必须是 .pptx 文件", false);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return pptx_target_io_error(std::error_code(errno, std::generic_category()), path, TargetAccess::read);
  if (!S_ISREG(st.st_mode)) return aborted("deck_patch_target_unavailable", "PPTX 目标不是文件：" + path.string(), false);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (reader < 0) return pptx_target_io_error(std::error_code(errno, std::generic_category()), path, TargetAccess::read);
  ::close(reader);
  // The mode bits are tested besides the real opens because a privileged process can open a file
  // whose mode grants nobody access. A file with mode 0444 is thus refused as not writable even
  // where the open would succeed.
  if ((st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0)
    return aborted("deck_patch_read_write_denied", "PPTX 目标不可读：" + path.string(), true);
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return aborted("deck_patch_read_write_denied", "PPTX 目标不可写：" + path.string(), true);
  const stdfs::path folder = path.parent_path();
  struct stat folder_st {};
  if (::stat(folder.c_str(), &folder_st) != 0)
    return pptx_target_io_error(std::error_code(errno, std::generic_category()), folder, TargetAccess::write);
  if ((folder_st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return aborted("deck_patch_read_write_denied", "PPTX 所在目录不可写：" + folder.string(), true);
  // `path` is already canonical, so O_NOFOLLOW fails only if its last part was replaced by a link
  // after it was resolved.
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (writer < 0) return pptx_target_io_error(std::error_code(errno, std::generic_category()), path, TargetAccess::write);
  ::close(writer);
  return std::nullopt;
}

// A blank recorded path or one that no longer resolves matches nothing. `canonical` must already
// be resolved, since only the recorded side is resolved here.
bool dp_same_file(const std::string& recorded, const stdfs::path& canonical) {
  if (oxv::text::trim(recorded).empty()) return false;
  std::error_code ec;
  const auto resolved = stdfs::canonical(stdfs::path(recorded), ec);
  return !ec && resolved == canonical;
}

}  // namespace

// Returns an empty optional when there is no `deck_patch`. Otherwise the result holds the
// transaction, itself empty when no patch is session-bound.
agent_records::tool::ToolResult<std::optional<MaterializedDeckPatch>> materialize_deck_patch(Json& params,
                                                                              const tool::ToolContext& context) {
  if (!params.is_object() || !params.contains("deck_patch")) return std::optional<MaterializedDeckPatch>();
  // This function writes `ops` itself, so a list given by the caller would be overwritten without
  // notice.
  if (params.contains("ops")) return agent_records::tool::tool_error("deck_patch 不能与传统 ops 同时使用，请只提交一组局部修改");
  std::string target;
  if (const auto it = params.find("target"); it != params.end() && it->is_string())
    target = std::string(oxv::text::trim(it->get_ref<const std::string&>()));
  if (target.empty() || target == "active") return agent_records::tool::tool_error("deck_patch 当前只支持文件目标");

  const Json& raw = params["deck_patch"];
  auto entries = oxv::decode<std::vector<Json>>(raw);
  if (!entries) return std::unexpected(dp_invalid("deck_patch 参数无效：" + entries.error()));
  std::vector<dd::DeckPatch> patches;
  for (const auto& entry : *entries) {
    auto patch = dd::read_deck_patch(entry);
    if (!patch) return std::unexpected(dp_invalid("deck_patch 参数无效：" + patch.error()));
    patches.push_back(std::move(*patch));
  }
  if (patches.empty()) return std::unexpected(dp_invalid("deck_patch 至少需要一个局部修改"));
  if (patches.size() > kMaxDeckPatches)
    return std::unexpected(coded_failure("deck_patch_too_many_items",
                                         "deck_patch 最多支持 " + std::to_string(kMaxDeckPatches) + " 个操作"));
  // Limits the list as a whole: patches that each pass the single check can still be too large
  // together.
  if (oxv::json::compact(raw).size() > kMaxDeckPatchBytes)
    return std::unexpected(coded_failure("deck_patch_too_large",
                                         "deck_patch 不得超过 " + std::to_string(kMaxDeckPatchBytes) + " 字节"));
  for (const auto& patch : patches)
    if (auto refused = dp_check_patch(patch)) return std::unexpected(std::move(*refused));

  std::optional<std::string> session;
  // A blank session id counts as no session.
  if (const auto& id = context.identity.session_id)
    if (const auto trimmed = oxv::text::trim(*id); !trimmed.empty()) session = std::string(trimmed);
  const bool session_bound = std::any_of(patches.begin(), patches.end(), dp_session_bound);
  if (session_bound && !session)
    return std::unexpected(transaction_aborted_error(
        "deck_patch_session_required", "AddComment、ResolveComment 和 MoveSlide 必须绑定当前 office session 才能提交",
        false, std::nullopt, target));

  // The target is resolved in the workspace first, so this step and the later target pinning name the
  // same file whatever the process's working folder is.
  auto in_workspace = path_guard::resolve_in_workspace(context.workspace, target);
  if (!in_workspace) {
    if (session_bound)
      return std::unexpected(
          transaction_aborted_error("deck_patch_target_invalid", in_workspace.error().message, false, session, target));
    return std::unexpected(in_workspace.error());
  }
  std::error_code ec;
  // Fails for a missing file, so a patch can only target a deck that exists.
  const stdfs::path canonical = stdfs::canonical(*in_workspace, ec);
  if (ec) return std::unexpected(pptx_target_io_error(ec, *in_workspace, TargetAccess::read));
  const std::string canonical_text = canonical.string();
  if (session_bound)
    if (auto refused = dp_check_file(canonical)) return std::unexpected(std::move(*refused));

  std::optional<office_store::OfficeArtifactState> state;
  // The state is loaded for every patch with a session. Object edits may go on without one, but if
  // a state exists its deck must be the target, or the edit would be based on another deck's
  // outline.
  if (session) {
    auto loaded = deck_state_store()->load(*session);
    if (!loaded) return std::unexpected(artifact_state_read_error(loaded.error(), session, canonical_text));
    state = std::move(*loaded);
    auto aborted = [&](std::string_view code, std::string message) {
      return std::unexpected(transaction_aborted_error(code, std::move(message), false, session, canonical_text));
    };
    if (session_bound && !state)
      return aborted("deck_patch_state_required", "当前 session 没有可校验的 PPT canvas state，不能安全提交批注或页面重排");
    if (state) {
      if (!dp_same_file(state->output_path, canonical))
        return aborted("deck_patch_target_conflict",
                       "deck_patch 目标不是当前 session 的 PPT 产物，请先打开该产物或切换到对应 session");
      if (session_bound) {
        const bool moves = std::any_of(patches.begin(), patches.end(),
                                       [](const dd::DeckPatch& p) { return std::holds_alternative<dd::MoveSlidePatch>(p); });
        // Only page moves need the fully editable canvas; comments are accepted in other modes.
        if (moves && state->canvas_mode != "editable")
          return aborted("deck_patch_read_write_denied", "当前演示画布不是完整可编辑模式，不能提交页面重排");
        // A null hash counts as not given. A given one must match the session's revision, apart
        // from letter case and surrounding spaces.
        if (const auto it = params.find("expected_sha256"); it != params.end() && !it->is_null()) {
          if (!it->is_string()) return std::unexpected(dp_invalid("expected_sha256 必须是 SHA-256 字符串"));
          if (!oxv::text::equal_ignoring_ascii_case(oxv::text::trim(it->get_ref<const std::string&>()),
                                                    state->artifact_revision))
            return aborted("deck_patch_external_conflict",
                           "expected_sha256 与当前 session 的 PPT revision 不一致，请重新读取演示后再提交");
        }
      }
    }
  }

  Json resolved;
  uint64_t revision = 0, selected = 0;
  std::vector<Json> annotations;
  std::optional<std::string> loaded_sha;
  const bool had_resolved_key = params.contains("resolved_params");
  // The deck's content comes from the session state if there is one, else from the caller's params
  // when they hold an outline array, else from the file itself. The last two start at revision 0
  // and page 0 without annotations.
  if (state) {
    resolved = state->resolved_params;
    revision = state->state_revision;
    selected = state->selected_index;
    annotations = state->annotations;
  } else if (const Json* given = oxv::json::pointer(params, "/resolved_params/outline"); given && given->is_array()) {
    resolved = params["resolved_params"];
  } else {
    auto loaded = load_target_preflight_request(Json{{"target", canonical_text}}, context.workspace, context.read_roots);
    if (!loaded) return std::unexpected(loaded.error());
    resolved = std::move(loaded->request);
    if (const auto it = resolved.find("pptx_sha256"); it != resolved.end() && it->is_string())
      loaded_sha = it->get<std::string>();
  }
  auto document = dd::OfficeDeckDocument::from_resolved_params(resolved, revision, selected, std::move(annotations));
  if (!document) return std::unexpected(deck_patch_error_to_tool_error(document.error()));
  // Merged before any patch is applied, so these params describe the deck as it was and the
  // changes travel in `ops`.
  if (auto merged = document->merge_into_resolved_params(resolved); !merged)
    return std::unexpected(deck_patch_error_to_tool_error(merged.error()));

  Json ops = Json::array();
  std::set<std::size_t> rebuilds;
  Json summaries = Json::array();
  // Each patch is validated against the document as the earlier ones left it, so their order
  // counts. The operation is built before the patch is applied, because applying changes the
  // positions and consumes the patch.
  for (auto& patch : patches) {
    if (auto valid = dd::validate_patch(*document, patch); !valid)
      return std::unexpected(deck_patch_error_to_tool_error(valid.error()));
    summaries.push_back(dp_summary(patch));
    std::optional<Json> op;
    auto locate = [&](const std::string& object_id) -> agent_records::tool::ToolResult<std::size_t> {
      auto where = document->object_location(object_id);
      if (!where) return std::unexpected(coded_failure("deck_patch_missing_object", "对象不存在：" + object_id));
      return where->first;
    };
    agent_records::tool::ToolResult<void> built = std::visit(
        [&](const auto& p) -> agent_records::tool::ToolResult<void> {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, dd::AddCommentPatch> || std::is_same_v<P, dd::ResolveCommentPatch>) {
            // Comments change no slide, so they give no engine operation and reach the session
            // only through the transaction's next state.
            return {};
          } else if constexpr (std::is_same_v<P, dd::MoveSlidePatch>) {
            // The index is looked up in the current order: with pages a, b, c, moving c to 0 gives
            // from_index 2, and a later move of a then starts from 1.
            std::optional<std::size_t> from;
            for (std::size_t i = 0; i < document->outline.size() && !from; ++i) {
              const Json& page = document->outline[i];
              if (page.is_object() && page.contains("slide_id") && page["slide_id"] == p.slide_id) from = i;
            }
            if (!from) return std::unexpected(coded_failure("deck_patch_missing_object", "页面不存在：" + p.slide_id));
            Json out = Json::object();
            out["op"] = "move_slide";
            out["from_index"] = *from;
            out["to_index"] = p.to_index;
            op = std::move(out);
            return {};
          } else {
            auto index = locate(p.object_id);
            if (!index) return std::unexpected(index.error());
            if constexpr (std::is_same_v<P, dd::ReplaceVisualPatch>) {
              // Only the page is noted here. The set merges repeats, so two visuals replaced on
              // one page give a single rebuild.
              rebuilds.insert(*index);
              return {};
            } else {
              Json out = Json::object();
              out["op"] = dp_kind(patch);
              out["index"] = *index;
              out["object_id"] = p.object_id;
              if constexpr (std::is_same_v<P, dd::SetObjectTextPatch>) {
                if (p.text) out["text"] = *p.text;
                if (p.bullets) out["bullets"] = *p.bullets;
              } else if constexpr (std::is_same_v<P, dd::SetChartDataPatch>) {
                out["chart"] = p.chart;
              } else if constexpr (std::is_same_v<P, dd::SetVisualCropPatch>) {
                out["crop"] = p.crop;
              } else if constexpr (std::is_same_v<P, dd::SetNotesPatch>) {
                out["text"] = p.notes;
              }
              op = std::move(out);
              return {};
            }
          }
        },
        patch);
    if (!built) return std::unexpected(built.error());
    if (op) ops.push_back(std::move(*op));
    if (auto applied = dd::apply_patch(*document, std::move(patch)); !applied)
      return std::unexpected(deck_patch_error_to_tool_error(applied.error()));
  }
  // Rebuilds follow all other operations and take the page from the fully patched outline, so it
  // also carries changes made by later patches.
  for (std::size_t index : rebuilds) {
    Json out = Json::object();
    out["op"] = "rebuild_slide";
    out["index"] = index;
    out["slide"] = index < document->outline.size() ? document->outline[index] : Json(nullptr);
    ops.push_back(std::move(out));
  }
  Json engine_ops = Json::array();
  // Names every operation in order, rebuilds included; commit_state_transaction demands one
  // attestation for each.
  for (const auto& op : ops) engine_ops.push_back(op["op"]);

  std::optional<Json> transaction;
  if (session_bound && state) {
    // Annotations and current page come from the patched document, while the selected object is
    // carried over unchanged from the session state.
    Json next = Json::object();
    next["annotations"] = Json(document->annotations);
    next["selected_index"] = document->current_slide;
    next["selected_object_id"] = state->selected_object_id ? Json(*state->selected_object_id) : Json(nullptr);
    Json t = Json::object();
    t["schema_version"] = 1;
    t["kind"] = "office_artifact_state";
    t["status"] = "prepared";
    t["commit_policy"] = "after_pptx_success";
    t["session_id"] = *session;
    t["output_path"] = canonical_text;
    // The state and deck revisions the patches were computed from go along, so the transaction
    // records its own starting point.
    t["expected_state_revision"] = state->state_revision;
    t["expected_artifact_revision"] = state->artifact_revision;
    t["operations"] = std::move(summaries);
    t["engine_ops"] = std::move(engine_ops);
    t["next_state"] = std::move(next);
    transaction = std::move(t);
  }
  std::optional<std::string> default_sha;
  // The hash seen while reading the file becomes the default only when the outline came from there
  // and the caller sent no `resolved_params` key at all.
  if (!state && !had_resolved_key) default_sha = loaded_sha;

  params["ops"] = std::move(ops);
  params["resolved_params"] = std::move(resolved);
  // A hash given by the caller stays; the default only fills a gap.
  if (default_sha && !params.contains("expected_sha256")) params["expected_sha256"] = *default_sha;
  if (transaction) {
    // Ties the edit to the recorded revision. A hash from the caller was already found equal to
    // it, so at most the letter case or spacing changes.
    params["expected_sha256"] = state->artifact_revision;
    params["state_transaction"] = *transaction;
  }
  // With the key gone, a second call on the same params returns at its first check instead of
  // building the operations twice.
  params.erase("deck_patch");
  return std::optional<MaterializedDeckPatch>(MaterializedDeckPatch{std::move(transaction)});
}

}  // namespace agent::tools::office
