// After the engine: the success test, output verification, the deck-patch transaction commit, the
// session deck-state commit (driven through a store kept in memory) and the ready notification with its
// redacting, bounded copy.
#include "agent/tools/office/deck_commit.h"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

#include "common/crypto.h"
#include "common/text.h"
#include "support/tool_workspace.h"

namespace deck_commit_test {

using oxv::Json;
namespace office = agent::tools::office;
using office_store::OfficeArtifactState;

TEST(DeckCommit, SuccessTestAndRedactedCopy) {
  // Without an `ok` key the status decides, and "edited" counts as success. A boolean `ok`
  // outranks a status that says the opposite, in both directions. The string "true" is no boolean,
  // so it does not make a success.
  EXPECT_TRUE(office::job_succeeded(Json{{"status", "edited"}}));
  EXPECT_FALSE(office::job_succeeded(Json{{"ok", false}, {"status", "done"}}));
  EXPECT_TRUE(office::job_succeeded(Json{{"ok", true}, {"status", "failed"}}));
  EXPECT_FALSE(office::job_succeeded(Json{{"ok", "true"}}));

  // The copy takes the budget by reference and spends it, so it is refilled before each call; 1 <<
  // 20 is ample, which leaves depth, string length or entry count as the cause of the refusals
  // below.
  std::size_t budget = 1 << 20;
  auto copy = office::redacted_bounded_copy(
      Json::parse(R"({"X-Api-Key":"k","client_secret":{"a":1},"tokens":"t","nested":[{"password":"p"}]})"), 0, budget);
  ASSERT_TRUE(copy);
  // Key matching ignores case and accepts dashes, a secret's whole value goes even when it is an
  // object, and arrays are searched too. The plural `tokens` is an ordinary key and keeps its
  // value.
  EXPECT_EQ(copy->dump(), R"({"X-Api-Key":"[redacted]","client_secret":"[redacted]","tokens":"t","nested":[{"password":"[redacted]"}]})");
  Json deep = 1;
  // Thirteen wraps put the scalar at depth 13, counting the root as 0, and the copy is refused.
  // Taking off one wrap with deep["d"] leaves it at depth 12, the deepest that still passes.
  for (int i = 0; i < 13; ++i) deep = Json{{"d", deep}};
  budget = 1 << 20;
  EXPECT_FALSE(office::redacted_bounded_copy(deep, 0, budget));
  budget = 1 << 20;
  EXPECT_TRUE(office::redacted_bounded_copy(deep["d"], 0, budget));
  budget = 1 << 20;
  // 16385 is 16 * 1024 + 1 bytes, and the array below has 256 + 1 entries. Each is refused while
  // plenty of budget is left, so these limits hold apart from the total.
  EXPECT_FALSE(office::redacted_bounded_copy(Json(std::string(16385, 'a')), 0, budget));
  budget = 1 << 20;
  EXPECT_FALSE(office::redacted_bounded_copy(Json(std::vector<int>(257, 1)), 0, budget));
  // Six characters do not fit a budget of five. The empty array costs its two brackets and may
  // spend the budget down to exactly zero.
  budget = 5;
  EXPECT_FALSE(office::redacted_bounded_copy(Json("abcdef"), 0, budget));
  budget = 2;
  EXPECT_TRUE(office::redacted_bounded_copy(Json::array(), 0, budget));
  EXPECT_EQ(budget, 0u);
}

class DeckFiles : public ::testing::Test, public oxv::testing::RecordingToolWorkspace {
 protected:
  DeckFiles() : RecordingToolWorkspace("run-commit") {
    context.tool_call_id = "call-9";
    deck = ws / "deck.pptx";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // test hashes the file. The literal must stay equal to the one hashed on the next line.
    std::ofstream(deck, std::ios::binary) << "deck bytes";
    sha = oxv::crypto::sha256_hex("deck bytes");
  }
  std::filesystem::path deck;
  std::string sha;

  // The hash is given in upper case so that verification has to normalise it. Tests that skip
  // verify_job_output put the lower-case hash in themselves, as verification would have left it.
  Json result() const {
    return Json{{"ok", true},
                {"output_path", deck.string()},
                {"output_sha256", oxv::text::ascii_upper(sha)},
                {"resolved_params", {{"outline", Json::array({Json{{"title", "a"}}})}, {"api_key", "k"}}},
                {"slide_count", 1}};
  }
};

TEST_F(DeckFiles, VerificationRehashesTheOutput) {
  Json r = result();
  // Verification rewrites the result in place: the hash comes back in lower case, the path in
  // canonical form, and a status key is added.
  ASSERT_TRUE(office::verify_job_output("ppt_create", r, std::nullopt));
  EXPECT_EQ(r["output_sha256"], sha);
  EXPECT_EQ(r["artifact_hash_status"], "verified");
  EXPECT_EQ(r["output_path"], std::filesystem::canonical(deck).string());

  Json changed = result();
  // A well-formed hash that is not the file's: the file is hashed again, so the engine's claim
  // alone is not enough.
  changed["output_sha256"] = std::string(64, 'a');
  EXPECT_EQ(office::verify_job_output("ppt_create", changed, std::nullopt).error().message,
            "artifact_revision_conflict: PPTX changed after engine write");
  // The same result without a path is an error for a create, while an edit accepts it below and
  // records that there was no file to hash.
  Json without = Json{{"ok", true}};
  EXPECT_EQ(office::verify_job_output("ppt_create", without, std::nullopt).error().message,
            "successful ppt_create result did not provide output_path");
  ASSERT_TRUE(office::verify_job_output("ppt_edit", without, std::nullopt));
  EXPECT_EQ(without["artifact_hash_status"], "unavailable_non_file_target");
  Json edited = result();
  // Facts about the input deck, when given, end up in the result as `input_sha256`, which the
  // state commit later compares with the recorded revision.
  office::DeckFileFacts input{deck, sha};
  ASSERT_TRUE(office::verify_job_output("ppt_edit", edited, input));
  EXPECT_EQ(edited["input_sha256"], sha);
}

TEST_F(DeckFiles, TransactionCommitsOnlyWhenEveryOperationIsAttested) {
  Json r = result();
  r["output_sha256"] = sha;
  r["output_path"] = deck.string();
  const Json transaction = Json::parse(R"({"operations":[{"op":"set_notes"},{"op":"set_notes"},{"op":"add_comment"}],
    "next_state":{"annotations":[{"id":"c1"}]}})");
  // Attestation counts occurrences: one applied `set_notes` does not cover the two requested. Once
  // the second is pushed below, the commit passes, although `add_comment` has no applied detail.
  r["applied_details"] = Json::parse(R"([{"op":"set_notes"}])");
  EXPECT_EQ(office::commit_state_transaction(transaction, r).error().message,
            "state transaction operation `set_notes` was not applied; state remains unchanged");
  r["applied_details"].push_back(Json{{"op", "set_notes"}});
  ASSERT_TRUE(office::commit_state_transaction(transaction, r));
  EXPECT_EQ(r["state_transaction"]["status"], "artifact_committed");
  EXPECT_EQ(r["state_transaction"]["artifact_revision"], sha);
  // The annotations of `next_state` are copied into the resolved params, so that later readers of
  // the result see the committed comments.
  EXPECT_EQ(r["resolved_params"]["annotations"].dump(), R"([{"id":"c1"}])");
  Json other = result();
  other["output_sha256"] = sha;
  EXPECT_EQ(office::commit_state_transaction(Json{{"output_path", "/elsewhere.pptx"}}, other).error().message,
            "state transaction output_path does not match the prepared target");
  // This result also lacks applied details and a path, yet the error names the failed job, so
  // success is checked before the rest.
  Json failed = Json{{"ok", false}};
  EXPECT_EQ(office::commit_state_transaction(transaction, failed).error().message,
            "state transaction requires a successful PPTX job result");
}

// The session deck state kept in memory, as the state's owner will keep it on disk.
class MemoryStore : public office::DeckStateStore {
 public:
  // The store interface is const, hence the mutable members. Each override takes the mutex; the
  // tests read the fields directly, after the commit has returned.
  mutable std::mutex mutex;
  mutable std::optional<OfficeArtifactState> state;
  mutable std::vector<std::string> registered;

  // The session id is ignored: this store holds one state for whichever session asks.
  oxv::Result<std::optional<OfficeArtifactState>> load(std::string_view) const override {
    std::lock_guard lock(mutex);
    return state;
  }
  oxv::Status register_paths(std::string_view, const std::vector<std::string>& paths) const override {
    std::lock_guard lock(mutex);
    registered.insert(registered.end(), paths.begin(), paths.end());
    return {};
  }
  // Compare and set under one lock: a missing state counts as revision 0, a mismatch leaves the
  // state untouched, and a match stores `next` with a revision set here, whatever number `next`
  // carried.
  oxv::Result<std::optional<uint64_t>> save_with_expected(std::string_view, const OfficeArtifactState& next,
                                                          uint64_t expected) const override {
    std::lock_guard lock(mutex);
    const uint64_t current = state ? state->state_revision : 0;
    if (current != expected) return oxv::fail("artifact_state_conflict");
    state = next;
    state->state_revision = current + 1;
    return std::optional<uint64_t>(current + 1);
  }
};

TEST_F(DeckFiles, StateCommitKeepsContinuityOnlyForEdits) {
  auto store = std::make_shared<MemoryStore>();
  // Registering hands back the store it replaces, which the end of the test puts back so that
  // later tests do not meet this one.
  auto previous = office::register_deck_state_store(store);
  context.identity.session_id = "s1";
  OfficeArtifactState prior;
  prior.output_path = (ws / "old.pptx").string();
  prior.artifact_revision = "old";
  prior.annotations = {Json{{"id", "c0"}}};
  prior.undo_stack = {Json{{"u", 1}}};
  prior.state_revision = 0;
  store->state = prior;

  Json create = result();
  create["output_sha256"] = sha;
  // The prior state's revision 0 is the expected one and matches the store, so the save yields 1.
  // The old deck's annotation is dropped because a create starts a new deck.
  ASSERT_TRUE(office::commit_office_artifact_state(context, "ppt_create", prior, create));
  EXPECT_EQ(create["persisted_state_revision"], 1);
  EXPECT_TRUE(store->state->annotations.empty());
  EXPECT_EQ(store->registered, std::vector<std::string>{deck.string()});

  // An edit whose input is the recorded deck keeps its comments; an unchanged revision keeps the stacks.
  OfficeArtifactState recorded = *store->state;
  // The copy carries revision 1 from the create. The changes go into both the store and the copy
  // passed as prior state, so the two agree when the edit commits.
  recorded.annotations = {Json{{"id", "c1"}}};
  recorded.undo_stack = {Json{{"u", 2}}};
  store->state = recorded;
  Json edit = result();
  edit["output_sha256"] = sha;
  edit["output_path"] = (ws / "deck-v2.pptx").string();
  // Input path and hash equal the recorded output path and revision, which ties the edit to that
  // deck. The output hash is also `sha`, so the revision is unchanged although the path is new,
  // and the undo stack survives.
  edit["input_path"] = deck.string();
  edit["input_sha256"] = sha;
  edit["state_transaction"] = Json::parse(R"({"next_state":{"selected_index":2,"selected_object_id":5}})");
  ASSERT_TRUE(office::commit_office_artifact_state(context, "ppt_edit", recorded, edit));
  EXPECT_EQ(store->state->annotations.size(), 1u);
  EXPECT_EQ(store->state->undo_stack.size(), 1u);
  EXPECT_EQ(store->state->selected_index, 2u);
  // The index is taken over from `next_state`, but an object id given as the number 5 leaves the
  // field unset.
  EXPECT_FALSE(store->state->selected_object_id);

  // A concurrent writer moved the state on: the save is refused and the state stays as it was left.
  Json stale = result();
  stale["output_sha256"] = sha;
  // `recorded` still says revision 1 while the edit above moved the store to 2, so the store
  // answers with a conflict and the commit adds its own prefix.
  auto refused = office::commit_office_artifact_state(context, "ppt_edit", recorded, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "agent_artifact_state_commit_failed: artifact_state_conflict");
  Json no_path = Json{{"ok", true}, {"output_sha256", sha}};
  EXPECT_EQ(office::commit_office_artifact_state(context, "ppt_create", std::nullopt, no_path).error().message,
            "agent_artifact_state_commit_failed: agent_output_path_missing");
  Json not_deck = Json{{"ok", true}};
  // An action that writes no deck passes through without needing an output path.
  EXPECT_TRUE(office::commit_office_artifact_state(context, "inspect_ppt", std::nullopt, not_deck));
  office::register_deck_state_store(previous);
}

TEST_F(DeckFiles, ReadyNotificationIsStampedRedactedAndBounded) {
  Json r = result();
  r["output_sha256"] = sha;
  r["engine"] = "direct";
  office::notify_ppt_ready(context, "ppt_create", r);
  auto ready = app.events("agent://ppt_ready");
  ASSERT_EQ(ready.size(), 1u);
  const Json& p = ready[0].payload;
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // The order of the keys is checked as well. `run_id` comes last because it is added when the
  // event is sent: the payloads built directly below do not have it.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "tool_call_id", "output_sha256", "artifact_revision", "result", "run_id"}));
  EXPECT_EQ(p["result"]["resolved_params"]["api_key"], "[redacted]");
  EXPECT_EQ(p["result"]["slide_count"], 1);
  EXPECT_EQ(p["result"]["engine"], "direct");

  Json deep = r;
  Json nested = 1;
  for (int i = 0; i < 13; ++i) nested = Json{{"d", nested}};
  deep["resolved_params"]["deep"] = nested;
  // Params the event cannot carry (too deep, too many entries, too many bytes) are named by their digest
  // and the command that serves them; every other key stays as laid out.
  Json wide = r;
  wide["resolved_params"]["outline"] = Json::array();
  // 300 entries exceed the limit for one array, though each entry is tiny.
  for (int i = 0; i < 300; ++i) wide["resolved_params"]["outline"].push_back(Json{{"title", "p"}});
  Json heavy = r;
  heavy["resolved_params"]["blobs"] = Json::array();
  // 200 strings of 16000 bytes stay within the entry and string limits, but their 3,200,000 bytes
  // together break the total.
  for (int i = 0; i < 200; ++i) heavy["resolved_params"]["blobs"].push_back(std::string(16000, 'x'));
  for (const Json* big : {&deep, &wide, &heavy}) {
    auto marked = office::ppt_ready_payload("c", "ppt_create", *big);
    ASSERT_TRUE(marked);
    EXPECT_LE(oxv::json::compact(*marked).size(), office::kReadyEventLimit);
    keys.clear();
    for (const auto& [k, v] : marked->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "tool_call_id", "output_sha256", "artifact_revision", "result"}));
    // Digest and byte count are taken from the pretty-printed params as given, before redaction or
    // clipping, so this text form must match the one the payload builder hashes.
    const std::string pretty = oxv::json::pretty((*big)["resolved_params"]);
    EXPECT_EQ((*marked)["result"]["resolved_params"],
              (Json{{"omitted", true}, {"sha256", oxv::crypto::sha256_hex(pretty)}, {"bytes", pretty.size()},
                    {"command", "office_artifact_state_get"}}));
    EXPECT_EQ((*marked)["result"]["engine"], "direct");
    EXPECT_TRUE(office::params_omitted(*marked));
  }
  EXPECT_FALSE(office::params_omitted(*office::ppt_ready_payload("c", "ppt_create", r)));
  // No payload is built for an empty outline, for an action that makes no deck, or for a result
  // that has a status but no `ok`.
  Json no_outline = r;
  no_outline["resolved_params"]["outline"] = Json::array();
  EXPECT_FALSE(office::ppt_ready_payload("c", "ppt_create", no_outline));
  EXPECT_FALSE(office::ppt_ready_payload("c", "inspect_ppt", r));
  Json status_only = r;
  status_only.erase("ok");
  status_only["status"] = "done";
  EXPECT_FALSE(office::ppt_ready_payload("c", "ppt_create", status_only));
}

}  // namespace deck_commit_test
