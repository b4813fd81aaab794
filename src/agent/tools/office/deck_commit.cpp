/*
 * Turns an engine result that reports a written deck into recorded facts: the output file is
 * hashed again, a deck-patch transaction is committed, the session's editing state is saved and
 * the main window is told. The steps hand data on through the `result` JSON, so their order
 * matters: verify_job_output writes the path and hash that the others read, and
 * commit_state_transaction places the next state that commit_office_artifact_state saves. A saved
 * revision reaches the window only if notify_ppt_ready runs after that save. The announced
 * versions and the registered DeckStateStore are shared by the whole process, each under its own
 * mutex.
 */
#include "agent/tools/office/deck_commit.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <spdlog/spdlog.h>

#include "agent/run/run_event.h"
#include "common/crypto.h"
#include "common/text.h"
#include "office_store/session.h"
#include "platform/shell.h"

namespace agent::tools::office {

namespace {

// The deck versions announced lately, by run, path and digest; the oldest are forgotten first.
constexpr std::size_t kAnnouncedVersionsKept = 256;

// Looks up and records under one lock, so of two threads announcing the same version just one gets
// true. The version counts as announced from here on, whatever becomes of the event.
bool first_announcement(const std::string& version) {
  static std::mutex mu;
  static std::deque<std::string> announced;
  std::lock_guard lock(mu);
  if (std::find(announced.begin(), announced.end(), version) != announced.end()) return false;
  announced.push_back(version);
  // The 257th version pushes out the first, which would be announced again if it came back.
  if (announced.size() > kAnnouncedVersionsKept) announced.pop_front();
  return true;
}

// None covers a non-object, a missing key and a non-string value alike, so a caller that gets a
// text also knows that `object` is an object.
std::optional<std::string> text_at(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trimmed(std::string_view text) { return std::string(oxv::text::trim(text)); }

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         oxv::text::equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

bool is_deck_action(std::string_view action) {
  return action == "ppt_create" || action == "ppt_edit" || action == "ppt_open_existing";
}

// Resolves links and relative parts on disk, so two spellings of one file compare equal. A path
// that cannot be resolved gives none instead of an exception.
std::optional<std::filesystem::path> canonical_or_unknown(std::string_view path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a reference to the shared slot, so a caller must hold store_mutex() for as long as it
// reads or changes it.
std::shared_ptr<const DeckStateStore>& store_slot() {
  static std::shared_ptr<const DeckStateStore> slot;
  return slot;
}

std::size_t json_size(const oxv::Json& value) { return oxv::json::compact(value).size(); }

}  // namespace

// A boolean `ok` is final: {"ok": false, "status": "done"} is a failure. An `ok` of another type,
// such as the text "true", is passed over and `status` decides.
bool job_succeeded(const oxv::Json& result) {
  if (result.is_object()) {
    auto ok = result.find("ok");
    if (ok != result.end() && ok->is_boolean()) return ok->get<bool>();
  }
  auto status = text_at(result, "status");
  return status && (*status == "done" || *status == "success" || *status == "created" || *status == "edited");
}

bool event_fits(const oxv::Json& value, std::size_t limit) { return json_size(value) <= limit; }

bool is_sensitive_key(std::string_view key) {
  std::string normal;
  // Only ASCII letters and digits are kept, in lower case, so "API-Key", "api_key" and "apiKey"
  // all become "apikey" before the comparison.
  for (char c : key)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) normal += oxv::text::ascii_lower(c);
  static constexpr std::string_view kExact[] = {
      "password", "passwd",    "authorization", "proxyauthorization", "apikey",     "accesstoken", "refreshtoken",
      "sessiontoken", "authtoken", "bearertoken", "idtoken",         "token",      "clientsecret", "secretkey",
      "privatekey", "webhooksecret", "secret",   "credential",         "credentials", "cookie",      "setcookie"};
  // Endings catch prefixed names: "x-api-key" becomes "xapikey" and matches. Words found only in
  // the exact list do not match as endings, so "page_token" keeps its value.
  static constexpr std::string_view kSuffix[] = {"apikey",      "accesstoken", "refreshtoken", "sessiontoken",
                                                 "authtoken",   "bearertoken", "clientsecret", "secretkey",
                                                 "privatekey",  "password"};
  for (auto word : kExact)
    if (normal == word) return true;
  for (auto word : kSuffix)
    if (normal.size() >= word.size() && normal.compare(normal.size() - word.size(), word.size(), word) == 0) return true;
  return false;
}

// Recursive and all or nothing: one part over a limit makes every enclosing call return none, so
// no shortened copy comes out. `budget` is charged with the compact JSON length as the copy grows,
// and a failed copy does not give back what it spent.
std::optional<oxv::Json> redacted_bounded_copy(const oxv::Json& value, std::size_t depth, std::size_t& budget) {
  constexpr std::size_t kMaxDepth = 13;
  constexpr std::size_t kMaxText = 16384;
  constexpr std::size_t kMaxEntries = 256;
  // The root is depth 0, so values down to depth 12 are copied and anything at depth 13 fails the
  // whole copy, even a plain number.
  if (depth >= kMaxDepth) return std::nullopt;
  auto charge = [&budget](std::size_t cost) {
    if (cost > budget) return false;
    budget -= cost;
    return true;
  };
  if (value.is_string()) {
    if (oxv::text::char_count(value.get_ref<const std::string&>()) > kMaxText) return std::nullopt;
    if (!charge(json_size(value))) return std::nullopt;
    return value;
  }
  if (value.is_array()) {
    // Pays for the brackets and commas: n elements need 2 + (n - 1) = n + 1 bytes, while an empty
    // array needs 2, hence the extra 1.
    if (value.size() > kMaxEntries || !charge(value.size() + 1 + (value.empty() ? 1 : 0))) return std::nullopt;
    oxv::Json out = oxv::Json::array();
    for (const auto& element : value) {
      auto copy = redacted_bounded_copy(element, depth + 1, budget);
      if (!copy) return std::nullopt;
      out.push_back(std::move(*copy));
    }
    return out;
  }
  if (value.is_object()) {
    if (value.size() > kMaxEntries || !charge(value.size() + 1 + (value.empty() ? 1 : 0))) return std::nullopt;
    oxv::Json out = oxv::Json::object();
    for (const auto& [key, member] : value.items()) {
      if (oxv::text::char_count(key) > kMaxText) return std::nullopt;
      const std::size_t key_size = json_size(oxv::Json(key));
      // The key must leave a byte for its colon, which also keeps the unsigned subtraction from
      // wrapping. For {"a":1} the charges are 2 for the braces, 3 + 1 for the key and 1 for the
      // value, the 7 bytes of its compact form.
      if (key_size >= budget) return std::nullopt;
      budget -= key_size + 1;
      // The value is replaced before the recursion, so its own size and depth do not count: even a
      // large object under a sensitive key costs the 12 bytes of the quoted "[redacted]".
      auto copy = redacted_bounded_copy(is_sensitive_key(key) ? oxv::Json("[redacted]") : member, depth + 1, budget);
      if (!copy) return std::nullopt;
      out[key] = std::move(*copy);
    }
    return out;
  }
  if (!charge(json_size(value))) return std::nullopt;
  return value;
}

oxv::Result<std::optional<office_store::OfficeArtifactState>> DeckStateStore::load(std::string_view) const {
  return std::optional<office_store::OfficeArtifactState>();
}

oxv::Result<DeckStateStore::ConflictStatus> DeckStateStore::conflict_status(std::string_view) const {
  return ConflictStatus{};
}

oxv::Result<office_store::OfficeArtifactState> DeckStateStore::reload_external(std::string_view, std::string_view,
                                                                              std::string_view) const {
  return oxv::fail("artifact_revision_conflict");
}

oxv::Status DeckStateStore::register_paths(std::string_view session_id, const std::vector<std::string>& paths) const {
  return office_store::office_artifact_register_paths(session_id, paths);
}

// Success without a revision: commit_office_artifact_state accepts it and leaves
// `persisted_state_revision` out of the result.
oxv::Result<std::optional<uint64_t>> DeckStateStore::save_with_expected(std::string_view,
                                                                        const office_store::OfficeArtifactState&,
                                                                        uint64_t) const {
  return std::optional<uint64_t>();
}

// Creates the default store on first need. The shared pointer keeps the store alive for its caller
// even when another one is registered meanwhile.
std::shared_ptr<const DeckStateStore> deck_state_store() {
  std::lock_guard lock(store_mutex());
  if (!store_slot()) store_slot() = std::make_shared<const DeckStateStore>();
  return store_slot();
}

// Returns the store that was in the slot, or null if there was none, so a caller can put it back.
// Registering null makes the next deck_state_store() call create the default again.
std::shared_ptr<const DeckStateStore> register_deck_state_store(std::shared_ptr<const DeckStateStore> store) {
  std::lock_guard lock(store_mutex());
  auto previous = std::move(store_slot());
  store_slot() = std::move(store);
  return previous;
}

// Returns success without saving when the action produces no deck, the job failed or the run has
// no session. Otherwise the new state is saved against the revision of `prior`, so `prior` has to
// be the state the job was based on.
agent_records::tool::ToolResult<void> commit_office_artifact_state(const tool::ToolContext& context, std::string_view action,
                                                    const std::optional<office_store::OfficeArtifactState>& prior,
                                                    oxv::Json& result) {
  const auto& session_id = context.identity.session_id;
  if (!is_deck_action(action) || !job_succeeded(result) || !session_id) return {};
  auto failed = [](std::string_view cause) {
    return agent_records::tool::tool_error("agent_artifact_state_commit_failed: " + std::string(cause));
  };
  auto output_path = text_at(result, "output_path");
  if (!output_path) return failed("agent_output_path_missing");
  auto output_sha = text_at(result, "output_sha256");
  if (!output_sha) return failed("agent_output_revision_missing");
  oxv::Json resolved = result.contains("resolved_params") ? result["resolved_params"] : oxv::Json(nullptr);

  bool continuity = false;
  if (prior) {
    const auto prior_path = canonical_or_unknown(prior->output_path);
    continuity = prior_path == canonical_or_unknown(*output_path);
    const auto input_sha = text_at(result, "input_sha256");
    const auto input_path = text_at(result, "input_path");
    // An edit saved under a new name still continues the prior deck: when a.pptx at the recorded
    // hash is edited into b.pptx, the output path differs but the input's hash and path match.
    if (!continuity && input_sha && *input_sha == prior->artifact_revision && input_path)
      continuity = canonical_or_unknown(*input_path) == prior_path;
  }
  // Only a continuing edit starts from the prior state and keeps its annotations and selection; a
  // created or newly opened deck starts from an empty one.
  office_store::OfficeArtifactState state =
      prior && action == "ppt_edit" && continuity ? *prior : office_store::OfficeArtifactState{};
  // Undo, redo and history belong to the bytes they were recorded for, so they survive only when
  // the output has the same hash as before.
  if (state.artifact_revision != *output_sha) {
    state.undo_stack.clear();
    state.redo_stack.clear();
    state.version_history.clear();
  }
  state.output_path = *output_path;
  state.artifact_revision = *output_sha;
  state.resolved_params = std::move(resolved);
  state.deck_document.reset();
  // Applies the next state that commit_state_transaction left in the result. Annotations and index
  // are replaced only when well typed, whereas a missing or null selected object clears the
  // selection.
  if (const oxv::Json* next = oxv::json::pointer(result, "/state_transaction/next_state"); next && next->is_object()) {
    if (auto it = next->find("annotations"); it != next->end() && it->is_array())
      state.annotations.assign(it->begin(), it->end());
    if (auto it = next->find("selected_index"); it != next->end() && it->is_number_unsigned())
      state.selected_index = it->get<uint64_t>();
    state.selected_object_id = text_at(*next, "selected_object_id");
  }
  const auto store = deck_state_store();
  // The path is registered before the state is saved, so a refused registration leaves no saved
  // state that names it. Without a prior state the expected revision is 0.
  if (auto registered = store->register_paths(*session_id, {*output_path}); !registered) return failed(registered.error());
  auto saved = store->save_with_expected(*session_id, state, prior ? prior->state_revision : 0);
  if (!saved) return failed(saved.error());
  if (*saved) result["persisted_state_revision"] = **saved;
  return {};
}

// Stricter than job_succeeded: `ok` must be the boolean true, and a fitting `status` alone is not
// enough. The path must end in .pptx, the hash must be well formed and a non-empty outline must
// exist.
std::optional<oxv::Json> ppt_ready_payload(std::string_view tool_call_id, std::string_view action,
                                           const oxv::Json& result) {
  if (!is_deck_action(action) || !result.is_object()) return std::nullopt;
  auto ok = result.find("ok");
  if (ok == result.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  auto output_path = text_at(result, "output_path");
  auto output_sha = text_at(result, "output_sha256");
  if (!output_path || !output_sha) return std::nullopt;
  const std::string path = trimmed(*output_path);
  const std::string sha = trimmed(*output_sha);
  if (path.empty() || !ends_with_ignoring_case(path, ".pptx") || !office_store::is_sha256_hex(sha)) return std::nullopt;
  auto resolved = result.find("resolved_params");
  if (resolved == result.end()) return std::nullopt;
  auto has_outline = [](const oxv::Json* outline) { return outline && outline->is_array() && !outline->empty(); };
  if (!has_outline(oxv::json::pointer(*resolved, "/outline")) &&
      !has_outline(oxv::json::pointer(*resolved, "/resolved_params/outline")))
    return std::nullopt;
  // The payload as laid out, with `params` under "resolved_params"; none when a copy fails its bounds.
  auto build = [&](const oxv::Json& params) -> std::optional<oxv::Json> {
    // Each attempt gets the full budget, so a failed copy of the real params does not shrink the
    // one with the marker. The budget covers only the copied parts; event_fits below measures the
    // whole payload.
    std::size_t budget = kReadyEventLimit;
    oxv::Json inner = oxv::Json::object();
    inner["ok"] = true;
    inner["output_path"] = path;
    inner["output_sha256"] = sha;
    inner["artifact_revision"] = sha;
    auto resolved_copy = redacted_bounded_copy(params, 0, budget);
    if (!resolved_copy) return std::nullopt;
    inner["resolved_params"] = std::move(*resolved_copy);
    for (const char* key : {"slide_count", "engine", "applied_ops", "outputs", "state_transaction", "persisted_state_revision"}) {
      auto it = result.find(key);
      if (it == result.end()) continue;
      auto copy = redacted_bounded_copy(*it, 0, budget);
      if (!copy) return std::nullopt;
      inner[key] = std::move(*copy);
    }
    oxv::Json payload = oxv::Json::object();
    payload["action"] = action;
    payload["tool_call_id"] = tool_call_id;
    payload["output_sha256"] = sha;
    payload["artifact_revision"] = sha;
    payload["result"] = std::move(inner);
    if (!event_fits(payload, kReadyEventLimit)) return std::nullopt;
    return payload;
  };
  if (auto payload = build(*resolved)) return payload;
  // A big deck's params do not fit the event: the window is still told of the version, and where the
  // params are served.
  auto marked = build(omitted_params_marker(*resolved));
  if (!marked)
    spdlog::warn("agent://ppt_ready for {} of {} not sent: the event exceeds {} bytes even without its params", action,
                 path, kReadyEventLimit);
  return marked;
}

oxv::Json omitted_params_marker(const oxv::Json& params) {
  // Size and hash come from the same unredacted text, so they describe the params themselves and
  // not the redacted copy.
  const std::string pretty = oxv::json::pretty(params);
  return {{"omitted", true},
          {"sha256", oxv::crypto::sha256_hex(pretty)},
          {"bytes", pretty.size()},
          {"command", "office_artifact_state_get"}};
}

bool params_omitted(const oxv::Json& payload) {
  const oxv::Json* omitted = oxv::json::pointer(payload, "/result/resolved_params/omitted");
  return omitted && omitted->is_boolean() && omitted->get<bool>();
}

void notify_ppt_ready(const tool::ToolContext& context, std::string_view action, const oxv::Json& result) {
  auto payload = ppt_ready_payload(context.tool_call_id, action, result);
  if (!payload || !context.app || !context.app->has_window("main")) return;
  oxv::Json stamped = context.identity.stamp(std::move(*payload));
  // Measured again because the earlier check saw the payload before it was stamped.
  if (!event_fits(stamped, kReadyEventLimit)) return;
  // The window already shows this version of the deck: a repeated or answered-again job says nothing new.
  const std::string version = context.identity.run_id + '\n' + trimmed(text_at(result, "output_path").value_or("")) +
                              '\n' + trimmed(text_at(result, "output_sha256").value_or(""));
  // Asked only after the other conditions hold, so an event dropped for size or for a missing
  // window does not use up its version.
  if (!first_announcement(version)) return;
  if (params_omitted(stamped))
    spdlog::warn("agent://ppt_ready for {} of {} carries no resolved_params (over {} bytes): sha256 {}, served by {}",
                 action, trimmed(text_at(result, "output_path").value_or("")), kReadyEventLimit,
                 stamped["result"]["resolved_params"].value("sha256", ""), "office_artifact_state_get");
  emit_to_main(context.app, "agent://ppt_ready", stamped);
}

// Takes the facts from the file on disk and lets the engine's claims only confirm them. A claimed
// hash that differs is a conflict; a missing claim is accepted and `output_sha256` filled in.
agent_records::tool::ToolResult<void> verify_job_output(std::string_view action, oxv::Json& result,
                                         const std::optional<DeckFileFacts>& prepared_target) {
  const std::string path = trimmed(text_at(result, "output_path").value_or(""));
  if (path.empty()) {
    // An edit without a prepared file target may have no file to hash, so it passes with a status
    // that says so. Every other result must name its output.
    if (action == "ppt_edit" && !prepared_target) {
      if (result.is_object()) result["artifact_hash_status"] = "unavailable_non_file_target";
      return {};
    }
    return agent_records::tool::tool_error("successful " + std::string(action) + " result did not provide output_path");
  }
  auto facts = written_deck_facts(path);
  if (!facts) return agent_records::tool::tool_error(facts.error());
  for (const char* key : {"output_sha256", "artifact_revision"})
    if (auto claimed = text_at(result, key); claimed && !oxv::text::equal_ignoring_ascii_case(*claimed, facts->sha256))
      return agent_records::tool::tool_error("artifact_revision_conflict: PPTX changed after engine write");
  if (!result.is_object()) return agent_records::tool::tool_error("successful " + std::string(action) + " result must be an object");
  result["output_path"] = facts->path.string();
  result["output_sha256"] = facts->sha256;
  result["artifact_hash_status"] = "verified";
  if (action == "ppt_edit" && prepared_target) {
    result["input_path"] = prepared_target->path.string();
    result["input_sha256"] = prepared_target->sha256;
  }
  return {};
}

// Every check comes before the first write to `result`, so a refused transaction leaves it as it
// was.
agent_records::tool::ToolResult<void> commit_state_transaction(const oxv::Json& transaction, oxv::Json& result) {
  if (!job_succeeded(result)) return agent_records::tool::tool_error("state transaction requires a successful PPTX job result");
  const std::string output_path = trimmed(text_at(result, "output_path").value_or(""));
  if (output_path.empty()) return agent_records::tool::tool_error("state transaction success requires output_path");
  const std::string output_sha = trimmed(text_at(result, "output_sha256").value_or(""));
  if (output_sha.size() != 64) return agent_records::tool::tool_error("state transaction success requires output_sha256");
  if (const std::string prepared = trimmed(text_at(transaction, "output_path").value_or(""));
      !prepared.empty() && prepared != output_path)
    return agent_records::tool::tool_error("state transaction output_path does not match the prepared target");
  std::vector<std::string> expected;
  // An `engine_ops` array wins even when empty: a patch that only adds comments has none, and then
  // no attestation is asked for. The operation summaries serve only when that array is missing.
  if (const oxv::Json* names = oxv::json::pointer(transaction, "/engine_ops"); names && names->is_array()) {
    for (const auto& name : *names)
      if (name.is_string()) expected.push_back(name.get<std::string>());
  } else if (const oxv::Json* operations = oxv::json::pointer(transaction, "/operations")) {
    expected = expected_engine_operations(*operations);
  }
  if (!expected.empty()) {
    const oxv::Json* details = oxv::json::pointer(result, "/applied_details");
    if (!details || !details->is_array())
      return agent_records::tool::tool_error("state transaction requires per-operation DirectEngine attestation");
    for (const auto& detail : *details) {
      auto op = text_at(detail, "op");
      if (!op) continue;
      // Each attestation settles one expected entry, so repeats count: two expected "set_notes"
      // with one attested leave one over, and the commit is refused.
      if (auto it = std::find(expected.begin(), expected.end(), *op); it != expected.end()) expected.erase(it);
    }
    if (!expected.empty())
      return agent_records::tool::tool_error("state transaction operation `" + expected.front() + "` was not applied; state remains unchanged");
  }
  if (!transaction.is_object()) return agent_records::tool::tool_error("state transaction metadata must be an object");
  oxv::Json committed = transaction;
  committed["status"] = "artifact_committed";
  committed["commit_ready"] = true;
  committed["output_path"] = output_path;
  committed["artifact_revision"] = oxv::text::ascii_lower(output_sha);
  if (!result.is_object()) return agent_records::tool::tool_error("successful PPT result must be an object");
  // The annotations go into the resolved params as well as the transaction, so both parts of the
  // result agree.
  if (const oxv::Json* annotations = oxv::json::pointer(transaction, "/next_state/annotations");
      annotations && annotations->is_array()) {
    auto resolved = result.find("resolved_params");
    if (resolved == result.end() || !resolved->is_object())
      return agent_records::tool::tool_error("state transaction success requires resolved_params");
    (*resolved)["annotations"] = *annotations;
  }
  result["state_transaction"] = std::move(committed);
  return {};
}

}  // namespace agent::tools::office
