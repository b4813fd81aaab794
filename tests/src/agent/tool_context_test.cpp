// Tool outputs as the model reads them, artifact outputs, consent through ToolContext::confirm and the
// shared plan tracker.
#include "agent/tool_context.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using agent::approval::ApprovalOutcome;
using agent_records::tool::FileBlock;
using agent_records::tool::TextBlock;
using agent::tool::ToolContext;
using agent_records::tool::ToolOutput;

TEST(ToolOutput, RendersForTheModel) {
  // Text blocks are joined by line feeds, but no separator is added while the result is still
  // empty: "" and "second" give "second", whereas "a", "" and "b" give "a\n\nb". A file appears
  // only as its name and media type, never its data. The structured value is printed when there
  // are no blocks.
  struct Case {
    const char* what;
    ToolOutput output;
    std::string expected;
  } cases[] = {
      {"nothing", ToolOutput{}, ""},
      {"text then unnamed file", ToolOutput{{TextBlock{"结果"}, FileBlock{"aGVsbG8=", "image/png", std::nullopt}}, nullptr},
       "结果\n[文件 未命名 (image/png)]"},
      {"named file, data never shown", ToolOutput{{FileBlock{"aGVsbG8=", "image/jpeg", "a.jpg"}}, nullptr},
       "[文件 a.jpg (image/jpeg)]"},
      {"text wins over structured", ToolOutput{{TextBlock{"t"}}, oxv::Json::parse(R"({"ok":true})")}, "t"},
      {"structured only", ToolOutput{{}, oxv::Json::parse(R"({"ok":true,"a":[1,"x"]})")}, R"({"ok":true,"a":[1,"x"]})"},
      {"empty text first", ToolOutput{{TextBlock{""}, TextBlock{"second"}}, nullptr}, "second"},
      {"lines, no trailing feed", ToolOutput{{TextBlock{"a"}, TextBlock{""}, TextBlock{"b"}}, nullptr}, "a\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.output.to_model_string(), c.expected) << c.what;

  EXPECT_EQ(ToolOutput::text(std::string("owned")).to_model_string(), "owned");
  // Plain text leaves the structured part null, not an empty object.
  EXPECT_TRUE(ToolOutput::text(std::string_view("borrowed")).structured.is_null());
}

TEST(ToolOutput, ArtifactTextAndStructuredFacts) {
  // A local type is enough here, since the call only needs a record with these four members.
  struct TcArtifact {
    std::string artifact_id = "art_1";
    std::string media_type = "application/pdf";
    // The largest 64-bit unsigned value, 2^64 - 1. It would be altered by a detour through a
    // signed integer or a double, both in the text and in the JSON.
    uint64_t size_bytes = 18446744073709551615ull;
    std::string sha256 = std::string(64, 'a');
  } record;
  const auto out = ToolOutput::artifact(record);
  EXPECT_EQ(out.to_model_string(), "已登记工件 art_1（application/pdf，18446744073709551615 字节）");
  EXPECT_EQ(oxv::json::compact(out.structured),
            R"({"artifact_id":"art_1","media_type":"application/pdf","size_bytes":18446744073709551615,"sha256":")" +
                record.sha256 + R"("})");
  EXPECT_TRUE(out.structured["size_bytes"].is_number_unsigned());
}

// Stands in for the user with one fixed answer and keeps a line for each request, so a test can
// check what reached the broker as well as what came back.
class TcRecordingBroker : public agent::approval::ApprovalBroker {
 public:
  explicit TcRecordingBroker(ApprovalOutcome answer) : answer_(answer) {}
  ApprovalOutcome ask(platform::AppHandle*, const run_records::RunIdentity& identity, std::string_view kind,
                      std::string_view title, std::string_view detail, const agent_records::CancelToken& cancel) override {
    // Recorded before the cancel check, so a cancelled request is listed too.
    asked.push_back(fmt_request(identity, kind, title, detail));
    // Cancellation takes precedence over the fixed answer.
    if (cancel.is_cancelled()) return ApprovalOutcome::cancelled;
    return answer_;
  }
  std::vector<std::string> asked;

 private:
  static std::string fmt_request(const run_records::RunIdentity& identity, std::string_view kind,
                                 std::string_view title, std::string_view detail) {
    // Joined into one string so that a whole request can be compared at once, for example
    // "run_1|bash|执行命令|rm -rf x".
    return identity.run_id + "|" + std::string(kind) + "|" + std::string(title) + "|" + std::string(detail);
  }
  ApprovalOutcome answer_;
};

TEST(ToolContextConfirm, AsksTheBrokerOrRefusesWithoutChannel) {
  ToolContext context;
  context.identity.run_id = "run_1";
  // Without a broker nothing can consent, also for a shell command in a read-only run.
  for (bool write_allowed : {false, true}) {
    context.write_allowed = write_allowed;
    EXPECT_EQ(context.confirm("bash", "执行命令", "ls"), ApprovalOutcome::no_channel);
    EXPECT_EQ(context.confirm("process", "运行进程？", "x"), ApprovalOutcome::no_channel);
  }

  // The answer is `denied` because it differs from `no_channel`, so the checks below show that the
  // broker really was asked.
  auto broker = std::make_shared<TcRecordingBroker>(ApprovalOutcome::denied);
  context.approvals = broker;
  // With a broker present, the write flag does not settle the outcome: the request is passed on in
  // both states.
  context.write_allowed = false;
  EXPECT_EQ(context.confirm("bash", "执行命令", "rm -rf x"), ApprovalOutcome::denied);
  context.write_allowed = true;
  EXPECT_EQ(context.confirm("mcp.config.save:srv", "保存", "{}"), ApprovalOutcome::denied);
  EXPECT_EQ(broker->asked, (std::vector<std::string>{"run_1|bash|执行命令|rm -rf x", "run_1|mcp.config.save:srv|保存|{}"}));

  // A copy shares the cancel token with the run.
  ToolContext copy = context;
  // The copy was made before this call. It sees the cancellation only because both contexts refer
  // to one token, and it then reports `cancelled` where the broker would have said `denied`.
  context.cancel.cancel();
  EXPECT_EQ(copy.confirm("bash", "t", "d"), ApprovalOutcome::cancelled);
}

TEST(ApprovalOutcome, NamesConsentAndRefusals) {
  using agent::approval::is_consent;
  using agent::approval::outcome_name;
  using agent::approval::refusal_text;
  // Consent covers more than a direct yes: an earlier grant and an action that needs no approval
  // count as well.
  EXPECT_TRUE(is_consent(ApprovalOutcome::approved));
  EXPECT_TRUE(is_consent(ApprovalOutcome::approved_by_grant));
  EXPECT_TRUE(is_consent(ApprovalOutcome::not_required));
  for (auto refused : {ApprovalOutcome::denied, ApprovalOutcome::timed_out, ApprovalOutcome::cancelled,
                       ApprovalOutcome::no_channel}) {
    EXPECT_FALSE(is_consent(refused));
  }
  EXPECT_EQ(outcome_name(ApprovalOutcome::approved_by_grant), "approved_by_grant");
  // The name is optional, and a missing channel has none, so callers must check before using it.
  EXPECT_FALSE(outcome_name(ApprovalOutcome::no_channel).has_value());
  EXPECT_EQ(refusal_text(ApprovalOutcome::timed_out), "等待用户确认超时，操作未执行。");
  EXPECT_EQ(refusal_text(ApprovalOutcome::no_channel), "没有可用的确认通道，按最保守处理：操作未执行。");
  // An outcome that is no refusal still gets a text, the general sentence without a reason.
  EXPECT_EQ(refusal_text(ApprovalOutcome::approved), "操作未执行。");
}

// The tracker is copied into a context and that context is copied again, yet a replacement made
// through the last copy must be visible in the first tracker.
TEST(PlanTracker, CopiesShareOneList) {
  agent::tool::PlanTracker tracker;
  EXPECT_TRUE(tracker.latest().empty());
  ToolContext context;
  context.plan = tracker;
  ToolContext per_call = context;

  // Each replacement sets exactly two steps, which lets the reader recognise a list caught
  // halfway.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) per_call.plan.replace({{"step " + std::to_string(i), "running"}, {"last", "pending"}});
  });
  for (int i = 0; i < 200; ++i) {
    // Works on its own copy of the list, so the two size checks in the next line see the same
    // state even while the writer goes on. Empty is allowed only because the reader may run before
    // the first replacement.
    const auto seen = tracker.latest();
    EXPECT_TRUE(seen.empty() || seen.size() == 2u);
  }
  // The join comes before the final check because only then is "step 199" certain to be the last
  // list written. The thread also uses `per_call` by reference and must end before it goes out of
  // scope.
  writer.join();
  EXPECT_EQ(tracker.latest(), (std::vector<agent::tool::TrackedPlanStep>{{"step 199", "running"}, {"last", "pending"}}));
  EXPECT_EQ(oxv::json::compact(tracker.latest()[0].to_json()), R"({"title":"step 199","status":"running"})");
}

}  // namespace
