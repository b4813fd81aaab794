// Stamping a run's identity into event payloads, and the crash guard of child-run workers.
#include "run_records/run_identity.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/run/worker_guard.h"
#include "support/recording_app.h"

namespace {

using run_records::RunIdentity;

TEST(RunIdentityStamp, AddsPresentPartsAndKeepsKeyPositions) {
  // Braces fill the fields by position, so the order of members in the struct matters here. The
  // three unset ones at the end leave no key in the payload, not even a null.
  const RunIdentity root{"run_1", "ses_1", "prj_1", "usr_1", "user", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(oxv::json::compact(root.stamp(oxv::Json{{"a", 1}})),
            R"({"a":1,"run_id":"run_1","session_id":"ses_1","project_id":"prj_1","principal_id":"usr_1","principal_type":"user"})");
  // Keys can only be added to an object, so arrays and plain strings come back as they were.
  EXPECT_EQ(root.stamp(oxv::Json::array({1})), oxv::Json::array({1}));
  EXPECT_EQ(root.stamp("text"), "text");

  RunIdentity child;
  child.run_id = "run_3";
  child.root_run_id = "run_1";
  child.parent_run_id = "run_2";
  child.delegation_depth = 2;
  // run_id is overwritten in place and stays first. session_id keeps "own" because this child has
  // no session to write over it. Keys the payload lacked go to the end, after x.
  EXPECT_EQ(oxv::json::compact(child.stamp(oxv::Json{{"run_id", "old"}, {"session_id", "own"}, {"x", true}})),
            R"({"run_id":"run_3","session_id":"own","x":true,"root_run_id":"run_1","parent_run_id":"run_2","delegation_depth":2})");
}

// Events and the audit log carry the same identity: stamping an empty payload gives the stored form, and
// the stored form reads back as the identity it came from.
TEST(RunIdentityRecord, StampAndStoredFormAgree) {
  RunIdentity child;
  child.run_id = "run_3";
  child.session_id = "ses_1";
  child.root_run_id = "run_1";
  child.parent_run_id = "run_2";
  // Zero is a set value: it must be written and read back as 0, not dropped like an absent depth.
  child.delegation_depth = 0;
  const RunIdentity cases[] = {
      {"run_1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"run_1", "ses_1", "prj_1", "usr_1", "user", std::nullopt, std::nullopt, std::nullopt},
      child,
  };
  for (const auto& id : cases) {
    const oxv::Json stored = oxv::encode(id);
    // Comparing compact text makes the key order part of the agreement, not just the values.
    EXPECT_EQ(oxv::json::compact(id.stamp(oxv::Json::object())), oxv::json::compact(stored)) << id.run_id;
    auto back = oxv::decode<RunIdentity>(stored);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, id);
  }
  // run_id is the one required field; the first case above decodes with nothing else set.
  EXPECT_EQ(oxv::decode<RunIdentity>(oxv::Json{{"session_id", "s"}}).error(), "missing field `run_id`");
}

TEST(WorkerGuard, TurnsCrashesIntoTheFixedError) {
  using agent::run::ChildWorkerInputs;
  using agent::run::WorkerResult;
  oxv::testing::RecordingApp app;

  ChildWorkerInputs crashing;
  // A replacement runner needs no app, so none is set. The thrown text "boom" does not reach the
  // error, which is the fixed one.
  crashing.replacement_runner = [](ChildWorkerInputs&) -> WorkerResult { throw std::runtime_error("boom"); };
  EXPECT_EQ(agent::run::catch_worker_panic(std::move(crashing)).error(), agent::run::kWorkerPanicked);

  ChildWorkerInputs throwing_other;
  throwing_other.app = &app;
  // An int does not derive from std::exception, so the guard has to catch any type. The message is
  // spelled out below, which pins its wording as a comparison with the constant would not.
  throwing_other.run_loop = [](platform::AppHandle&) -> WorkerResult { throw 42; };
  EXPECT_EQ(agent::run::catch_worker_panic(std::move(throwing_other)).error(),
            "agent_worker_panicked: 后台任务异常，本次运行已停止，请重试。");

  bool ran = false;
  ChildWorkerInputs without_app;
  // The loop takes its app by reference, so a null pointer has to be refused before the call; the
  // ran flag proves that the loop was not entered.
  without_app.run_loop = [&](platform::AppHandle&) -> WorkerResult {
    ran = true;
    return agent::AgentOutcome{};
  };
  EXPECT_EQ(agent::run::catch_worker_panic(std::move(without_app)).error(), agent::run::kWorkerMissingApp);
  EXPECT_FALSE(ran);

  ChildWorkerInputs replaced;
  // The replacement receives the inputs themselves, and a null app is no error on this path.
  replaced.replacement_runner = [](ChildWorkerInputs& inputs) -> WorkerResult {
    agent::AgentOutcome outcome;
    outcome.reply = inputs.app == nullptr ? "no app" : "app";
    return outcome;
  };
  EXPECT_EQ(agent::run::catch_worker_panic(std::move(replaced))->reply, "no app");

  ChildWorkerInputs normal;
  normal.app = &app;
  normal.run_loop = [](platform::AppHandle&) -> WorkerResult {
    agent::AgentOutcome outcome;
    outcome.steps_used = 3;
    return outcome;
  };
  EXPECT_EQ(agent::run::catch_worker_panic(std::move(normal))->steps_used, 3u);
}

}  // namespace
