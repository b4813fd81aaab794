#include "agent/run/ppt_state.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/run/deck_services.h"
#include "agent/run/loop_hooks.h"
#include "agent/run/model_step.h"
#include "agent/run/ppt_json.h"
#include "agent/run/run_intent.h"
#include "common/beside.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/deck_origin.h"
#include "office_store/refused_edits.h"
#include "pptx_gen/document.h"
#include "pptx_gen/page_repair/run_state.h"

namespace agent {
namespace {

using oxv::Json;
using agent_records::message::AgentMessage;

std::string state_result_text(const AgentMessage& message) { return message.content.value_or(std::string()); }



std::string state_action(const Json& args) { return ppt_json::string_at(args, "/action").value_or(std::string()); }

// The summary of an inspect_deck result kept as the last review.
Json state_review_summary(std::string_view result) {
  const Json parsed = ppt_json::parse(result).value_or(Json(nullptr));
  Json analysis = Json::array();
  if (const Json* items = ppt_json::member(parsed, "/analysis"); items && items->is_array()) {
    for (const Json& item : *items) {
      analysis.push_back(Json{{"page", ppt_json::copy(item, "/page")},
                              {"verdict", ppt_json::copy(item, "/verdict")},
                              {"issues", ppt_json::copy(item, "/issues")}});
    }
  }
  return Json{{"status", ppt_json::copy(parsed, "/status")},
              {"pptx_sha256", ppt_json::copy(parsed, "/pptx_sha256")},
              {"inspection_complete", ppt_json::copy(parsed, "/summary/inspection_complete")},
              {"passed", ppt_json::copy(parsed, "/summary/passed")},
              {"warned", ppt_json::copy(parsed, "/summary/warned")},
              {"failed", ppt_json::copy(parsed, "/summary/failed")},
              {"error", ppt_json::copy(parsed, "/error")},
              {"analysis", std::move(analysis)}};
}

// Whether a rejection attempt was answered by the expected refusal code.
bool state_rejection_matched(std::string_view result, std::string_view code) {
  const std::string_view trimmed = oxv::text::trim(result);
  if (auto parsed = ppt_json::parse(trimmed)) {
    const Json* ok = ppt_json::member(*parsed, "/ok");
    if (ok && ok->is_boolean() && !ok->get<bool>() && ppt_json::is_string(*parsed, "/error/code", code)) return true;
  }
  constexpr std::string_view kErrorPrefix = "错误：";
  if (!trimmed.starts_with(kErrorPrefix)) return false;
  const std::string_view rest = trimmed.substr(kErrorPrefix.size());
  return rest == code || (rest.starts_with(code) && rest.substr(code.size()).starts_with(":"));
}

// An edit operation as the run reports it: its op name, its 1-based page and the object it names, each
// null where the operation gave none.
Json state_edit_entry(const Json& op) {
  Json page = nullptr;
  if (const Json* index = ppt_json::member(op, "/index")) {
    if (index->is_number_unsigned() && index->get<uint64_t>() < std::numeric_limits<uint64_t>::max())
      page = index->get<uint64_t>() + 1;
    else if (index->is_number_integer() && index->get<int64_t>() >= 0)
      page = index->get<int64_t>() + 1;
  }
  return Json{{"op", ppt_json::copy(op, "/op")}, {"page", std::move(page)}, {"object_id", ppt_json::copy(op, "/object_id")}};
}

// An applied edit settles a refusal when it is the same op on the same page (or both on no page), or on
// the same named object.
bool state_same_edit(const Json& a, const Json& b) {
  if (a["op"] != b["op"]) return false;
  if (a["page"] == b["page"]) return true;
  return a["object_id"].is_string() && a["object_id"] == b["object_id"];
}

// The codes of the run's own call guard: a call it turned away is not an edit the deck refused.
bool state_guard_refusal(const Json& parsed) {
  return ppt_json::is_string(parsed, "/error", "ppt_resume_restart_forbidden") ||
         ppt_json::is_string(parsed, "/error", "ppt_read_only_diagnostic_forbidden");
}

// What a layer said when it refused an edit: the error's code and message of a JSON result whose "ok" is
// false, or the text after "错误：" of a plain one (at most 400 characters); none when the result is not
// a refusal.
std::optional<std::string> state_refusal_text(std::string_view result) {
  constexpr std::size_t kReasonChars = 400;
  const std::string_view trimmed = oxv::text::trim(result);
  if (auto parsed = ppt_json::parse(trimmed); parsed && parsed->is_object()) {
    const Json* ok = ppt_json::member(*parsed, "/ok");
    if (!ok || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
    const Json error = ppt_json::copy(*parsed, "/error");
    std::optional<std::string> code, message = ppt_json::string_at(*parsed, "/message");
    if (error.is_string()) code = error.get<std::string>();
    if (error.is_object()) {
      code = ppt_json::string_at(error, "/code");
      if (auto inner = ppt_json::string_at(error, "/message")) message = inner;
    }
    std::string text = code.value_or(std::string());
    if (message) text += (text.empty() ? "" : ": ") + *message;
    if (text.empty()) text = error.is_null() ? std::string("ppt_edit_failed") : oxv::json::compact(error);
    return std::string(oxv::text::first_chars(text, kReasonChars));
  }
  constexpr std::string_view kErrorPrefix = "错误：";
  if (!trimmed.starts_with(kErrorPrefix)) return std::nullopt;
  return std::string(oxv::text::first_chars(oxv::text::trim(trimmed.substr(kErrorPrefix.size())), kReasonChars));
}

// The ops of a refused call that the refusal names ("`set_chart_data`", and "`<object_id>`" when it names
// objects); every op when it names none.
std::vector<const Json*> state_named_ops(const Json& ops, std::string_view reason) {
  auto quoted = [&](const Json& op, const char* key) {
    const Json* value = ppt_json::member(op, std::string("/") + key);
    return value && value->is_string() && reason.find("`" + value->get<std::string>() + "`") != std::string_view::npos;
  };
  std::vector<const Json*> named, all;
  for (const Json& op : ops) {
    all.push_back(&op);
    if (quoted(op, "op")) named.push_back(&op);
  }
  if (std::any_of(named.begin(), named.end(), [&](const Json* op) { return quoted(*op, "object_id"); }))
    std::erase_if(named, [&](const Json* op) { return !quoted(*op, "object_id"); });
  return named.empty() ? all : named;
}

// Whether two entries name the same edit: the same op on the same page and object.
bool state_same_entry(const Json& a, const Json& b) {
  return a["op"] == b["op"] && a["page"] == b["page"] && a["object_id"] == b["object_id"];
}

// Adds (or refreshes) an edit in a list of the run's edits.
void state_put_entry(std::vector<Json>& list, const Json& entry) {
  auto same = std::find_if(list.begin(), list.end(), [&](const Json& known) { return state_same_entry(known, entry); });
  if (same != list.end()) *same = entry;
  else list.push_back(entry);
}

// The editor's answer for each op of a batch it refused, by place in the batch ({"position", "status",
// "reason", "object"}); empty when the answer does not give one.
std::map<std::size_t, const Json*> state_op_answers(const Json& parsed) {
  std::map<std::size_t, const Json*> out;
  const Json* ops = ppt_json::member(parsed, "/ops");
  if (!ops || !ops->is_array()) return out;
  for (const Json& entry : *ops) {
    const auto position = oxv::json::as_u64(ppt_json::copy(entry, "/position"));
    if (position && (ppt_json::is_string(entry, "/status", "refused") || ppt_json::is_string(entry, "/status", "not_applied")))
      out[static_cast<std::size_t>(*position)] = &entry;
  }
  return out;
}

// Records the refused ops of a failed edit of `deck`. The entries an earlier process stored for this
// call are taken as they are. Otherwise a natively edited deck's ops are judged by its editor: first
// those it can never apply as asked; then, where its answer gives each op its own verdict, the ops it
// refused, each with its own reason, and the others as not applied only because their batch was one
// transaction (a package it may not change at all refuses the whole batch). Any other refusal (another
// deck's, or a gate before the editor) counts as the result says. A call the run's own guard turned away
// as a repeat of a refusal is that refusal again.
void state_note_refused(PptContinuationState& state, const std::filesystem::path& deck, const Json& args,
                        const AgentMessage& message) {
  const Json* ops = ppt_json::member(args, "/params/ops");
  if (ops == nullptr || !ops->is_array()) return;
  const std::string result = state_result_text(message);
  const Json parsed = ppt_json::parse(result).value_or(Json(nullptr));
  if (state_guard_refusal(parsed)) {
    const auto sha = file_sha256_hex(deck);
    for (const Json& op : *ops) {
      for (auto it = state.refusal_log.rbegin(); sha && it != state.refusal_log.rend(); ++it) {
        if (!ppt_json::is_string(*it, "/target", deck.string()) || !ppt_json::is_string(*it, "/deck_sha256", *sha) ||
            !oxv::json::same_json((*it)["op"], op))
          continue;
        state_put_entry(state.refused_edits, (*it)["refusal"]);
        break;
      }
    }
    return;
  }
  const std::string call_id = message.tool_call_id.value_or(std::string());
  std::vector<Json> log;
  if (!call_id.empty()) {
    for (const Json& stored : state.stored_refusals)
      if (ppt_json::is_string(stored, "/tool_call_id", call_id)) log.push_back(stored);
  }
  const bool stored = !log.empty();
  if (!stored) {
    std::vector<std::pair<const Json*, std::string>> refused;
    std::vector<const Json*> unapplied;
    std::map<const Json*, Json> shown;
    const auto services = deck_services();
    const auto params = services->read_existing(deck);
    const bool params_native = params.has_value();
    if (params) {
      const auto answers = state_op_answers(parsed);
      for (std::size_t position = 0; position < ops->size(); ++position) {
        const Json& op = (*ops)[position];
        auto answer = answers.find(position);
        if (answer != answers.end())
          if (auto object = ppt_json::string_at(*answer->second, "/object")) shown[&op] = *object;
        if (auto reason = services->native_op_refusal(*params, op)) {
          refused.emplace_back(&op, std::move(*reason));
        } else if (answer != answers.end() && ppt_json::is_string(*answer->second, "/status", "refused")) {
          refused.emplace_back(&op, ppt_json::string_at(*answer->second, "/reason").value_or("native_pptx_op_refused"));
        } else if (answer != answers.end()) {
          unapplied.push_back(&op);
        }
      }
      const auto code = ppt_json::string_at(parsed, "/error/code");
      if (refused.empty() && answers.empty() && code && code->starts_with("native_pptx_") && code->ends_with("_refused")) {
        for (const Json& op : *ops) refused.emplace_back(&op, *code);
      }
      // An op refused before the editor looked at the batch leaves the batch's others unapplied.
      if (answers.empty() && !refused.empty() && refused.size() < ops->size()) {
        for (const Json& op : *ops)
          if (std::none_of(refused.begin(), refused.end(), [&](const auto& r) { return r.first == &op; })) unapplied.push_back(&op);
      }
    }
    // The layers before the editor (the office_job gates) refuse as their text says; the native editor's
    // own failures that it did not judge a refusal above are left to the model to fix.
    const auto reason = refused.empty() && unapplied.empty() ? state_refusal_text(result) : std::nullopt;
    if (reason && !(params_native && reason->starts_with("native_pptx_"))) {
      for (const Json* op : state_named_ops(*ops, *reason)) refused.emplace_back(op, *reason);
    }
    const auto sha = file_sha256_hex(deck);
    for (auto& [op, why] : refused) {
      Json entry = state_edit_entry(*op);
      if (auto it = shown.find(op); it != shown.end()) entry["object"] = it->second;
      entry["reason"] = std::move(why);
      log.push_back(Json{{"tool_call_id", call_id},
                         {"target", deck.string()},
                         {"deck_sha256", sha ? Json(*sha) : Json(nullptr)},
                         {"op", *op},
                         {"refusal", std::move(entry)}});
    }
    for (const Json* op : unapplied) {
      Json entry = state_edit_entry(*op);
      if (auto it = shown.find(op); it != shown.end()) entry["object"] = it->second;
      std::erase_if(state.refused_edits, [&](const Json& known) { return state_same_entry(known, entry); });
      state_put_entry(state.unapplied_edits, entry);
    }
  }
  for (const Json& item : log) {
    const Json& entry = item["refusal"];
    std::erase_if(state.unapplied_edits, [&](const Json& known) { return state_same_entry(known, entry); });
    state_put_entry(state.refused_edits, entry);
    state.refusal_log.push_back(item);
    if (!stored) state.unstored_refusals.push_back(item);
  }
}

// A ppt_edit call's params as they decide what the edit does: without the target (compared as a
// canonical path) and the expected revision (the deck version is compared on its own).
Json state_edit_params(const Json& args) {
  Json params = ppt_json::copy(args, "/params");
  if (params.is_object()) {
    params.erase("target");
    params.erase("expected_sha256");
  }
  return params;
}

// Records an edit of `deck` that ran and changed nothing: the editor's unchanged answer with nothing
// skipped (an answer with skipped ops is a refusal and is recorded as one). True when the result is such
// an answer; it is then neither a refusal nor an edit that stands. An answer repeated from the record
// adds nothing.
bool state_note_unchanged(PptContinuationState& state, const std::filesystem::path& deck, const Json& args,
                          std::string_view result) {
  const auto parsed = ppt_json::parse(result);
  if (!parsed || !parsed->is_object() || !ppt_json::is_string(*parsed, "/error/code", "ppt_edit_no_changes")) return false;
  const Json* changed = ppt_json::member(*parsed, "/changed");
  const Json* skipped = ppt_json::member(*parsed, "/skipped");
  const auto sha = ppt_json::string_at(*parsed, "/output_sha256");
  if (!changed || *changed != false || !skipped || !skipped->is_array() || !skipped->empty() || !sha) return false;
  Json entry{{"target", deck.string()}, {"deck_sha256", *sha}, {"run_state_sha256", ppt_json::copy(*parsed, "/run_state_sha256")},
             {"params", state_edit_params(args)}, {"answer", *parsed}};
  entry["answer"].erase("repeated_no_op");
  entry["answer"].erase("stop_hint");
  const bool known = std::any_of(state.unchanged_edits.begin(), state.unchanged_edits.end(), [&](const Json& earlier) {
    return earlier["target"] == entry["target"] && earlier["deck_sha256"] == entry["deck_sha256"] &&
           earlier["run_state_sha256"] == entry["run_state_sha256"] && oxv::json::same_json(earlier["params"], entry["params"]);
  });
  if (!known) state.unchanged_edits.push_back(std::move(entry));
  return true;
}

// Whether an unchanged edit was answered on `deck` as it is now: the deck file and its run-state file (the
// plan a repair follows) both have the digests the answer named, a missing run state matching null.
bool state_unchanged_now(const Json& entry, const std::filesystem::path& deck) {
  if (!ppt_json::is_string(entry, "/target", deck.string())) return false;
  const auto sha = file_sha256_hex(deck);
  if (!sha || !ppt_json::is_string(entry, "/deck_sha256", *sha)) return false;
  const std::filesystem::path run_state = deck_sidecar(deck, "run_state.json");
  std::error_code ec;
  const bool exists = std::filesystem::exists(run_state, ec);
  const auto state_sha = exists ? file_sha256_hex(run_state) : std::nullopt;
  if (exists && !state_sha) return false;
  return ppt_json::copy(entry, "/run_state_sha256") == (state_sha ? Json(*state_sha) : Json(nullptr));
}

// Records the operations of an applied edit; an earlier refusal of the same change is settled by it.
void state_note_standing(PptContinuationState& state, const Json& args) {
  const Json* ops = ppt_json::member(args, "/params/ops");
  if (ops == nullptr || !ops->is_array()) return;
  for (const Json& op : *ops) {
    Json entry = state_edit_entry(op);
    std::erase_if(state.refused_edits, [&](const Json& known) { return state_same_edit(known, entry); });
    std::erase_if(state.unapplied_edits, [&](const Json& known) { return state_same_edit(known, entry); });
    state.standing_edits.push_back(std::move(entry));
  }
}

// Whether a tool call names the deck or one of its sidecars: some text in its arguments holds the file
// name where a name begins (after a separator, not inside a longer name), or an office_job edit or
// read-back aims at the session's active deck.
bool state_names_deck(std::string_view tool, const Json& args, const std::filesystem::path& deck) {
  if (tool == "office_job") {
    const std::string action = ppt_json::string_at(args, "/action").value_or(std::string());
    auto target = ppt_json::string_at(args, "/params/target");
    if (!target) target = ppt_json::string_at(args, "/target");
    if ((action == "ppt_edit" || action == "inspect_ppt") && target &&
        oxv::text::ascii_lower(oxv::text::trim(*target)) == "active")
      return true;
  }
  const std::string names[] = {deck.filename().string(), deck_sidecar(deck, "run_state.json").filename().string(),
                               deck_sidecar(deck, "resolved.json").filename().string()};
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  };
  auto in_text = [&](std::string_view text) {
    for (const std::string& name : names) {
      for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1))
        if (at == 0 || !name_char(text[at - 1])) return true;
    }
    return false;
  };
  std::function<bool(const Json&)> walk = [&](const Json& value) {
    if (value.is_string()) return in_text(value.get_ref<const std::string&>());
    if (value.is_array() || value.is_object()) {
      for (const Json& item : value)
        if (walk(item)) return true;
    }
    return false;
  };
  return walk(args);
}

// Whether an inspect_deck result is a review that ran and did not pass every page.
std::optional<bool> state_review_failed(std::string_view result) {
  const auto parsed = ppt_json::parse(result);
  if (!parsed || !ppt_json::is_string(*parsed, "/status", "inspected")) return std::nullopt;
  const auto failed = oxv::json::as_u64(ppt_json::copy(*parsed, "/summary/failed"));
  return (failed && *failed > 0) || !ppt_json::is_true(*parsed, "/summary/inspection_complete");
}

// Whether the deck needs the full acceptance gate, by the program's own record of the call that made it
// (office_store/deck_origin.h): made under the "required" QA policy or cloned from a template, the two
// ways a deck of a run needs the gate. A review of a best-effort deck the program made, as the program
// saved it, informs the run but does not hold it, as within the session that made it. The resolved
// sidecar beside the deck is no witness: a command can rewrite it. A deck whose record a command could
// have written, or that changed since it was made, is held to the default "required" policy, as an
// opened or edited deck is within its session; a deck the program never made (a user's own file) is
// reviewed for the user and holds nothing.
bool state_deck_requires_acceptance(const std::filesystem::path& deck) {
  return office_store::deck_requires_acceptance(office_store::find_deck_origin(deck),
                                                file_sha256_hex(deck).value_or(std::string()));
}

// Replays the tool exchanges of a history (each result answers the call with its id that an earlier
// assistant message made), then recomputes what only the run itself sets.
void state_replay(PptContinuationState& state, std::span<const AgentMessage> history) {
  std::map<std::string, std::pair<std::string, Json>> calls;
  for (const AgentMessage& message : history) {
    if (message.role == "assistant") {
      for (const auto& call : message.tool_calls) calls[call.id] = {call.function.name, call.parsed_args()};
    } else if (message.role == "tool" && message.tool_call_id) {
      auto it = calls.find(*message.tool_call_id);
      if (it == calls.end()) continue;
      auto [name, args] = std::move(it->second);
      calls.erase(it);
      if (!message.name || *message.name == name) state.observe_tool_exchange(name, args, message);
    }
  }

  if (auto run_state = ppt_json::read_file(state.run_state_path())) {
    const bool known = ppt_json::is_string(*run_state, "/schema", kPptRunStateSchema) || deck_services()->is_native(*run_state);
    state.run_state_open = known && !state.run_state_accepted();
  } else {
    state.run_state_open = false;
  }
  state.restore_done = false;
  state.restore_no_changes = false;
  state.edited = false;
  state.edited_pages.clear();
  state.last_review.reset();
  state.last_readback.reset();
  state.review_unreadable.reset();
  state.external_edit_kept.reset();
  state.failed_review.reset();
  // A refusal the store does not hold was judged just now, not when it was made: the deck version it was
  // refused on is unknown, so it turns no repeat away.
  for (Json& item : state.refusal_log) {
    const bool stored = std::any_of(state.stored_refusals.begin(), state.stored_refusals.end(),
                                    [&](const Json& known) { return known["tool_call_id"] == item["tool_call_id"]; });
    if (!stored) item["deck_sha256"] = nullptr;
  }
  state.unstored_refusals.clear();
  // The history's edits were answered by their own runs.
  state.refused_edits.clear();
  state.standing_edits.clear();
  state.unapplied_edits.clear();
  state.trailing_unchanged.clear();
  state.reply_claims_edit = false;
}

// "第 3 页 set_chart_data（对象 slide-3:body）".
// With the object as the user sees it, when the editor named it: "第 3 页标题「技术路线」（set_object_text）".
std::string state_edit_line(const Json& entry) {
  std::string line = entry["page"].is_number() ? fmt::format("第 {} 页", entry["page"].dump()) : std::string("未指明页面");
  const std::string op = entry["op"].is_string() ? entry["op"].get<std::string>() : std::string("未命名操作");
  if (const Json* object = ppt_json::member(entry, "/object"); object && object->is_string() && !object->get_ref<const std::string&>().empty())
    return line + object->get<std::string>() + "（" + op + "）";
  line += " " + op;
  if (entry["object_id"].is_string()) line += fmt::format("（对象 {}）", entry["object_id"].get<std::string>());
  return line;
}

}  // namespace

std::filesystem::path deck_sidecar(const std::filesystem::path& deck, std::string_view suffix) {
  std::filesystem::path sidecar = deck;
  return sidecar.replace_extension(std::string(suffix));
}

std::optional<std::filesystem::path> office_job_target_path(const Json& args,
                                                            const std::optional<std::filesystem::path>& workspace) {
  std::optional<std::string> text = ppt_json::string_at(args, "/params/target");
  if (!text) text = ppt_json::string_at(args, "/target");
  if (!text && state_action(args) == "inspect_ppt") text = ppt_json::string_at(args, "/params/path");
  if (!text) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(*text);
  if (trimmed.empty() || oxv::text::ascii_lower(trimmed) == "active") return std::nullopt;
  return ppt_json::canonical_text(trimmed, workspace);
}

bool tool_result_ok(std::string_view result) {
  auto parsed = ppt_json::parse(result);
  return parsed && ppt_json::is_true(*parsed, "/ok");
}

std::optional<std::filesystem::path> created_deck_path(std::string_view result) {
  auto parsed = ppt_json::parse(result);
  if (!parsed || !ppt_json::is_true(*parsed, "/ok")) return std::nullopt;
  auto output = ppt_json::string_at(*parsed, "/output_path");
  if (!output) return std::nullopt;
  auto path = ppt_json::canonical_text(*output);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  if (oxv::text::ascii_lower(path->extension().string()) != ".pptx") return std::nullopt;
  return path;
}

bool inspect_ppt_succeeded(std::string_view result, const std::filesystem::path& deck) {
  if (tool_result_ok(result)) return true;
  auto parsed = ppt_json::parse(result);
  if (!parsed) return false;
  const Json* inner = ppt_json::member(*parsed, "/result");
  if (!inner || !inner->is_object() || !ppt_json::is_string(*parsed, "/status", "finished")) return false;
  const auto slides = lenient_u64(ppt_json::member(*inner, "/slide_count"));
  if (!slides || *slides == 0) return false;
  auto path = ppt_json::canonical_at(*inner, "/path");
  return path && *path == deck;
}

std::optional<std::filesystem::path> PptContinuationState::run_state_path() const {
  if (!deck_path) return std::nullopt;
  return deck_sidecar(*deck_path, "run_state.json");
}

std::optional<std::filesystem::path> PptContinuationState::resolved_path() const {
  if (!deck_path) return std::nullopt;
  return deck_sidecar(*deck_path, "resolved.json");
}

std::optional<Json> PptContinuationState::program_sidecar(const std::optional<std::filesystem::path>& path) const {
  if (!path || !session_id) return std::nullopt;
  auto bytes = oxv::fs::read_beside(*path, ppt_json::kSidecarMaxBytes);
  if (!bytes) return std::nullopt;
  if (office_store::sidecar_trust(*session_id, *path, *bytes) != office_store::SidecarTrust::recorded) return std::nullopt;
  return ppt_json::parse(*bytes);
}

std::optional<office_store::SidecarTrust> PptContinuationState::run_state_trust() const {
  const auto path = run_state_path();
  if (!path) return std::nullopt;
  auto bytes = oxv::fs::read_beside(*path, ppt_json::kSidecarMaxBytes);
  if (!bytes) return std::nullopt;
  if (!session_id) return office_store::SidecarTrust::unrecorded;
  return office_store::sidecar_trust(*session_id, *path, *bytes);
}

std::optional<std::string> PptContinuationState::deck_file_sha256() const {
  if (!deck_path) return std::nullopt;
  return file_sha256_hex(*deck_path);
}

bool PptContinuationState::is_deck(const std::optional<std::filesystem::path>& path) const {
  return path && deck_path && *path == *deck_path;
}

PptContinuationState PptContinuationState::from_prompt_and_history(bool new_deck_requested, std::string_view prompt,
                                                                   std::span<const AgentMessage> history,
                                                                   std::optional<std::string> session_id,
                                                                   std::optional<std::filesystem::path> workspace) {
  PptContinuationState state;
  state.session_id = std::move(session_id);
  state.workspace = std::move(workspace);
  state.deck_requested = new_deck_requested;
  if (state.session_id) state.stored_refusals = office_store::stored_refused_edits(*state.session_id);
  const std::string lowered = lowered_form(prompt);
  const std::string compact = compact_form(prompt);
  auto found = [&](std::initializer_list<std::string_view> phrases) { return contains_unnegated(compact, phrases); };
  auto plainly = [&](std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return compact.find(p) != std::string::npos; });
  };

  if (found({"隔离诊断", "拒绝验证", "rejectiondiagnostic"}) && found({"期望", "expected"}) &&
      found({"content_revision_body_page_required"}) && found({"clone_plan_source_role_conflict"}) &&
      plainly({"不是重新制作", "不制作成稿", "不生成成稿"}) && !found({"然后制作", "然后生成", "随后制作", "随后生成"}) &&
      found({"之后汇总结果并停止", "然后停止", "随后停止", "thenstop"})) {
    state.rejection_validation = true;
    return state;
  }
  if (!is_ppt_continuation(prompt)) return state;

  const bool edit_call = found({"调用ppt_edit", "执行ppt_edit", "office_job.ppt_edit", "调用ppt_create", "执行ppt_create",
                                "office_job.ppt_create"});
  state.read_only_diagnosis = is_read_only_diagnosis_request(prompt);
  state.single_edit_turn = found({"此轮不扩展到其他页面修改", "本轮不扩展到其他页面修改"}) &&
                           found({"一次office_job.ppt_edit", "一次ppt_edit"}) && found({"一次inspect_deck"});
  state.content_revision_turn =
      found({"edit_mode=content_revision", "edit_mode=\"content_revision\"", "\"edit_mode\":\"content_revision\""}) &&
      found({"一次office_job.ppt_edit", "一次ppt_edit", "oneppt_edit"}) &&
      found({"一次office_job.inspect_ppt", "一次inspect_ppt", "oneinspect_ppt"}) &&
      found({"一次inspect_deck", "oneinspect_deck"}) &&
      found({"然后停止", "随后停止", "然后立即停止", "随后立即停止", "thenstop"});
  state.readback_review_turn =
      found({"一次office_job.inspect_ppt", "一次inspect_ppt", "一次结构读回", "结构读回一次", "inspect_pptonce",
             "oneinspect_ppt"}) &&
      found({"一次inspect_deck", "一次完整视觉审校", "一次整稿视觉审校", "完整视觉审校一次", "inspect_deckonce",
             "oneinspect_deck"}) &&
      found({"然后停止", "随后停止", "然后立即停止", "随后立即停止", "两步后停止", "两步后立即停止", "之后不再调用",
             "随后不再调用", "thenstop", "stopafter"}) &&
      found({"不再尝试任何编辑", "不编辑", "不修改ppt", "禁止编辑", "禁止ppt_edit", "noedits"}) && !edit_call;
  state.single_review_turn = found({"只调用一次inspect_deck", "仅调用一次inspect_deck", "只运行一次inspect_deck"}) &&
                             found({"不编辑", "不修改ppt", "禁止编辑", "只审校", "禁止ppt_edit"}) && !edit_call;
  state.restore_print_settings = contains_unnegated(lowered, {"仅恢复模板打印设置", "only restore template print settings"});
  state.restore_only = state.restore_print_settings ||
                       contains_unnegated(lowered, {"仅恢复模板素材", "only restore template media"});

  state_replay(state, history);
  return state;
}

PptContinuationState PptContinuationState::from_session_history(std::span<const AgentMessage> history,
                                                                std::optional<std::string> session_id,
                                                                std::optional<std::filesystem::path> workspace) {
  PptContinuationState state;
  state.session_id = std::move(session_id);
  state.workspace = std::move(workspace);
  if (state.session_id) state.stored_refusals = office_store::stored_refused_edits(*state.session_id);
  state_replay(state, history);
  return state;
}

void PptContinuationState::adopt_carried() {
  if (!carried) return;
  const std::shared_ptr<const PptContinuationState> from = std::move(carried);
  carried.reset();
  if (deck_path || !from->deck_path) return;
  deck_path = from->deck_path;
  deck_sha256 = from->deck_sha256;
  deck_attempted = from->deck_attempted;
  attempted_action = from->attempted_action;
  structure_verified = from->structure_verified;
  qa_required = from->qa_required;
  run_state_open = from->run_state_open;
  std::vector<Json> refused = from->refused_edits, standing = from->standing_edits;
  refused.insert(refused.end(), refused_edits.begin(), refused_edits.end());
  standing.insert(standing.end(), standing_edits.begin(), standing_edits.end());
  refused_edits = std::move(refused);
  standing_edits = std::move(standing);
  unchanged_edits.insert(unchanged_edits.begin(), from->unchanged_edits.begin(), from->unchanged_edits.end());
}

void PptContinuationState::observe_final_reply(std::string_view reply) {
  reply_claims_edit = claims_edit_done(reply);
  if (carried && carried->deck_path && claims_deck_done(reply, carried->deck_path->filename().string())) adopt_carried();
}

std::optional<std::string> PptContinuationState::repeated_refusal(const Json& args) const {
  const Json* ops = ppt_json::member(args, "/params/ops");
  const auto target = office_job_target_path(args, workspace);
  if (refusal_log.empty() || !target || ops == nullptr || !ops->is_array()) return std::nullopt;
  const auto sha = file_sha256_hex(*target);
  if (!sha) return std::nullopt;
  for (const Json& op : *ops) {
    for (auto it = refusal_log.rbegin(); it != refusal_log.rend(); ++it) {
      const Json& known = *it;
      if (!ppt_json::is_string(known, "/target", target->string()) || !ppt_json::is_string(known, "/deck_sha256", *sha) ||
          !oxv::json::same_json(known["op"], op))
        continue;
      const Json& refusal = known["refusal"];
      return fmt::format(
          "这项编辑已在同一文件版本（SHA-256 {}）上被拒绝过：{}：{}。不要再重复同一操作；请停止重试，向用户如实报告这项修改"
          "没有完成及原因。",
          *sha, state_edit_line(refusal),
          refusal["reason"].is_string() ? refusal["reason"].get<std::string>() : std::string("未说明原因"));
    }
  }
  return std::nullopt;
}

std::optional<Json> PptContinuationState::repeated_no_op(std::string_view tool, const Json& args) const {
  if (tool != "office_job" || state_action(args) != "ppt_edit") return std::nullopt;
  // The session's earlier edits count before the run takes the carried deck over.
  std::vector<Json> known = carried ? carried->unchanged_edits : std::vector<Json>();
  known.insert(known.end(), unchanged_edits.begin(), unchanged_edits.end());
  if (known.empty()) return std::nullopt;
  const auto target = office_job_target_path(args, workspace);
  if (!target) return std::nullopt;
  const Json params = state_edit_params(args);
  for (auto it = known.rbegin(); it != known.rend(); ++it) {
    if (!oxv::json::same_json((*it)["params"], params) || !state_unchanged_now(*it, *target)) continue;
    const std::string sha = (*it)["deck_sha256"];
    Json answer = (*it)["answer"];
    const auto next = ppt_json::string_at(answer, "/next_step");
    answer["repeated_no_op"] = true;
    answer["stop_hint"] = fmt::format(
        "同一文件版本（SHA-256 {}）上已经执行过完全相同的这次编辑，结果没有改变文件；同样的调用不会得到不同的结果，这次没有再"
        "执行，文件保持不变。不要再重复它{}；没有可行的办法时停止重试，向用户如实报告未解决的页面及原因。",
        sha, next ? fmt::format("，按 next_step（{}）改用下一项办法（见 error.message）", *next)
                   : std::string("，要改动时换用不同的内容或其他办法"));
    return answer;
  }
  return std::nullopt;
}

std::optional<Json> PptContinuationState::unchanged_on_current_deck() const {
  if (!deck_path) return std::nullopt;
  for (auto it = unchanged_edits.rbegin(); it != unchanged_edits.rend(); ++it)
    if (state_unchanged_now(*it, *deck_path)) return *it;
  return std::nullopt;
}

void PptContinuationState::observe_tool_exchange(std::string_view tool, const Json& args, const AgentMessage& message) {
  const std::string result = state_result_text(message);
  const std::string action = state_action(args);
  if (carried && carried->deck_path && !deck_path && state_names_deck(tool, args, *carried->deck_path)) adopt_carried();
  if (tool == "inspect_deck") {
    constexpr std::string_view kErrorPrefix = "错误：";
    const std::string_view text = oxv::text::trim(result);
    if (text.starts_with(kErrorPrefix) && text.substr(kErrorPrefix.size()).starts_with(kReviewUnreadableLead))
      review_unreadable = std::string(text.substr(kErrorPrefix.size()));
  }
  if (tool == "office_job") {
    constexpr std::string_view kErrorPrefix = "错误：";
    const std::string_view text = oxv::text::trim(result);
    if (text.starts_with(kErrorPrefix) && text.substr(kErrorPrefix.size()).starts_with(kExternalEditKeptLead))
      external_edit_kept = std::string(text.substr(kErrorPrefix.size()));
  }
  if (tool == "ppt_preflight") {
    constexpr std::string_view kErrorPrefix = "错误：";
    const std::string_view text = oxv::text::trim(result);
    const Json parsed = ppt_json::parse(result).value_or(Json(nullptr));
    if (text.starts_with(kErrorPrefix)) {
      preflight_refusal = std::string(oxv::text::first_chars(text.substr(kErrorPrefix.size()), 200));
    } else if (ppt_json::member(parsed, "/ok") && !ppt_json::is_true(parsed, "/ok")) {
      const auto code = ppt_json::string_at(parsed, "/errors/0/code");
      preflight_refusal = code.value_or(ppt_json::string_at(parsed, "/status").value_or("needs_fix"));
    } else {
      preflight_refusal.reset();
    }
    return;
  }
  if (rejection_validation) {
    if (tool != "office_job") return;
    std::optional<bool>* receipt = nullptr;
    std::string_view code;
    if (action == "ppt_edit") {
      receipt = &edit_rejection_receipt;
      code = "content_revision_body_page_required";
    } else if (action == "ppt_create") {
      receipt = &create_rejection_receipt;
      code = "clone_plan_source_role_conflict";
    } else {
      return;
    }
    // The first attempt of each kind decides; any later one spoils the receipt.
    *receipt = !receipt->has_value() && state_rejection_matched(result, code);
    return;
  }

  if (tool == "inspect_deck") {
    const auto reviewed = ppt_json::canonical_at(args, "/path", workspace);
    if (deck_path && is_deck(reviewed)) {
      last_review = state_review_summary(result);
      return;
    }
    // A review of a file the record does not follow holds the run when it fails and the deck needs the
    // full acceptance gate, until the same file passes a later review.
    const auto failed = state_review_failed(result);
    if (!reviewed || !failed) return;
    if (*failed) {
      if (!state_deck_requires_acceptance(*reviewed)) return;
      const Json parsed = ppt_json::parse(result).value_or(Json(nullptr));
      failed_review = Json{{"path", reviewed->string()},
                           {"pptx_sha256", ppt_json::copy(parsed, "/pptx_sha256")},
                           {"failed", ppt_json::copy(parsed, "/summary/failed")}};
    } else if (failed_review && ppt_json::is_string(*failed_review, "/path", reviewed->string())) {
      failed_review.reset();
    }
    return;
  }
  if (tool != "office_job") return;

  if (action == "ppt_create" || action == "ppt_open_existing") {
    deck_attempted = true;
    attempted_action = action;
    auto created = created_deck_path(result);
    if (!created) return;
    const Json parsed = ppt_json::parse(result).value_or(Json(nullptr));
    qa_required = action == "ppt_open_existing" || ppt_json::is_string(args, "/params/qa_policy", "required") ||
                  ppt_json::is_string(args, "/params/template/mode", "clone") ||
                  ppt_json::is_string(parsed, "/qa_gate/policy", "required");
    deck_sha256 = file_sha256_hex(*created);
    deck_path = std::move(*created);
    structure_verified = false;
    if (action == "ppt_open_existing") run_state_open = true;
    return;
  }
  if (action == "inspect_ppt") {
    if (!deck_path) return;
    const auto target = office_job_target_path(args, workspace);
    const bool on_deck = is_deck(target);
    const bool succeeded = inspect_ppt_succeeded(result, *deck_path);
    if (in_bounded_review_turn() && on_deck) {
      const Json parsed = ppt_json::parse(result).value_or(Json(nullptr));
      last_readback = Json{{"ok", succeeded},
                           {"pptx_sha256", ppt_json::copy(parsed, "/input_sha256")},
                           {"error", ppt_json::copy(parsed, "/error")}};
    }
    if (succeeded && on_deck) structure_verified = true;
    return;
  }
  if (action == "ppt_edit") {
    // Refused and applied edits are kept for the run's deck, or for any deck while the run follows none
    // (a user's own deck opened in the session and edited on request).
    const auto target = office_job_target_path(args, workspace);
    if (!target || (deck_path && !is_deck(target))) return;
    const bool ok = tool_result_ok(result);
    if (!ok && state_note_unchanged(*this, *target, args, result)) {
      const Json parsed = ppt_json::parse(result).value_or(Json(nullptr));
      trailing_unchanged.push_back(Json{{"ops", ppt_json::copy(args, "/params/ops")},
                                        {"output_path", ppt_json::copy(parsed, "/output_path")},
                                        {"output_sha256", ppt_json::copy(parsed, "/output_sha256")}});
      return;
    }
    trailing_unchanged.clear();
    if (!ok) state_note_refused(*this, *target, args, message);
    if (!deck_path && ok) state_note_standing(*this, args);
    if (!deck_path || !ok) return;
    if (auto created = created_deck_path(result); created && *created != *deck_path) {
      // A new file replaces the deck only when its native binding names the deck it was edited from.
      auto existing = deck_services()->read_existing(*created);
      if (!existing) return;
      auto previous = ppt_json::canonical_at(*existing, "/native_pptx_binding/previous_path");
      auto previous_sha = ppt_json::string_at(*existing, "/native_pptx_binding/previous_sha256");
      if (!previous || *previous != *deck_path || !previous_sha || *previous_sha != deck_file_sha256()) return;
      deck_path = std::move(*created);
    }
    structure_verified = false;
    deck_sha256 = deck_file_sha256();
    edited = true;
    const bool has_run_state = current_run_state().has_value();
    edited_pages.clear();
    const Json* ops = ppt_json::member(args, "/params/ops");
    if (has_run_state && ops && ops->is_array()) {
      for (const Json& op : *ops) {
        const Json* index = ppt_json::member(op, "/index");
        if (!index || (!index->is_number_unsigned() && !(index->is_number_integer() && index->get<int64_t>() >= 0))) {
          edited_pages.clear();
          break;
        }
        const uint64_t value = index->is_number_unsigned() ? index->get<uint64_t>() : uint64_t(index->get<int64_t>());
        if (value == std::numeric_limits<uint64_t>::max()) {
          edited_pages.clear();
          break;
        }
        edited_pages.push_back(value + 1);
      }
    }
    state_note_standing(*this, args);
    last_readback.reset();
    last_review.reset();
    if (has_run_state) qa_required = true;
    const std::string_view restore_op = restore_print_settings ? "restore_template_print_settings" : "restore_template_media";
    if (restore_only && ppt_json::is_string(args, "/params/ops/0/op", restore_op)) {
      restore_done = true;
      restore_no_changes = ppt_json::is_true(ppt_json::parse(result).value_or(Json(nullptr)), "/no_changes");
    }
  }
}

std::optional<std::string> PptContinuationState::refused_edits_report() const {
  if (refused_edits.empty() && unapplied_edits.empty()) return std::nullopt;
  std::string text = "用户要求的修改没有全部完成：";
  if (!refused_edits.empty()) {
    text += "以下编辑被拒绝，文件在这些方面仍与请求前相同，不能报告任务完成。\n被拒绝的编辑：";
    for (const Json& entry : refused_edits) {
      text += "\n- " + state_edit_line(entry) + "：";
      text += entry["reason"].is_string() ? entry["reason"].get<std::string>() : std::string("未说明原因");
    }
  } else {
    text += "以下编辑没有生效，文件在这些方面仍与请求前相同，不能报告任务完成。";
  }
  if (!unapplied_edits.empty()) {
    text += "\n没有应用的编辑（它们本身没有被拒绝，只因与被拒绝的编辑同在一批、整批编辑是一个事务而没有应用；去掉被拒绝的编辑后可以原样再次发送）：";
    for (const Json& entry : unapplied_edits) text += "\n- " + state_edit_line(entry);
  }
  text += "\n已生效的编辑：";
  if (standing_edits.empty()) text += "无，文件没有按请求改动。";
  for (const Json& entry : standing_edits) text += "\n- " + state_edit_line(entry);
  return text;
}

std::optional<std::string> PptContinuationState::unchanged_edits_report() const {
  if (trailing_unchanged.empty() || !reply_claims_edit) return std::nullopt;
  std::string text = fmt::format(
      "本轮最后 {} 次编辑都没有改变文件（ppt_edit_no_changes：没有任何编辑成功执行，文件保持不变），回复所说的修复或修改并没有"
      "发生，不能报告任务完成。\n没有改变文件的编辑：",
      trailing_unchanged.size());
  std::vector<std::string> lines;
  for (const Json& edit : trailing_unchanged) {
    const Json* ops = ppt_json::member(edit, "/ops");
    if (!ops || !ops->is_array() || ops->empty()) {
      lines.push_back("未指明的编辑");
      continue;
    }
    for (const Json& op : *ops) {
      std::string line = state_edit_line(state_edit_entry(op));
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
    }
  }
  for (const std::string& line : lines) text += "\n- " + line;
  const Json& last = trailing_unchanged.back();
  if (auto path = ppt_json::string_at(last, "/output_path")) text += "\n文件：" + *path;
  if (auto sha = ppt_json::string_at(last, "/output_sha256")) text += "\n当前 SHA-256：" + *sha;
  return text;
}

std::optional<Json> PptContinuationState::current_run_state() const {
  auto run_state = program_sidecar(run_state_path());
  if (!run_state) return std::nullopt;
  const auto sha = deck_file_sha256();
  if (!sha) return std::nullopt;
  const auto services = deck_services();
  const bool native = services->is_native(*run_state);
  if (!native && !ppt_json::is_string(*run_state, "/schema", kPptRunStateSchema)) return std::nullopt;
  if (!ppt_json::is_string(*run_state, "/artifacts/pptx_sha256", *sha)) return std::nullopt;
  if (native) {
    auto existing = services->read_existing(*deck_path);
    if (!existing) return std::nullopt;
    if (!oxv::json::same_json(ppt_json::copy(*existing, "/native_pptx_binding"),
                              ppt_json::copy(*run_state, "/native_pptx_binding"))) {
      return std::nullopt;
    }
  } else if (!read_only_diagnosis) {
    if (auto resolved = program_sidecar(resolved_path()); resolved && ppt_json::is_string(*resolved, "/pptx_sha256", *sha)) {
      auto bytes = oxv::fs::read_beside(*deck_path);
      if (!bytes) return std::nullopt;
      auto document = pptx_gen::PptxDocument::from_bytes(*bytes);
      if (!document) return std::nullopt;
      services->refresh_run_state(*run_state, *document, *resolved);
    }
  }
  // The judgement holds only for a file that did not change while it was read.
  if (deck_file_sha256() != sha) return std::nullopt;
  return run_state;
}

bool PptContinuationState::run_state_accepted() const {
  const auto sha = deck_file_sha256();
  if (!sha || deck_sha256 != sha) return false;
  auto run_state = program_sidecar(run_state_path());
  if (!run_state || !ppt_json::is_true(*run_state, "/qa_accepted") ||
      !ppt_json::is_string(*run_state, "/artifacts/pptx_sha256", *sha))
    return false;
  if (ppt_json::is_string(*run_state, "/schema", kPptRunStateSchema)) return true;
  // A natively edited deck's run state counts while it belongs to the deck version as it is now.
  const auto services = deck_services();
  if (!services->is_native(*run_state)) return false;
  auto existing = services->read_existing(*deck_path);
  return existing && ppt_json::is_string(*existing, "/pptx_sha256", *sha) &&
         oxv::json::same_json(ppt_json::copy(*existing, "/native_pptx_binding"),
                              ppt_json::copy(*run_state, "/native_pptx_binding"));
}

bool PptContinuationState::readback_current() const {
  if (!last_readback || !ppt_json::is_true(*last_readback, "/ok")) return false;
  const auto sha = deck_file_sha256();
  return sha && ppt_json::is_string(*last_readback, "/pptx_sha256", *sha);
}

bool PptContinuationState::in_single_edit_turn() const {
  if (content_revision_turn) return true;
  if (!single_edit_turn) return false;
  auto run_state = current_run_state();
  return run_state && deck_services()->is_native(*run_state);
}

bool PptContinuationState::in_bounded_review_turn() const {
  return readback_review_turn || (edited && in_single_edit_turn());
}

bool PptContinuationState::single_edit_turn_complete() const {
  if (!single_edit_turn || !edited || !structure_verified || edited_pages.empty() || !readback_current()) return false;
  auto run_state = current_run_state();
  if (!run_state || !last_review) return false;
  const Json& review = *last_review;
  if (!ppt_json::is_string(review, "/status", "inspected") || !ppt_json::is_true(review, "/inspection_complete")) return false;
  const Json* review_sha = ppt_json::member(review, "/pptx_sha256");
  const Json* state_sha = ppt_json::member(*run_state, "/artifacts/pptx_sha256");
  if (!review_sha || !review_sha->is_string() || !state_sha || *review_sha != *state_sha) return false;
  const Json* analysis = ppt_json::member(review, "/analysis");
  if (!analysis || !analysis->is_array()) return false;
  return std::all_of(edited_pages.begin(), edited_pages.end(), [&](uint64_t page) {
    return std::any_of(analysis->begin(), analysis->end(), [&](const Json& entry) {
      const auto number = oxv::json::as_u64(ppt_json::copy(entry, "/page"));
      const Json issues = ppt_json::copy(entry, "/issues");
      return number == page && ppt_json::is_string(entry, "/verdict", "pass") && issues.is_array() && issues.empty();
    });
  });
}

bool PptContinuationState::accepted_before_restart() const {
  const auto path = run_state_path();
  const auto sha = deck_file_sha256();
  if (!path || !sha || !session_id || deck_sha256 != sha) return false;
  auto bytes = oxv::fs::read_beside(*path, ppt_json::kSidecarMaxBytes);
  if (!bytes || !office_store::written_before_restart(*session_id, *path, *bytes)) return false;
  auto run_state = ppt_json::parse(*bytes);
  return run_state && ppt_json::is_true(*run_state, "/qa_accepted") &&
         ppt_json::is_string(*run_state, "/artifacts/pptx_sha256", *sha);
}

namespace {

// The font step of a review that saw characters drawn as boxes or not at all: it names the pages,
// scripts and the fonts to install ("渲染缺字：…"); empty when the run state holds none.
std::string ppt_missing_glyphs_detail(const Json& run_state) {
  const Json* open_steps = ppt_json::member(run_state, "/open_steps");
  if (!open_steps || !open_steps->is_array()) return {};
  for (const Json& step : *open_steps)
    if (ppt_json::is_string(step, "/id", "font_audit") && ppt_json::is_string(step, "/status", "failed")) {
      const Json* detail = ppt_json::member(step, "/detail");
      if (detail && detail->is_string() && detail->get_ref<const std::string&>().starts_with("渲染缺字："))
        return detail->get<std::string>();
    }
  return {};
}

}  // namespace

std::optional<std::string> PptContinuationState::delivery_failure() const {
  if (rejection_validation) {
    if (edit_rejection_receipt == true && create_rejection_receipt == true) return std::nullopt;
    return "本轮模板页型拒绝验证未取得两项当前实际拒绝回执，不能报告验证通过或继续制作成稿。";
  }
  if (failed_review) {
    return fmt::format("本轮 inspect_deck 审校未通过：{}（失败页数 {}）。该文件未通过验收，不能标记任务完成；请按审校结果修复"
                       "失败页并重新审校同一文件，或如实报告未完成。",
                       ppt_json::string_at(*failed_review, "/path").value_or(std::string()),
                       oxv::json::compact(ppt_json::copy(*failed_review, "/failed")));
  }
  if (!deck_requested && !deck_attempted) return std::nullopt;
  if (single_edit_turn_complete()) return std::nullopt;
  if (!deck_path && !deck_attempted && preflight_refusal) {
    return fmt::format("本次 PPT 任务未通过交付完整性校验：ppt_preflight 预检未通过（{}），尚未调用 office_job(action=ppt_create)，"
                       "没有已落盘的 .pptx 文件。请按预检错误修正后再生成；模型文字回复不作为完成证明。",
                       *preflight_refusal);
  }
  if (!deck_path) {
    // The call that did not deliver is named, so a failed open of the user's deck never reads as a failed creation.
    return fmt::format("本次 PPT 任务未通过交付完整性校验：office_job(action={}) 没有返回成功且已落盘的 .pptx "
                       "文件。模型文字回复不作为完成证明。",
                       attempted_action.empty() ? std::string("ppt_create") : attempted_action);
  }
  if (!structure_verified) {
    return "本次 PPT 任务未通过交付完整性校验：尚未对同一经验证 PPTX 成功执行 "
           "office_job(action=inspect_ppt)。模型文字回复不作为完成证明。";
  }
  if (!qa_required || run_state_accepted()) return std::nullopt;
  if (accepted_before_restart()) return std::string(kReviewAgainAfterRestart);
  std::string out = "本次 PPT 的文件已生成，但同一文件版本尚未通过完整验收。请读取 run_state 的 next_step "
                    "继续检查或修复，不能标记任务完成。";
  // Whatever else the pages need, a font the host lacks is named with its fix.
  if (auto run_state = current_run_state()) {
    if (std::string glyphs = ppt_missing_glyphs_detail(*run_state); !glyphs.empty()) out += glyphs;
  }
  return out;
}

std::optional<std::string> PptContinuationState::external_conditions_notice() const {
  if (!qa_required || !structure_verified || run_state_accepted()) return std::nullopt;
  auto run_state = current_run_state();
  if (!run_state) return std::nullopt;
  const auto services = deck_services();
  if (services->is_native(*run_state)) {
    // Only a host check that has not run leaves this to outside conditions; a failed one is the deck's.
    if (ppt_json::is_true(*run_state, "/visual_accepted") && ppt_json::is_string(*run_state, "/next_step", "host_open") &&
        !ppt_json::is_string(*run_state, "/qa_status", "failed")) {
      return fmt::format("原稿接续编辑和当前版本逐页视觉审校已完成；原生 PowerPoint/其他宿主打开确认仍未执行，"
                         "不能报告完整宿主验收通过。文件：{}",
                         deck_path->string());
    }
    return std::nullopt;
  }
  const Json* open_steps = ppt_json::member(*run_state, "/open_steps");
  const Json* pages = ppt_json::member(*run_state, "/pages");
  if (!open_steps || !open_steps->is_array() || open_steps->empty() || !pages || !pages->is_array() || pages->empty()) {
    return std::nullopt;
  }
  std::vector<std::string_view> labels;
  // The review saw pages whose characters the host drew as boxes or not at all: the font step says
  // which pages, scripts and fonts, and the notice passes that on.
  const std::string missing_glyphs = ppt_missing_glyphs_detail(*run_state);
  for (const Json& step : *open_steps) {
    if (ppt_json::is_string(step, "/id", "font_audit")) labels.push_back("模板字体可用性检查");
    else if (ppt_json::is_string(step, "/id", "host_repair_dialog")) labels.push_back("PowerPoint/其他宿主修复对话框确认");
    else return std::nullopt;
  }
  std::set<uint64_t> numbers;
  for (const Json& page : *pages) {
    // A page drawn in boxes waits for the same font the step names, and for nothing else.
    const bool boxed = !missing_glyphs.empty() &&
                       ppt_json::is_string(page, "/qa_status", pptx_gen::page_repair::kGlyphsNotDrawnStatus);
    if (!boxed && !ppt_json::is_string(page, "/qa_status", "passed")) return std::nullopt;
    if (auto number = oxv::json::as_u64(ppt_json::copy(page, "/page"))) numbers.insert(*number);
    else return std::nullopt;
  }
  auto deck_bytes = oxv::fs::read_beside(*deck_path);
  if (!deck_bytes) return std::nullopt;
  auto document = pptx_gen::PptxDocument::from_bytes(*deck_bytes);
  if (!document) return std::nullopt;
  const Json* completed = ppt_json::member(*run_state, "/completed_steps");
  if (!completed || !completed->is_array()) return std::nullopt;
  const std::size_t slides = document->slides.size();
  if (pages->size() != slides || numbers.size() != slides || (slides > 0 && (*numbers.begin() != 1 || *numbers.rbegin() != slides))) {
    return std::nullopt;
  }
  for (std::string_view step : kPptPipelineSteps) {
    if (step == "font_audit" || step == "host_repair_dialog") continue;
    if (std::none_of(completed->begin(), completed->end(), [&](const Json& c) { return c.is_string() && c.get_ref<const std::string&>() == step; })) {
      return std::nullopt;
    }
  }
  // Without the QA gate's text check nobody can say the text is clean.
  auto text_fix = services->pages_needing_text_fix(*document);
  if (!text_fix || !text_fix->empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) joined += "、";
    joined += labels[i];
  }
  if (!missing_glyphs.empty())
    return fmt::format("PPTX 已保存，仍未通过完整验收。当前只剩外部条件：{}。{}文件：{}", joined, missing_glyphs,
                       deck_path->string());
  return fmt::format("PPTX 已保存，仍未通过完整验收。当前只剩外部条件：{}。保留原模板和字体，"
                     "不用替代字体或虚假宿主证据绕过门禁。文件：{}",
                     joined, deck_path->string());
}

}  // namespace agent
