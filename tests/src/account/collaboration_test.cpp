// The collaboration log on disk: every refusal of an append in its order (none writes a file or uses a
// sequence number), the files and sequence numbers of stored events across a restart, pages with their
// limits, parents within one project, eight threads appending at once, and the host's run events.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "account/collaboration.h"
#include "agent_records/run_spec.h"
#include "support/result_text.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using collaboration::CollaborationEventInput;
using collaboration::CollaborationStore;
using collaboration::EventOrigin;
using oxv::Json;

// A complete input that the store accepts from the front end. Tests change single fields of it, so
// a refusal can be put down to the one field that was edited.
Json cb_input(const std::string& project = "proj") {
  return {{"project_id", project},
          {"branch_id", "main"},
          {"principal", {{"principal_id", "user-1"}, {"principal_type", "user"}}},
          {"event_type", "comment.appended"},
          {"payload", Json::object()}};
}

// EXPECT_TRUE records a failure without leaving the function, so a failed decode still hands back
// a default input and the calling test goes on.
CollaborationEventInput cb_decode(const Json& value) {
  auto input = oxv::decode<CollaborationEventInput>(value);
  EXPECT_TRUE(input.has_value()) << input.error();
  return input.value_or(CollaborationEventInput{});
}

// Counts every directory entry, whatever its name, so a leftover temporary file would raise the
// number. A missing folder sets ec and gives 0 instead of throwing.
std::size_t cb_files(const fsys::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST(Collaboration, RefusalsInOrderWriteNothing) {
  oxv::testing::TempHome home;
  CollaborationStore store(home.root());
  // The blob alone is 128 KiB (131072 bytes). The JSON around it adds 11 more, so the compact form
  // of the data is 131083 bytes.
  const Json big_data = {{"blob", std::string(131072, 'x')}};
  struct Case {
    std::function<void(Json&)> edit;
    std::string error;
  } cases[] = {
      {[](Json& i) { i["event_type"] = "chat.sent"; }, "unsupported collaboration event_type: chat.sent"},
      {[](Json& i) { i.erase("payload"); }, "collaboration payload must be an object"},
      {[](Json& i) { i["payload"] = Json::array(); }, "collaboration payload must be an object"},
      {[](Json& i) { i["extensions"] = {{"org.x", {{"schema_version", "1"}, {"data", Json::object()}}}}; },
       "invalid collaboration extension namespace: org.x"},
      {[](Json& i) { i["extensions"] = {{"com.x y", {{"schema_version", "1"}, {"data", Json::object()}}}}; },
       "invalid collaboration extension namespace: com.x y"},
      {[](Json& i) { i["extensions"] = {{"com.x", {{"schema_version", " "}, {"data", Json::object()}}}}; },
       "invalid collaboration extension: com.x"},
      {[](Json& i) { i["extensions"] = {{"com.x", {{"schema_version", "1"}, {"data", 5}}}}; },
       "invalid collaboration extension: com.x"},
      {[&](Json& i) { i["extensions"] = {{"com.x", {{"schema_version", "1"}, {"data", big_data}}}}; },
       "collaboration extension exceeds size limit: com.x"},
      {[](Json& i) { i["event_type"] = " agent_run.started "; }, "agent_run collaboration events are Host-owned"},
      {[](Json& i) { i["project_id"] = ".."; }, "invalid project_id"},
      {[](Json& i) { i["project_id"] = "."; }, "invalid project_id"},
      {[](Json& i) { i["project_id"] = "a/b"; }, "invalid project_id"},
      {[](Json& i) { i["project_id"] = std::string(161, 'p'); }, "invalid project_id"},
      {[](Json& i) { i["branch_id"] = "a/../b"; }, "invalid branch_id"},
      {[](Json& i) { i["branch_id"] = "a//b"; }, "invalid branch_id"},
      {[](Json& i) { i["branch_id"] = "/a"; }, "invalid branch_id"},
      {[](Json& i) { i["branch_id"] = "a/"; }, "invalid branch_id"},
      {[](Json& i) { i["branch_id"] = "a b"; }, "invalid branch_id"},
      {[](Json& i) { i["branch_id"] = std::string(161, 'b'); }, "invalid branch_id"},
      {[](Json& i) { i["principal"]["principal_id"] = "u/1"; }, "invalid principal_id"},
      {[](Json& i) { i["parent_event_id"] = "e 1"; }, "invalid parent_event_id"},
      {[](Json& i) { i["parent_event_id"] = "evt_1_1_1"; }, "collaboration parent event not found: evt_1_1_1"},
      {[](Json& i) { i["payload"] = {{"text", std::string(524288, 'x')}}; }, "collaboration event exceeds size limit"},
  };
  // Each case edits a fresh input, so edits do not pile up, but all cases share one store. A
  // refusal that used up a sequence number would therefore show in the first accepted event below.
  for (const auto& c : cases) {
    Json input = cb_input();
    c.edit(input);
    // "stored" is the text compared when an append goes through, so a wrongly accepted input fails
    // with a readable mismatch.
    EXPECT_EQ(oxv::testing::error_or(store.append(cb_decode(input), EventOrigin::kFrontEnd), "stored"), c.error)
        << c.error;
  }
  EXPECT_FALSE(fsys::exists(store.root() / "proj"));
  // Covers the ".." project, which as a plain path component would climb out of the store's root.
  EXPECT_FALSE(fsys::exists(home.root() / "00000000000000000001.json"));

  // The first stored event after all those refusals is number 1; accepted forms of the same fields.
  Json input = cb_input(" proj ");
  // A single slash between two non-empty parts is allowed, unlike the doubled, leading and
  // trailing slashes refused above.
  input["branch_id"] = "feature-1/part-2";
  // The namespaces are given as com.b, then com.a. The stored form checked below has them sorted,
  // so the order of the input does not reach the file.
  input["extensions"] = {{"com.b", {{"schema_version", "1"}, {"data", Json::object()}}},
                         {"com.a", {{"schema_version", "2"}, {"data", {{"k", 1}}}}}};
  // This event type was refused above as Host-owned. What differs here is the kHost origin passed
  // to append.
  input["event_type"] = "agent_run.started";
  auto event = store.append(cb_decode(input), EventOrigin::kHost);
  ASSERT_TRUE(event.has_value()) << event.error();
  EXPECT_EQ(event->sequence, 1u);
  // The input was " proj ": surrounding spaces are trimmed before the id names the folder.
  EXPECT_EQ(event->project_id, "proj");
  // The sequence is padded with zeros to 20 digits, enough for the largest 64-bit number, so
  // sorting by file name also sorts by sequence.
  const fsys::path file = store.root() / "proj" / "00000000000000000001.json";
  // The file has to match the pretty-printed event byte for byte, so a change of key order or
  // spacing breaks this check.
  EXPECT_EQ(oxv::testing::read_file(file), oxv::json::pretty(event->to_json_value()));
  const Json stored = event->to_json_value();
  EXPECT_EQ(oxv::json::compact(stored["extensions"]),
            R"({"com.a":{"schema_version":"2","data":{"k":1}},"com.b":{"schema_version":"1","data":{}}})");
  // An event without a parent stores an explicit null; the key is not left out.
  EXPECT_TRUE(stored["parent_event_id"].is_null());
  // Collected into a vector, not a set, because the order of the keys is checked along with their
  // names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "event_id", "project_id", "branch_id", "parent_event_id",
                                            "sequence", "occurred_at", "principal", "event_type", "payload",
                                            "extensions"}));
  EXPECT_EQ(cb_files(store.root() / "proj"), 1u);
}

TEST(Collaboration, SequencesParentsAndPages) {
  oxv::testing::TempHome home;
  // Lives outside the inner scope so that the id is still known after the first store is gone.
  std::string first_id;
  {
    CollaborationStore store(home.root());
    for (int i = 0; i < 3; ++i) {
      auto event = store.append(cb_decode(cb_input()), EventOrigin::kFrontEnd);
      ASSERT_TRUE(event.has_value()) << event.error();
      if (i == 0) first_id = event->event_id;
    }
  }
  // A new store (a restart) continues after the highest stored event.
  CollaborationStore store(home.root());
  Json child = cb_input();
  // The parent was written by the earlier store object, so the lookup has to work from what is on
  // disk.
  child["parent_event_id"] = first_id;
  auto fourth = store.append(cb_decode(child), EventOrigin::kFrontEnd);
  ASSERT_TRUE(fourth.has_value()) << fourth.error();
  EXPECT_EQ(fourth->sequence, 4u);
  EXPECT_EQ(fourth->parent_event_id, first_id);
  EXPECT_TRUE(fourth->event_id.starts_with("evt_")) << fourth->event_id;

  // A parent of another project is not found in this one.
  Json elsewhere = cb_input("other");
  elsewhere["parent_event_id"] = first_id;
  EXPECT_EQ(store.append(cb_decode(elsewhere), EventOrigin::kFrontEnd).error(),
            "collaboration parent event not found: " + first_id);

  // Four events exist already, so 101 more make 105: one full default page of 100 and a rest of 5.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(store.append(cb_decode(cb_input()), EventOrigin::kFrontEnd).has_value());
  auto page = store.list("proj", 0, std::nullopt);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->events.size(), 100u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->last_sequence, 100u);
  EXPECT_EQ(page->events.front().sequence, 1u);
  // Reading after 100 yields 101 to 105. Fewer events than the limit remain, so has_more is false.
  page = store.list("proj", 100, 1000);
  EXPECT_EQ(page->events.size(), 5u);
  EXPECT_FALSE(page->has_more);
  EXPECT_EQ(page->last_sequence, 105u);
  // A limit of 0 is treated as 1: after sequence 2 the page holds just event 3 and reports that
  // more follow.
  page = store.list("proj", 2, 0);
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].sequence, 3u);
  EXPECT_TRUE(page->has_more);
  // A project with no events is not an error. last_sequence repeats the given 7 instead of falling
  // to 0, so a caller can pass it back as its next starting point.
  page = store.list("empty", 7, std::nullopt);
  EXPECT_TRUE(page->events.empty());
  EXPECT_EQ(page->last_sequence, 7u);
  EXPECT_EQ(oxv::json::compact(page->to_json_value()),
            R"({"schema_version":"1.0.0","project_id":"empty","after_sequence":7,"last_sequence":7,)"
            R"("has_more":false,"events":[]})");
  EXPECT_EQ(store.list("..", 0, std::nullopt).error(), "invalid project_id");
}

TEST(Collaboration, ThreadsNeverShareASequence) {
  oxv::testing::TempHome home;
  CollaborationStore store(home.root());
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<uint64_t> sequences;
  for (int t = 0; t < 8; ++t) {
    // Each thread works on its own copy of the store, so the test passes only if copies coordinate
    // their numbering with each other.
    threads.emplace_back([&, copy = store] {
      for (int i = 0; i < 25; ++i) {
        auto event = copy.append(cb_decode(cb_input()), EventOrigin::kFrontEnd);
        // Taken after the append, so the appends themselves can overlap. The mutex protects only
        // the set.
        std::lock_guard lock(mutex);
        if (event) sequences.insert(event->sequence);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 25 appends make 200. A duplicate number or a failed append would leave the set
  // smaller.
  EXPECT_EQ(sequences.size(), 200u);
  // With 200 distinct numbers counted from 1, a highest value of 200 also proves that there are no
  // gaps.
  EXPECT_EQ(*sequences.rbegin(), 200u);
  EXPECT_EQ(cb_files(store.root() / "proj"), 200u);  // no temporary file left behind
}

TEST(Collaboration, HostRunEvents) {
  oxv::testing::TempHome home;
  CollaborationStore store(home.root());
  agent_records::run::RunState parent;
  parent.run_id = "run_a";
  parent.spec.package.agent_id = "com.oxvantis.agent.general";
  // A run without a project is no error: the append succeeds with an empty optional, and not even
  // the store's root folder is created.
  EXPECT_EQ(store.append_agent_run_event(parent, collaboration::AgentRunEventKind::kStarted).value(), std::nullopt);
  EXPECT_FALSE(fsys::exists(store.root()));

  parent.spec.scope.project_id = "proj";
  agent_records::run::RunState child;
  child.run_id = "run_b";
  child.spec.scope.project_id = "proj";
  child.spec.scope.branch_id = "review/1";
  child.spec.package.agent_id = "com.oxvantis.agent.code";
  // The order is tokens, cost in micros, wall time in milliseconds, as the delegated payload below
  // shows.
  child.spec.budget = {100, 200, 300};
  child.lineage = {"run_a", "run_a", 1};
  // Status and cancellation reason are both set before any event of the child is written, so the
  // payloads below show which kind reports which: finished carries only the status, cancelled only
  // the reason, started neither.
  child.status = agent_records::run::RunStatus::failed;
  child.cancellation_reason = "user";

  auto delegated = store.append_agent_run_delegated(child, parent);
  ASSERT_TRUE(delegated.has_value()) << delegated.error();
  // delegated->value() needs a stored event. It holds one here because the child has a project.
  auto started = store.append_agent_run_event_with_parent(child, collaboration::AgentRunEventKind::kStarted,
                                                          delegated->value());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(store.append_agent_run_event(child, collaboration::AgentRunEventKind::kFinished).has_value());
  ASSERT_TRUE(store.append_agent_run_event(child, collaboration::AgentRunEventKind::kCancelled).has_value());
  // The parent's start is appended last, so it is listed last: pages follow the order of
  // appending, not the run hierarchy.
  ASSERT_TRUE(store.append_agent_run_event(parent, collaboration::AgentRunEventKind::kStarted).has_value());

  auto page = store.list("proj", 0, std::nullopt);
  // Five, because the parent's first append, made before it had a project, stored nothing.
  ASSERT_EQ(page->events.size(), 5u);
  // Reduces an event to the four fields under test and leaves out its id and time, which change
  // from run to run. The braces build a JSON array, hence the square brackets in the expected
  // texts.
  const auto compact = [&](std::size_t i) {
    Json event = page->events[i].to_json_value();
    return oxv::json::compact({event["branch_id"], event["principal"], event["event_type"], event["payload"]});
  };
  // A delegation mixes both runs: the acting principal is the parent's agent, while the branch,
  // run_id and budget are the child's.
  EXPECT_EQ(compact(0),
            R"(["review/1",{"principal_id":"agent:com.oxvantis.agent.general","principal_type":"agent"},)"
            R"("agent_run.delegated",{"run_id":"run_b","delegated_to_agent_id":"com.oxvantis.agent.code",)"
            R"("delegated_by_run_id":"run_a","delegation_depth":1,)"
            R"("budget":{"token_budget":100,"cost_budget_micros":200,"wall_time_budget_ms":300}}])");
  // The started event hangs under the delegation through the id passed in, which is separate from
  // parent_run_id in its payload.
  EXPECT_EQ(page->events[1].parent_event_id, delegated->value());
  EXPECT_EQ(compact(1),
            R"(["review/1",{"principal_id":"agent:com.oxvantis.agent.code","principal_type":"agent"},)"
            R"("agent_run.started",{"run_id":"run_b","agent_id":"com.oxvantis.agent.code","parent_run_id":"run_a"}])");
  EXPECT_EQ(oxv::json::compact(page->events[2].payload),
            R"({"run_id":"run_b","agent_id":"com.oxvantis.agent.code","parent_run_id":"run_a","status":"failed"})");
  EXPECT_EQ(oxv::json::compact(page->events[3].payload),
            R"({"run_id":"run_b","agent_id":"com.oxvantis.agent.code","parent_run_id":"run_a",)"
            R"("cancellation_reason":"user"})");
  // The parent run names no branch, so its event falls back to "main".
  EXPECT_EQ(page->events[4].branch_id, "main");
  EXPECT_TRUE(page->events[4].payload["parent_run_id"].is_null());
}

}  // namespace
