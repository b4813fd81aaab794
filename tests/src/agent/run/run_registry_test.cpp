// The run registry: admission of root and child runs with every refusal, finishing with usage roll-up,
// retention of finished runs, budgets, steering, cancellation of subtrees, the read-only views with
// their JSON forms, and many threads using one registry at once.
#include "agent/run/run_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "common/text.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using agent_records::run::BudgetGrant;
using agent_records::run::RunGrants;
using agent::run::RunRegistry;
using agent_records::run::RunSpec;
using agent_records::run::RunStatus;
using agent_records::run::RunUsage;

// Leaves the grants, lock digest and model catalog version unset, so a child built from this spec
// passes the snapshot checks only under a parent that leaves them unset too. The step limit of 12
// and the depth of 8 show up again in the JSON expected by the views test.
RunSpec rr_spec(std::optional<std::string> session, std::optional<std::string> project, std::string agent = "agent.root",
                BudgetGrant budget = {}) {
  RunSpec spec;
  spec.scope.session_id = std::move(session);
  spec.scope.project_id = std::move(project);
  spec.package.agent_id = std::move(agent);
  spec.budget = budget;
  spec.max_steps = 12;
  spec.max_delegation_depth = 8;
  return spec;
}

// The fixed two steps are what the views test later expects as steps_used in the result and state
// JSON.
agent::AgentOutcome rr_outcome(std::string reply, agent::StopReason reason = agent::StopReason::finished) {
  agent::AgentOutcome outcome;
  outcome.reply = std::move(reply);
  outcome.steps_used = 2;
  outcome.stopped_reason = reason;
  return outcome;
}

// A refusal is a non-fatal failure and yields an empty id, so the calling test carries on and its
// later lookups find no run. The error is streamed only when the expectation fails, so error() is
// not read from a granted ticket. No parallel limit is passed.
std::string rr_root(RunRegistry& runs, std::optional<std::string> session, std::string project = "prj",
                    BudgetGrant budget = {}) {
  auto ticket = runs.try_begin_root(rr_spec(std::move(session), project, "agent.root", budget), std::nullopt);
  EXPECT_TRUE(ticket) << ticket.error();
  return ticket ? ticket->run_id : std::string();
}

// The project is fixed to "prj", so the parent must belong to that project or admission is
// refused. Without a session argument the child carries none; it does not take over its parent's.
std::string rr_child(RunRegistry& runs, const std::string& parent, std::string agent, BudgetGrant budget = {},
                     std::optional<std::string> session = std::nullopt) {
  auto ticket = runs.try_begin_child(parent, rr_spec(std::move(session), "prj", std::move(agent), budget), std::nullopt);
  EXPECT_TRUE(ticket) << ticket.error();
  return ticket ? ticket->run_id : std::string();
}

// Records each running count the registry reports, in order, so a test can compare the whole
// sequence. The vector has no lock, which suits single-threaded tests; the threaded test below
// uses an observer without state.
class RrCounter : public agent::run::ActiveRunsObserver {
 public:
  void sync_active_runs(std::size_t running) override { seen.push_back(running); }
  std::vector<std::size_t> seen;
};

TEST(RunRegistryAdmission, RootRunsPerSessionAndProjectLimit) {
  auto guard = std::make_shared<RrCounter>();
  RunRegistry runs(guard);
  auto first = runs.try_begin_root(rr_spec("ses", "prj"), 2);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->run_id.starts_with("run_"));
  EXPECT_TRUE(first->run_id.ends_with("_0"));
  // Cancelling through the ticket only requests a stop. The run keeps its session and its place in
  // the project count until finish_with_usage is called for it.
  first->cancel.cancel();
  // A cancelled root that has not finished still holds its session.
  EXPECT_EQ(runs.try_begin_root(rr_spec("ses", "other"), std::nullopt).error(), "agent_run_already_active");
  // A root without a session cannot clash over one. It is the second run in "prj", which a limit
  // of 2 still admits; the next attempt finds two running and is refused.
  EXPECT_TRUE(runs.try_begin_root(rr_spec(std::nullopt, "prj"), 2));
  EXPECT_EQ(runs.try_begin_root(rr_spec("ses2", "prj"), 2).error(), "agent_project_parallel_limit:2");
  // A limit of 0 means no limit: this becomes the third run in "prj" although the call above was
  // refused at two.
  EXPECT_TRUE(runs.try_begin_root(rr_spec("ses3", "prj"), 0));
  // Without a project there is nothing to count against, so even a limit of 1 admits this root
  // while three others run.
  EXPECT_TRUE(runs.try_begin_root(rr_spec("ses4", std::nullopt), 1));
  // Finishing, unlike cancelling, frees the session, so "ses" can start a new root on the next
  // line.
  runs.finish_with_usage(first->run_id, rr_outcome("done"), {});
  EXPECT_TRUE(runs.try_begin_root(rr_spec("ses", "prj"), std::nullopt));
  // Four admissions count up to 4, the finish brings 3 and the last admission 4 again. The refused
  // attempts and the cancel add no entry.
  EXPECT_EQ(guard->seen, (std::vector<std::size_t>{1, 2, 3, 4, 3, 4}));

  auto clamp_low = runs.try_begin_root(rr_spec(std::nullopt, std::nullopt), std::nullopt);
  RunSpec deep = rr_spec(std::nullopt, std::nullopt);
  // The requested depth is clamped to the range 1 to 8 instead of being refused: 12 is stored as
  // 8, and 0 as 1.
  deep.max_delegation_depth = 12;
  auto clamp_high = runs.try_begin_root(deep, std::nullopt);
  RunSpec shallow = rr_spec(std::nullopt, std::nullopt);
  shallow.max_delegation_depth = 0;
  auto clamp_zero = runs.try_begin_root(shallow, std::nullopt);
  EXPECT_EQ(runs.state(clamp_high->run_id)->spec.max_delegation_depth, 8);
  EXPECT_EQ(runs.state(clamp_zero->run_id)->spec.max_delegation_depth, 1);
  // A root names itself as the root of its lineage, so code that follows root_run_id needs no
  // special case for it.
  EXPECT_EQ(runs.state(clamp_low->run_id)->lineage.root_run_id, clamp_low->run_id);
  EXPECT_EQ(runs.invariant_violation(), std::nullopt);
}

TEST(RunRegistryAdmission, ChildChecksInOrder) {
  oxv::testing::TempHome home;
  const fsys::path base = home.root() / "scopes";
  fsys::create_directories(base / "work" / "sub");
  // "workshop" begins with the same letters as "work" but is a sibling directory. It exists so
  // that a scope check comparing plain text prefixes would wrongly accept it.
  fsys::create_directories(base / "workshop");

  RunRegistry runs;
  // Only tokens are budgeted. The zeros for cost and wall time give children nothing to draw on,
  // as the request for a cost of 1 further down shows.
  RunSpec parent_spec = rr_spec("ses", "prj", "agent.root", {1000, 0, 0});
  parent_spec.scope.lock_digest = "lock1";
  parent_spec.grants = RunGrants{{"read", "write"}, {"workspace_write"}, {(base / "work").string()}};
  auto parent = runs.try_begin_root(parent_spec, 5);
  ASSERT_TRUE(parent) << parent.error();
  const std::string p = parent->run_id;

  // Starts from a child that matches the parent's project and lock digest, then lets the caller
  // change one thing, so each refusal below can be traced to that single edit. No separate grant
  // ceiling is passed.
  auto child = [&](auto edit) {
    RunSpec spec = rr_spec(std::nullopt, "prj", "agent.child");
    spec.scope.lock_digest = "lock1";
    edit(spec);
    return runs.try_begin_child(p, spec, std::nullopt);
  };
  const auto keep = [](RunSpec&) {};
  EXPECT_EQ(runs.try_begin_child("run_missing", rr_spec(std::nullopt, "prj"), std::nullopt).error(),
            "agent_parent_run_not_found");
  EXPECT_EQ(child([](RunSpec& s) { s.scope.project_id = "other"; }).error(), "agent_child_project_mismatch");
  // A missing project or lock digest counts as a mismatch, just like a different one; the child
  // does not silently inherit the parent's value.
  EXPECT_EQ(child([](RunSpec& s) { s.scope.project_id.reset(); }).error(), "agent_child_project_mismatch");
  EXPECT_EQ(child([](RunSpec& s) { s.scope.lock_digest.reset(); }).error(), "agent_child_lock_snapshot_mismatch");
  // The parent has no catalog version, so setting one on the child alone is already a mismatch.
  EXPECT_EQ(child([](RunSpec& s) { s.scope.model_catalog_version = "v2"; }).error(),
            "agent_child_model_catalog_snapshot_mismatch");
  EXPECT_EQ(child([](RunSpec& s) { s.package.agent_id = "agent.root"; }).error(), "agent_self_delegation_denied");
  EXPECT_EQ(child([](RunSpec& s) { s.grants.granted_tools = {"bash"}; }).error(), "agent_child_grant_escalation");
  // The directory exists, so the path resolves and the refusal comes from the scope comparison
  // itself, not from a failed lookup.
  EXPECT_EQ(child([&](RunSpec& s) { s.grants.file_scopes = {(base / "workshop").string()}; }).error(),
            "agent_child_grant_escalation");
  // A scope of blanks is empty once trimmed and gets its own error, before any question of
  // escalation.
  EXPECT_EQ(child([&](RunSpec& s) { s.grants.file_scopes = {" "}; }).error(), "agent_file_scope_empty");
  // The directory was never created, so it cannot be resolved. Only the start of the message is
  // compared, because the text after the last colon is not fixed by this test.
  EXPECT_TRUE(child([&](RunSpec& s) { s.grants.file_scopes = {(base / "nope").string()}; })
                  .error()
                  .starts_with("agent_file_scope_not_canonicalizable:" + (base / "nope").string() + ":"));
  // One token over the parent's 1000 is enough for a refusal.
  EXPECT_EQ(child([](RunSpec& s) { s.budget = {1001, 0, 0}; }).error(), "agent_parent_budget_exhausted");
  EXPECT_EQ(child([](RunSpec& s) { s.budget = {0, 1, 0}; }).error(), "agent_parent_budget_exhausted");

  auto admitted = child([&](RunSpec& s) {
    // The detour through ".." and the trailing space must both vanish: the registry stores the
    // trimmed, canonical path. The expected value below is canonicalized as well, since the
    // temporary directory may itself lie behind a symbolic link.
    s.grants = RunGrants{{"read"}, {"workspace_write"}, {(base / "work" / "sub" / ".." / "sub").string() + " "}};
    s.budget = {700, 0, 0};
    s.max_delegation_depth = 1;
  });
  ASSERT_TRUE(admitted) << admitted.error();
  const auto state = runs.state(admitted->run_id);
  EXPECT_EQ(state->spec.grants.file_scopes, std::vector<std::string>{fsys::canonical(base / "work" / "sub").string()});
  EXPECT_EQ(state->lineage.depth, 1);
  EXPECT_EQ(state->lineage.root_run_id, p);
  EXPECT_EQ(state->spec.max_delegation_depth, 1);
  // Admission reserves the child's whole budget at the parent at once, before anything is used:
  // 1000 granted minus 700 reserved leaves 300.
  EXPECT_EQ(runs.state(p)->reserved_budget, (BudgetGrant{700, 0, 0}));
  EXPECT_EQ(runs.remaining_budget(p), (BudgetGrant{300, 0, 0}));

  // Requested grants narrow the ceiling.
  RunSpec plain = rr_spec(std::nullopt, "prj", "agent.x");
  plain.scope.lock_digest = "lock1";
  // The third argument is a ceiling on the child's grants. A child that asks for nothing fits even
  // under an empty ceiling.
  EXPECT_TRUE(runs.try_begin_child(p, plain, RunGrants{{}, {}, {}}));
  RunSpec wants_read = rr_spec(std::nullopt, "prj", "agent.y");
  wants_read.scope.lock_digest = "lock1";
  wants_read.grants.granted_tools = {"read"};
  // The parent holds "read", but the ceiling for this call allows only "write". A grant has to be
  // covered by both, so the request counts as escalation.
  EXPECT_EQ(runs.try_begin_child(p, wants_read, RunGrants{{"write"}, {}, {}}).error(), "agent_child_grant_escalation");

  // The grandchild's depth 2 is above what its parent allows.
  RunSpec grandchild = rr_spec(std::nullopt, "prj", "agent.grand");
  grandchild.scope.lock_digest = "lock1";
  EXPECT_EQ(runs.try_begin_child(admitted->run_id, grandchild, std::nullopt).error(), "agent_delegation_depth_limit:1");

  // The parent's status stays running after a cancel, yet it may no longer take children. The
  // unedited spec shows that the cancel alone causes the refusal.
  runs.cancel(p);
  EXPECT_EQ(child(keep).error(), "agent_parent_run_not_running");
  EXPECT_EQ(runs.invariant_violation(), std::nullopt);

  // A root may run without a project, but it cannot delegate: the child's project has nothing to
  // be checked against.
  RunRegistry other;
  const std::string no_project = other.try_begin_root(rr_spec("s", std::nullopt), std::nullopt)->run_id;
  EXPECT_EQ(other.try_begin_child(no_project, rr_spec(std::nullopt, "prj"), std::nullopt).error(),
            "agent_parent_project_required");
}

TEST(RunRegistryAdmission, DepthAndParallelLimitsReachChildren) {
  RunRegistry runs;
  std::string parent = rr_root(runs, std::nullopt);
  // Every level gets its own agent id, because a child with the same agent as its parent is
  // refused. Eight levels are admitted, and the ninth exceeds the limit.
  for (int depth = 1; depth <= 8; ++depth) parent = rr_child(runs, parent, "agent.d" + std::to_string(depth));
  EXPECT_EQ(runs.state(parent)->lineage.depth, 8);
  EXPECT_EQ(runs.try_begin_child(parent, rr_spec(std::nullopt, "prj", "agent.d9"), std::nullopt).error(),
            "agent_delegation_depth_limit:8");

  // The limit given to the root is kept for its descendants. The root and its first child make two
  // running runs, so the second child is refused although its own call names no limit; nullopt
  // there is the grant ceiling.
  const std::string limited = runs.try_begin_root(rr_spec("s2", "lim"), 2)->run_id;
  RunSpec kid = rr_spec(std::nullopt, "lim", "agent.k");
  ASSERT_TRUE(runs.try_begin_child(limited, kid, std::nullopt));
  kid.package.agent_id = "agent.k2";
  EXPECT_EQ(runs.try_begin_child(limited, kid, std::nullopt).error(), "agent_project_parallel_limit:2");
}

TEST(RunRegistryFinish, RollsUsageUpAndReleasesReservations) {
  RunRegistry runs;
  const std::string root = rr_root(runs, "ses", "prj", {1000, 0, 0});
  runs.note_usage(root, {300, 5, 0});
  // Usage reports are merged by taking the larger value per field, not by adding: {300,5,0} and
  // {200,9,1} give {300,9,1}. Repeating or reordering reports therefore cannot count usage twice.
  runs.note_usage(root, {200, 9, 1});
  EXPECT_EQ(runs.direct_usage(root), (RunUsage{300, 9, 1}));
  // The root has used 300 of its 1000 tokens, so this child reserves all of the remaining 700 and
  // a request for a single token more fails.
  const std::string child = rr_child(runs, root, "agent.child", {700, 0, 0});
  EXPECT_EQ(runs.try_begin_child(root, rr_spec(std::nullopt, "prj", "agent.c2", {1, 0, 0}), std::nullopt).error(),
            "agent_parent_budget_exhausted");
  // This reservation is taken from the child's 700, not from the root directly.
  const std::string grandchild = rr_child(runs, child, "agent.grand", {100, 0, 0});

  // Finishing swaps the reservation for real usage: the 700 are released and 50 are added to the
  // root's 300. That makes 350 used and 650 left of 1000.
  runs.finish_with_usage(child, rr_outcome("child done"), {50, 0, 0});
  EXPECT_EQ(runs.state(root)->reserved_budget, (BudgetGrant{0, 0, 0}));
  EXPECT_EQ(runs.state(root)->usage, (RunUsage{350, 9, 1}));
  EXPECT_EQ(runs.remaining_budget(root), (BudgetGrant{650, 0, 0}));

  // A finished root makes the grandchild's usage travel past it.
  runs.finish_with_usage(root, oxv::fail(std::string("boom")), {});
  // Both ancestors have already finished, yet each still receives the usage: the child goes from
  // 50 to 90 tokens and the root from 350 to 390. Direct usage stays apart, so the root's own 300
  // do not change.
  runs.finish_with_usage(grandchild, rr_outcome("g"), {40, 1, 2});
  EXPECT_EQ(runs.state(child)->usage, (RunUsage{90, 1, 2}));
  EXPECT_EQ(runs.state(child)->reserved_budget, (BudgetGrant{}));
  EXPECT_EQ(runs.state(root)->usage, (RunUsage{390, 10, 3}));
  EXPECT_EQ(runs.direct_usage(root), (RunUsage{300, 9, 1}));

  // A second finish and finishes of unknown runs change nothing.
  runs.finish_with_usage(child, oxv::fail(std::string("late")), {9999, 0, 0});
  runs.finish_with_usage("run_unknown", rr_outcome("x"), {});
  EXPECT_EQ(runs.state(child)->status, RunStatus::finished);
  EXPECT_EQ(runs.state(child)->reply, "child done");
  EXPECT_EQ(runs.state(root)->status, RunStatus::failed);
  EXPECT_EQ(runs.result(root)->error(), "boom");
  EXPECT_EQ(runs.result(child)->value().reply, "child done");
  EXPECT_EQ(runs.invariant_violation(), std::nullopt);

  // Only running runs take usage; steps are recorded whatever the status.
  runs.note_usage(child, {1, 1, 1});
  // Updates both the step and the step limit, so the 12 from the spec is replaced by 30 in the
  // status.
  runs.note_step(child, 4, 30);
  EXPECT_EQ(runs.direct_usage(child), (RunUsage{50, 0, 0}));
  EXPECT_EQ(runs.status(child)->step, 4u);
  EXPECT_EQ(runs.status(child)->max_steps, 30u);
}

TEST(RunRegistryFinish, KeepsSixteenFinishedLeaves) {
  RunRegistry runs;
  std::vector<std::string> leaves;
  // Sixteen finished runs are kept, so the seventeenth finish drops the oldest, leaves[0], and
  // nothing else.
  for (int i = 0; i < 17; ++i) {
    leaves.push_back(rr_root(runs, std::nullopt));
    runs.finish_with_usage(leaves.back(), rr_outcome("leaf"), {});
  }
  EXPECT_FALSE(runs.state(leaves[0]));
  EXPECT_TRUE(runs.state(leaves[1]));

  // A finished parent stays while it lists a child, however old it is.
  RunRegistry nested;
  const std::string parent = rr_root(nested, std::nullopt);
  const std::string kid = rr_child(nested, parent, "agent.kid");
  nested.finish_with_usage(parent, rr_outcome("p"), {});
  std::vector<std::string> fillers;
  const auto fill = [&] {
    fillers.push_back(rr_root(nested, std::nullopt));
    nested.finish_with_usage(fillers.back(), rr_outcome("f"), {});
  };
  // The parent and 16 fillers make 17 finished runs. The parent is the oldest, but its child still
  // runs, so the first filler is dropped in its place.
  for (int i = 0; i < 16; ++i) fill();
  EXPECT_TRUE(nested.state(parent));
  EXPECT_FALSE(nested.state(fillers[0]));
  // Age is counted from the finish, not from the start. The kid is now the newest finished run,
  // and it takes 15 more fills until it is the oldest one without children.
  nested.finish_with_usage(kid, rr_outcome("k"), {});
  for (int i = 0; i < 15; ++i) fill();
  EXPECT_FALSE(nested.state(kid));
  EXPECT_TRUE(nested.state(parent));
  // Dropping the kid also takes it off the parent's child list. That makes the parent removable,
  // but 16 finished runs remain, so it goes only with the next fill.
  EXPECT_TRUE(nested.child_list(parent).empty());
  fill();
  EXPECT_FALSE(nested.state(parent));
  EXPECT_EQ(nested.invariant_violation(), std::nullopt);
}

TEST(RunRegistryIndex, RunningAnywhereTrimsAndForgets) {
  {
    // The inner block destroys the registry while a run is still active, so the check after it
    // proves that destruction clears the process-wide index.
    RunRegistry runs;
    // The session id is indexed without its surrounding blanks, and lookups are trimmed too, so
    // both spellings below match.
    const std::string id = rr_root(runs, " ses_idx ", "prj_idx");
    EXPECT_TRUE(agent::run::is_session_running_anywhere("ses_idx"));
    EXPECT_TRUE(agent::run::is_session_running_anywhere("  ses_idx\t"));
    EXPECT_TRUE(agent::run::is_project_running_anywhere("prj_idx"));
    // Sessions and projects are indexed separately; an id of one kind is not found as the other.
    EXPECT_FALSE(agent::run::is_project_running_anywhere("ses_idx"));
    EXPECT_FALSE(agent::run::is_session_running_anywhere("  "));
    runs.finish_with_usage(id, rr_outcome("x"), {});
    EXPECT_FALSE(agent::run::is_session_running_anywhere("ses_idx"));
    rr_root(runs, std::nullopt, "prj_drop");
    EXPECT_TRUE(agent::run::is_project_running_anywhere("prj_drop"));
  }
  EXPECT_FALSE(agent::run::is_project_running_anywhere("prj_drop"));
}

TEST(RunRegistrySteering, QueuesDrainsAndRefuses) {
  RunRegistry runs;
  const std::string root = rr_root(runs, "ses");
  // A child may share the session of its running root; the one-run-per-session rule tested above
  // applies to roots.
  const std::string kid = rr_child(runs, root, "agent.kid", {}, "ses");

  EXPECT_EQ(runs.push_steer(root, " \n\t").error(), "steer_content_empty");
  std::string exact;
  // The limit counts characters, not bytes: 16000 of these take 48000 bytes in UTF-8 and are still
  // accepted, while one more is refused.
  for (int i = 0; i < 16000; ++i) exact += "汉";
  EXPECT_EQ(runs.push_steer(root, exact + "汉").error(), "steer_content_too_long:16000");
  ASSERT_TRUE(runs.push_steer(root, " ok "));
  ASSERT_TRUE(runs.push_steer(root, exact));
  EXPECT_EQ(runs.push_steer("run_none", "x").error(), "agent_run_not_found");
  EXPECT_EQ(runs.push_steer_for_session("  ", "x").error(), "session_id_required");
  // With both arguments blank, the content error is reported, so the content is checked before the
  // session.
  EXPECT_EQ(runs.push_steer_for_session("  ", " ").error(), "steer_content_empty");
  EXPECT_EQ(runs.push_steer_for_session("other", "x").error(), "agent_run_not_running");

  // By session the message reaches the root, never the child of the same session.
  auto by_session = runs.push_steer_for_session(" ses ", "  hello  ");
  ASSERT_TRUE(by_session);
  EXPECT_EQ(by_session->run_id, root);
  EXPECT_EQ(by_session->steer.content, "hello");
  EXPECT_TRUE(by_session->steer.id.starts_with("steer_"));
  EXPECT_TRUE(runs.drain_steers(kid).empty());

  // Three messages are already queued: "ok", the long one and "hello". Starting at 3 makes each
  // number equal its queue index, so m15 is the sixteenth and last.
  for (int i = 3; i < 16; ++i) ASSERT_TRUE(runs.push_steer(root, "m" + std::to_string(i)));
  // A full inbox refuses the new message and keeps the queued ones; nothing is pushed out to make
  // room.
  EXPECT_EQ(runs.push_steer(root, "17th").error(), "agent_steer_inbox_full:16");
  EXPECT_EQ(runs.push_steer_for_session("ses", "17th").error(), "agent_steer_inbox_full:16");
  auto drained = runs.drain_steers(root);
  ASSERT_EQ(drained.size(), 16u);
  EXPECT_EQ(drained[0].content, "ok");
  EXPECT_EQ(drained[2].content, "hello");
  EXPECT_EQ(drained[15].content, "m15");
  EXPECT_TRUE(runs.drain_steers(root).empty());
  // Draining gives back the full capacity, so sixteen more fit. They are also the messages that
  // must survive the cancel below.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(runs.push_steer(root, "again"));

  // A cancelled run refuses new messages but still gives up the queued ones.
  runs.cancel(root);
  EXPECT_EQ(runs.push_steer(root, "x").error(), "agent_run_not_running");
  EXPECT_EQ(runs.drain_steers(root).size(), 16u);
  EXPECT_EQ(oxv::json::compact(drained[2].to_json()),
            R"({"id":")" + drained[2].id + R"(","content":"hello","created_at_ms":)" +
                std::to_string(drained[2].created_at_ms) + "}");
}

TEST(RunRegistryCancel, SubtreesSessionsAndFinishedRuns) {
  RunRegistry runs;
  const std::string root = rr_root(runs, "ses");
  const std::string running_kid = rr_child(runs, root, "agent.a");
  const std::string done_kid = rr_child(runs, root, "agent.b");
  const std::string grand = rr_child(runs, done_kid, "agent.c");
  // The finished run now sits between the root and a grandchild that is still running, so the
  // cancels below show how a subtree walk treats it.
  runs.finish_with_usage(done_kid, rr_outcome("b"), {});

  // Cancelling a finished run does nothing, even for its running child.
  runs.cancel(done_kid);
  EXPECT_FALSE(runs.state(grand)->cancel_requested);

  // The walk passes through the finished run to reach the grandchild but leaves that run unmarked.
  // Only the run named in the call gets "cancel_requested"; those below it get "parent_cancelled".
  runs.cancel(root);
  EXPECT_EQ(runs.state(root)->cancellation_reason, "cancel_requested");
  EXPECT_EQ(runs.state(running_kid)->cancellation_reason, "parent_cancelled");
  EXPECT_EQ(runs.state(grand)->cancellation_reason, "parent_cancelled");
  EXPECT_FALSE(runs.state(done_kid)->cancel_requested);
  EXPECT_FALSE(runs.state(done_kid)->cancellation_reason);
  // A cancel sets a flag and a reason; the status changes only when the run is finished.
  EXPECT_EQ(runs.state(root)->status, RunStatus::running);
  runs.cancel("run_unknown");

  RunRegistry by_session;
  const std::string s_root = rr_root(by_session, "s1");
  const std::string same = rr_child(by_session, s_root, "agent.same", {}, "s1");
  const std::string other = rr_child(by_session, same, "agent.other", {}, "s2");
  const std::string none = rr_child(by_session, s_root, "agent.none");
  const std::string elsewhere = rr_root(by_session, "s3");
  // The session id is matched exactly as given here, unlike in push_steer_for_session, so the
  // leading space means no run is found.
  by_session.cancel_session(" s1");
  EXPECT_FALSE(by_session.state(s_root)->cancel_requested);
  by_session.cancel_session("s1");
  EXPECT_EQ(by_session.state(s_root)->cancellation_reason, "cancel_requested");
  // This run belongs to the session itself, so it keeps the direct reason even though its parent
  // is cancelled in the same call. Runs below with another session or none are reached only
  // through their parent.
  EXPECT_EQ(by_session.state(same)->cancellation_reason, "cancel_requested");
  EXPECT_EQ(by_session.state(other)->cancellation_reason, "parent_cancelled");
  EXPECT_EQ(by_session.state(none)->cancellation_reason, "parent_cancelled");
  EXPECT_FALSE(by_session.state(elsewhere)->cancel_requested);
}

TEST(RunRegistryViews, StatesResultsChildrenAndJson) {
  RunRegistry runs;
  const std::string root = rr_root(runs, "ses");
  const std::string a = rr_child(runs, root, "agent.a", {}, "ses");
  const std::string b = rr_child(runs, root, "agent.b");
  const std::string grand = rr_child(runs, a, "agent.g");

  // The order is level by level: the root, then its children as they were admitted, then the
  // grandchild.
  EXPECT_EQ(runs.subtree_ids(root), (std::vector<std::string>{root, a, b, grand}));
  EXPECT_TRUE(runs.subtree_ids("run_none").empty());
  EXPECT_EQ(runs.child_list(root).size(), 2u);
  EXPECT_TRUE(runs.child_list(grand).empty());
  // The child views answer for direct children only; a grandchild is treated as not found.
  EXPECT_FALSE(runs.child_status(root, grand));
  EXPECT_FALSE(runs.child_typed_result(root, grand));
  // A running run has no result yet, and neither has an unknown one, so an empty result alone does
  // not tell the two apart.
  EXPECT_FALSE(runs.result(root));
  EXPECT_FALSE(runs.result("run_none"));
  EXPECT_EQ(runs.running().size(), 4u);
  EXPECT_EQ(runs.running().front().run_id, root);

  // Disposition: running and uncancelled counts as finished, a cancel reason as cancelled, failure first.
  EXPECT_EQ(runs.child_typed_result(root, a)->disposition, agent_records::run::ChildDisposition::finished);
  EXPECT_EQ(runs.child_typed_result(root, a)->status, RunStatus::running);
  runs.cancel(a);
  EXPECT_EQ(runs.child_typed_result(root, a)->disposition, agent_records::run::ChildDisposition::cancelled);
  // The cancel reason from above is still set, but the error takes precedence, so the disposition
  // moves from cancelled to failed.
  runs.finish_with_usage(a, oxv::fail(std::string("broke")), {});
  EXPECT_EQ(runs.child_typed_result(root, a)->disposition, agent_records::run::ChildDisposition::failed);
  std::string long_reply;
  // One character over the 8000 that are kept. The cut reply has 8000 characters plus the
  // ellipsis, 8001 again, so the count alone would not reveal the cut and the ending is checked as
  // well.
  for (int i = 0; i < 8001; ++i) long_reply += "字";
  // The run ends as finished, but its stop reason alone makes the disposition cancelled, with no
  // cancel call on it.
  runs.finish_with_usage(b, rr_outcome(long_reply, agent::StopReason::cancelled), {3, 4, 5});
  // Artifact ids can still be attached after the run has finished, and they appear in the typed
  // result.
  runs.set_result_artifact_ids(b, {"art_1"});
  runs.attach_task(b, "task_1");
  const auto typed = runs.child_typed_result(root, b);
  EXPECT_EQ(typed->disposition, agent_records::run::ChildDisposition::cancelled);
  EXPECT_EQ(oxv::text::char_count(*typed->reply), 8001u);
  EXPECT_TRUE(typed->reply->ends_with("字…"));
  oxv::Json without_reply = typed->to_json();
  without_reply.erase("reply");
  EXPECT_EQ(oxv::json::compact(without_reply),
            R"({"run_id":")" + b + R"(","agent_id":"agent.b","disposition":"cancelled","status":"finished","steps_used":2,)"
            R"("stopped_reason":"cancelled","completion_state":"complete","usage":{"tokens":3,"cost_micros":4,"wall_time_ms":5},)"
            R"("artifact_ids":["art_1"]})");
  const auto message = typed->to_bounded_message();
  EXPECT_EQ(message.role, "assistant");
  EXPECT_EQ(oxv::json::parse(*message.content).value(), typed->to_json());

  // Exactly 8000 characters is the boundary and passes without a cut or an ellipsis.
  runs.finish_with_usage(grand, rr_outcome(std::string(8000, 'x')), {});
  EXPECT_EQ(runs.child_typed_result(a, grand)->reply, std::string(8000, 'x'));

  const auto failed_json = runs.child_typed_result(root, a)->to_json();
  // A failed run has no reply, stop reason or completion state, and those keys are left out
  // instead of being written as null.
  EXPECT_EQ(oxv::json::compact(failed_json),
            R"({"run_id":")" + a + R"(","agent_id":"agent.a","disposition":"failed","status":"failed","error":"broke",)"
            R"("cancellation_reason":"cancel_requested","steps_used":0,"usage":{"tokens":0,"cost_micros":0,"wall_time_ms":0},"artifact_ids":[]})");

  const auto root_state = agent_records::run::run_state_to_value(*runs.state(root));
  EXPECT_FALSE(root_state["lineage"].contains("parent_run_id"));
  EXPECT_EQ(root_state["lineage"]["depth"], 0);
  EXPECT_FALSE(root_state.contains("finished_at_ms"));
  std::vector<std::string> keys;
  for (const auto& item : root_state.items()) keys.push_back(item.key());
  // The keys are compared in sequence, so this fixes the order of the JSON fields as well as which
  // ones a running root has.
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "spec", "lineage", "status", "usage", "reserved_budget", "step",
                                            "max_steps", "started_at_ms", "cancel_requested", "result_artifact_ids"}));
  EXPECT_EQ(oxv::json::compact(root_state["spec"]),
            R"({"scope":{"session_id":"ses","project_id":"prj","delegation_authorized":false},)"
            R"("principal":{"principal_id":"","principal_type":""},"package":{"agent_id":"agent.root","agent_version":"","package_digest":""},)"
            R"("grants":{"granted_tools":[],"granted_permissions":[],"file_scopes":[]},)"
            R"("budget":{"token_budget":0,"cost_budget_micros":0,"wall_time_budget_ms":0},"max_steps":12,"max_delegation_depth":8})");
  const auto b_state = agent_records::run::run_state_to_value(*runs.state(b));
  EXPECT_EQ(b_state["lineage"]["parent_run_id"], root);
  EXPECT_TRUE(b_state.contains("finished_at_ms"));
  EXPECT_EQ(b_state["steps_used"], 2);
  EXPECT_EQ(b_state["result_artifact_ids"], oxv::Json::array({"art_1"}));

  const auto view = runs.status(b)->to_json();
  // The step here is the one set by note_step, which was not called for this run, so it stays 0
  // although the outcome reported two steps.
  EXPECT_EQ(oxv::json::compact(view), R"({"run_id":")" + b + R"(","project_id":"prj","status":"finished","step":0,"max_steps":12,"started_at_ms":)" +
                                          std::to_string(runs.status(b)->started_at_ms) + R"(,"finished_at_ms":)" +
                                          std::to_string(*runs.status(b)->finished_at_ms) + R"(,"cancel_requested":false})");
  EXPECT_EQ(runs.result(a)->error(), "broke");
}

TEST(RunRegistryJson, BudgetGrantAndProcessPolicyReaders) {
  using agent_records::run::budget_grant_from_json_map;
  // An object is read by field name, so the order of the keys does not matter and the unknown "x"
  // is ignored. An array is read by position and must have exactly three elements.
  EXPECT_EQ(budget_grant_from_json_map(oxv::Json::parse(R"({"wall_time_budget_ms":3,"token_budget":1,"cost_budget_micros":2,"x":0})")),
            (BudgetGrant{1, 2, 3}));
  EXPECT_EQ(budget_grant_from_json_map(oxv::Json::parse("[1,2,3]")), (BudgetGrant{1, 2, 3}));
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"token_budget":1,"cost_budget_micros":2})", "missing field `wall_time_budget_ms`"},
      {"[1,2]", "invalid length 2, expected struct BudgetGrant with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct BudgetGrant"},
      {R"({"token_budget":-1,"cost_budget_micros":2,"wall_time_budget_ms":3})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(budget_grant_from_json_map(oxv::Json::parse(c.text)).error(), c.error) << c.text;
  // The repeated key has to survive parsing for the reader to notice it, which is why this case
  // uses its own parse function and stands outside the table.
  auto repeated = oxv::json::parse_keeping_repeats(R"({"token_budget":1,"token_budget":1,"cost_budget_micros":2,"wall_time_budget_ms":3})");
  EXPECT_EQ(budget_grant_from_json_map(*repeated).error(), "duplicate field `token_budget`");

  auto policy = agent_records::run::process_policy_from_json_map(oxv::Json::parse(R"({"timeout_ms":5,"other":1})"));
  ASSERT_TRUE(policy);
  EXPECT_EQ(oxv::json::compact(agent_records::run::process_policy_to_value(*policy)), R"({"timeout_ms":5})");
}

// Many threads admit, steer, cancel and finish runs of a few sessions and projects at once; after every
// operation the registry's own bookkeeping must still hold, and no operation may be lost.
TEST(RunRegistryConcurrency, ManyThreadsKeepTheInvariants) {
  // Discards the counts and holds no state, so it needs no locking of its own when several threads
  // use the registry.
  struct Quiet : agent::run::ActiveRunsObserver {
    void sync_active_runs(std::size_t) override {}
  };
  RunRegistry runs(std::make_shared<Quiet>());
  constexpr int kThreads = 8;
  constexpr int kIterations = 20000;
  std::atomic<int> admitted{0};
  std::atomic<int> finished{0};
  std::atomic<bool> broken{false};
  // Guards the failure text, which several workers may write. The final check reads it without the
  // lock, after all threads have been joined.
  std::mutex failure_mutex;
  std::string failure;

  auto worker = [&](int seed) {
    // Fixed seeds give each thread the same random sequence in every run; only the interleaving of
    // the threads varies.
    std::mt19937 rng(seed);
    // Holds the runs this thread admitted and has not finished. No other thread finishes them, so
    // each run is finished exactly once, although others may cancel it through its session.
    std::vector<std::string> mine;
    for (int i = 0; i < kIterations && !broken; ++i) {
      const int op = rng() % 6;
      const std::string session = "ses" + std::to_string(rng() % 4);
      const std::string project = "prj" + std::to_string(rng() % 2);
      // An empty list also forces an admission, because the other branches take a remainder by
      // mine.size() and would divide by zero.
      if (op == 0 || mine.empty()) {
        // Refusals are expected here, since eight threads compete for four sessions and six places
        // per project. Only granted tickets are counted.
        auto ticket = runs.try_begin_root(rr_spec(session, project, "agent.r", {1000, 1000, 1000}), 6);
        if (ticket) {
          mine.push_back(ticket->run_id);
          ++admitted;
        }
      } else if (op == 1) {
        // The project is drawn at random and may differ from the parent's, and the parent may be
        // cancelled or short of budget, so this branch exercises refusals as well as admissions.
        auto ticket = runs.try_begin_child(mine[rng() % mine.size()],
                                           rr_spec(std::nullopt, project, "agent.c" + std::to_string(rng() % 3),
                                                   {rng() % 300, rng() % 300, 0}),
                                           std::nullopt);
        if (ticket) {
          mine.push_back(ticket->run_id);
          ++admitted;
        }
      } else if (op == 2) {
        const size_t at = rng() % mine.size();
        runs.finish_with_usage(mine[at], rr_outcome("r"), {rng() % 50, rng() % 50, rng() % 50});
        mine.erase(mine.begin() + at);
        ++finished;
      } else if (op == 3) {
        (void)runs.push_steer(mine[rng() % mine.size()], "steer");
        (void)runs.push_steer_for_session(session, "steer");
        (void)runs.drain_steers(mine[rng() % mine.size()]);
      } else if (op == 4) {
        // One in four of these cancels hits a whole session, which can include runs admitted by
        // other threads. Cancelled runs stay in the list, as they must still be finished.
        if (rng() % 4 == 0) runs.cancel_session(session);
        else runs.cancel(mine[rng() % mine.size()]);
      } else {
        (void)runs.remaining_budget(mine[rng() % mine.size()]);
        (void)runs.running();
        (void)runs.child_list(mine[rng() % mine.size()]);
        runs.note_usage(mine[rng() % mine.size()], {rng() % 100, 0, 0});
      }
      // Checked after each operation while other threads keep working, so a violation is caught
      // close to its cause. Setting the flag makes all workers leave their loops.
      if (auto violation = runs.invariant_violation()) {
        std::lock_guard lock(failure_mutex);
        failure = *violation;
        broken = true;
      }
    }
    // Finishes whatever is left, even after an early stop, so that the counts can match and the
    // registry ends with nothing running.
    for (const auto& id : mine) {
      runs.finish_with_usage(id, rr_outcome("end"), {});
      ++finished;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, 1000 + t);
  for (auto& thread : threads) thread.join();

  EXPECT_FALSE(broken) << failure;
  EXPECT_EQ(runs.invariant_violation(), std::nullopt);
  EXPECT_TRUE(runs.running().empty());
  EXPECT_EQ(admitted.load(), finished.load());
  // Keeps the test from passing when almost everything was refused: more than 160 admissions are
  // needed out of up to 160000 operations.
  EXPECT_GT(admitted.load(), kThreads * 20);
  // The process-wide index must be emptied by the finishes alone, because the registry still
  // exists at this point.
  EXPECT_FALSE(agent::run::is_project_running_anywhere("prj0"));
}

}  // namespace
