// History compaction: which runs ask the model for a summary, which reuse the stored one, what a
// failed or empty summary falls back to, and a cancel during a stalled summary request; against a real
// session store and the loopback gateway.
#include "agent/run/compact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "office_store/compaction.h"
#include "office_store/message.h"
#include "office_store/session.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

namespace compact = agent::compact;
namespace script = oxv::testing::gateway_script;
using agent_records::message::AgentMessage;
using oxv::Json;

// Two of these do not fit the history window together.
const std::string kCompactLong(13000, 'L');

// Takes any role as it is, which lets a test use one such as "critic" that has no label of its
// own.
AgentMessage compact_message(std::string role, std::string content) {
  AgentMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(CompactTranscript, LabelsRolesSkipsBlanksKeepsTheNewestPart) {
  // The five messages cover one rule each: text is trimmed, a blank message is dropped, a tool
  // result has its own label, an unknown role is shown under its own name, and a message without
  // content is dropped like a blank one.
  const std::vector<AgentMessage> older = {compact_message("user", "  目标  "), compact_message("assistant", " \n "),
                                           AgentMessage::tool_result("c1", "fs_read", " 内容\n"),
                                           compact_message("critic", "x"), AgentMessage{"assistant", std::nullopt, {}, {}, {}}};
  EXPECT_EQ(compact::older_transcript(older), "用户：目标\n工具结果：内容\ncritic：x\n");

  // "用户：", 11,997 characters and a line feed make 12,001: the first character goes.
  EXPECT_EQ(compact::older_transcript({compact_message("user", std::string(11997, 'a'))}), "户：" + std::string(11997, 'a') + "\n");
  // One letter fewer gives exactly 12,000 characters, which stay whole. The count is in
  // characters, not bytes: the label counts as three although it takes nine bytes in UTF-8.
  EXPECT_EQ(compact::older_transcript({compact_message("user", std::string(11996, 'a'))}), "用户：" + std::string(11996, 'a') + "\n");
}

// One session and what a run should make of it: the messages and record stored beforehand, the
// gateway's answer, and the history and record expected afterwards.
struct CompactCase {
  std::string name;
  std::vector<AgentMessage> messages;
  std::optional<office_store::CompactionRecord> record;
  std::optional<Json> reply;  // none: no request expected
  std::optional<std::string> summary;  // the summary the history starts with; none: no system message
  // How many of the newest messages follow the summary word for word.
  size_t recent = 0;
  std::optional<uint64_t> stored_total;  // the record's covered total afterwards
};

TEST(CompactHistory, SummarisesOnlyWhenNeeded) {
  const auto u = [](std::string text) { return AgentMessage::user(std::move(text)); };
  const auto a = [](std::string text) { return AgentMessage::assistant_text(std::move(text)); };
  // The content is only blanks and the text sits in reasoning_content, which then has to serve as
  // the summary.
  const Json reasoning_reply = Json::parse(
      R"({"json":{"choices":[{"index":0,"message":{"role":"assistant","content":"  ","reasoning_content":"{\"action\":\"go\"}"}}]}})");
  // In the three-message cases only the last message stays recent, so two are older. A record
  // covering 3 of 3 is reused, while one covering 2 of 3 is stale and brings a request. A single
  // older message brings none, even with a record that covers 0. After a new summary the covered
  // total is 3, the whole session's count and not just the two messages summarised.
  const std::vector<CompactCase> cases = {
      {"all fit", {u("hi"), a("yo")}, std::nullopt, std::nullopt, std::nullopt, 2, std::nullopt},
      {"one older, no record", {u(kCompactLong), u(kCompactLong)}, std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt},
      {"one older, old record", {u(kCompactLong), u(kCompactLong)}, office_store::CompactionRecord{"旧摘要", 0, 0}, std::nullopt,
       "旧摘要", 1, 0},
      {"record covers all", {u(kCompactLong), a("ok"), u(kCompactLong)}, office_store::CompactionRecord{"旧摘要", 3, 0},
       std::nullopt, "旧摘要", 1, 3},
      {"new messages", {u(kCompactLong), a("ok"), u(kCompactLong)}, office_store::CompactionRecord{"旧摘要", 2, 0},
       script::completion("  新摘要 \n"), "新摘要", 1, 3},
      {"no record", {u(kCompactLong), a("ok"), u(kCompactLong)}, std::nullopt, script::completion("新摘要"), "新摘要", 1, 3},
      {"gateway fails, stale record", {u(kCompactLong), a("ok"), u(kCompactLong)}, office_store::CompactionRecord{"旧摘要", 2, 0},
       script::status(400, "bad"), "旧摘要", 1, 2},
      {"gateway fails, no record", {u(kCompactLong), a("ok"), u(kCompactLong)}, std::nullopt, script::status(400, "bad"),
       std::nullopt, 1, std::nullopt},
      {"empty summary", {u(kCompactLong), a("ok"), u(kCompactLong)}, std::nullopt, script::completion(" "), std::nullopt, 1,
       std::nullopt},
      {"summary in reasoning", {u(kCompactLong), a("ok"), u(kCompactLong)}, std::nullopt, reasoning_reply, R"({"action":"go"})",
       1, 3},
  };
  // Home, gateway and settings are made anew for each case, so no stored record or counted request
  // reaches the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxv::testing::TempHome home;
    oxv::testing::ScriptedGateway gateway;
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
    env.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
    // With a single attempt a failing reply also makes exactly one request, which is the number
    // checked below.
    env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
    if (c.reply) gateway.push(*c.reply);

    auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", true, true, "");
    ASSERT_TRUE(session) << session.error();
    std::vector<office_store::StoredMessageInput> inputs;
    for (const auto& m : c.messages) inputs.push_back({true, true, std::nullopt, m});
    ASSERT_TRUE(office_store::office_messages_append_batch(session->id, inputs));
    if (c.record) {
      ASSERT_TRUE(office_store::office_compaction_put(session->id, c.record->text, c.record->covered_total));
    }

    // This token is never cancelled, so a fallback in these cases comes from the gateway's reply
    // alone.
    const auto history = compact::history_for_run(session->id, "tok", "model-x", agent_records::CancelToken());
    EXPECT_EQ(gateway.request_count(), c.reply ? 1u : 0u);
    // A summary adds exactly one message in front; without one the history holds only the recent
    // messages.
    ASSERT_EQ(history.size(), c.recent + (c.summary ? 1 : 0));
    if (c.summary) {
      EXPECT_EQ(history[0].role, "system");
      // Old and new summaries go into the same frame. The new one is trimmed first: the reply "
      // 新摘要 \n" arrives without its blanks and line feed.
      EXPECT_EQ(history[0].content, std::string(compact::kSummaryFrame) + *c.summary);
    }
    EXPECT_EQ(history.back(), c.messages.back());
    const auto record = office_store::office_compaction_get(session->id);
    // A failed or empty summary must neither create a record nor move its total. The stale record
    // stays at 2, so a later run still sees that it is out of date and asks again.
    EXPECT_EQ(record ? std::optional<uint64_t>(record->covered_total) : std::nullopt, c.stored_total);

    if (c.reply) {
      const Json body = gateway.requests().at(0).json();
      ASSERT_TRUE(body.is_object());
      // The whole body is compared, so an extra member would fail too. Only the first two messages
      // are sent, and as 13,000 letters exceed the transcript's 12,000 characters, the text that
      // goes out is already cut to its newest part.
      EXPECT_EQ(body, Json({{"model", "model-x"},
                            {"stream", false},
                            {"messages",
                             {{{"role", "system"}, {"content", compact::kSummaryInstruction}},
                              {{"role", "user"}, {"content", compact::older_transcript({c.messages[0], c.messages[1]})}}}}}));
    }
  }
}

TEST(CompactHistory, CancelEndsAStalledSummaryAndStoresNothing) {
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
  env.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
  // The summary would arrive a minute later; a cancelled request must not wait for it.
  Json stalled = script::completion("新摘要");
  // The delay is in milliseconds and lies well above the time limit checked at the end.
  stalled["delay_ms"] = 60000;
  gateway.push(stalled);

  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", true, true, "");
  ASSERT_TRUE(session) << session.error();
  std::vector<office_store::StoredMessageInput> inputs;
  for (auto m : {AgentMessage::user(kCompactLong), AgentMessage::assistant_text("ok"), AgentMessage::user(kCompactLong)}) {
    inputs.push_back({true, true, std::nullopt, m});
  }
  ASSERT_TRUE(office_store::office_messages_append_batch(session->id, inputs));
  // The record covers 2 of 3 messages: stale enough to cause the request, and still there as the
  // fallback once it is cancelled.
  ASSERT_TRUE(office_store::office_compaction_put(session->id, "旧摘要", 2));
  const auto before = office_store::office_compaction_get(session->id);

  agent_records::CancelToken cancel;
  std::thread canceller([&] {
    // Cancelling only after the request has reached the gateway places the cancel in the middle of
    // the wait. Sooner, it could stop the run before anything was sent. The 30 seconds keep the
    // thread from waiting for ever if no request comes.
    gateway.wait_requests(1, std::chrono::seconds(30));
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto history = compact::history_for_run(session->id, "tok", "model-x", cancel);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The join comes before the checks because a failed ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the whole program. The thread also uses gateway and cancel
  // by reference.
  canceller.join();

  // 40 seconds lie above the canceller's own limit of 30 and below the reply's 60, so passing
  // means the reply was not waited for.
  EXPECT_LT(waited, std::chrono::seconds(40));
  // The number of attempts is left at its default here, so a single request shows that a cancelled
  // one is not tried again.
  EXPECT_EQ(gateway.request_count(), 1u);
  // The old summary and the newest message: a cancel falls back just as a failed request does.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].content, std::string(compact::kSummaryFrame) + "旧摘要");
  EXPECT_EQ(office_store::office_compaction_get(session->id), before);
}

}  // namespace
