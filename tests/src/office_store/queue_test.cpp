// The prompt queue on a real disk: limits, client ids, pause and pop, the run-end pause, the file's
// invariants and concurrent use of one session's queue.
#include "office_store/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "office_store/session.h"
#include "office_store/store.h"
#include "support/recording_app.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;

// Stores a session record with just an id, the least the queue calls need to find a session. Each
// test builds its TempHome before calling this. The write is checked with EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::string qut_session() {
  office_store::SessionInfo s;
  s.id = office_store::new_id("ses");
  EXPECT_TRUE(office_store::write_record(office_store::session_info_path(s.id), s));
  return s.id;
}

// The character takes three bytes in UTF-8, so n characters make 3n bytes. Text of 32000
// characters is 96000 bytes and is still accepted below, which shows that the limit counts
// characters and not bytes.
std::string qut_chars(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "字";
  return s;
}

TEST(OfficeQueue, EnqueueLimitsAndIds) {
  oxv::testing::TempHome home;
  const std::string sid = qut_session();
  EXPECT_EQ(office_store::office_queue_enqueue(sid, " \n ", std::nullopt).error(), "queue_text_empty");
  EXPECT_EQ(office_store::office_queue_enqueue(sid, qut_chars(32001), std::nullopt).error(), "queue_text_too_long:32000");
  EXPECT_EQ(office_store::office_queue_enqueue("ses_missing", "x", std::nullopt).error(), "not_found");
  // None of the three refusals may leave a file behind: the text and the session are checked
  // before anything is written.
  EXPECT_FALSE(fsys::exists(office_store::queue_path(sid)));

  // With its three spaces the input is 32003 characters long and still passes, so the text is
  // trimmed before its length is measured. The trimmed form is what gets stored.
  auto first = office_store::office_queue_enqueue(sid, "  " + qut_chars(32000) + " ", std::nullopt).value();
  ASSERT_EQ(first.items.size(), 1u);
  EXPECT_TRUE(first.items[0].id.starts_with("queued_") && first.items[0].id.ends_with("_1")) << first.items[0].id;
  EXPECT_EQ(first.items[0].text, qut_chars(32000));
  // A client id of 97 characters does not fail the call. It is dropped and a generated id takes
  // its place, with the next number as its ending.
  auto second = office_store::office_queue_enqueue(sid, "b", std::string(97, 'c')).value();
  EXPECT_TRUE(second.items[1].id.ends_with("_2")) << second.items[1].id;
  auto with_client = office_store::office_queue_enqueue(sid, "c", " client-1 ").value();
  EXPECT_EQ(with_client.items[2].id, "client-1");

  // Three items are in the queue already, so i from 3 to 49 adds 47 and brings it to exactly 50.
  for (int i = 3; i < 50; ++i) ASSERT_TRUE(office_store::office_queue_enqueue(sid, "p", std::nullopt));
  const auto full_bytes = office_store::read_record_bytes(office_store::queue_path(sid)).value();
  EXPECT_EQ(office_store::office_queue_enqueue(sid, "p", std::nullopt).error(), "queue_full:50");
  // A repeated client id is harmless even on a full queue, and writes nothing.
  auto repeated = office_store::office_queue_enqueue(sid, "other", "client-1");
  // The same call without a known client id was just refused as full, so the lookup of the id has
  // to come before the check of the size. The new text "other" is dropped.
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->items.size(), 50u);
  EXPECT_EQ(office_store::read_record_bytes(office_store::queue_path(sid)).value(), full_bytes);

  // One pop brings the queue from 50 to 49, and the next enqueue fits again.
  ASSERT_TRUE(office_store::office_queue_pop_next(sid)->popped);
  EXPECT_TRUE(office_store::office_queue_enqueue(sid, "p", std::nullopt));
}

TEST(OfficeQueue, PausePopRemoveAndClearKeepTheInvariants) {
  oxv::testing::TempHome home;
  const std::string sid = qut_session();
  // A session without a queue file reads as an empty, unpaused queue with updated_at 0, not as an
  // error.
  auto empty = office_store::office_queue_get(sid).value();
  EXPECT_EQ(empty.to_json_value(), (oxv::Json{{"session_id", sid}, {"paused", false}, {"items", oxv::Json::array()},
                                              {"updated_at", 0}}));
  // An empty queue cannot be paused: the call succeeds, reports paused as false and creates no
  // file.
  EXPECT_FALSE(office_store::office_queue_set_paused(sid, true, std::nullopt)->paused);
  EXPECT_FALSE(fsys::exists(office_store::queue_path(sid)));
  EXPECT_EQ(office_store::office_queue_get("../x").error(), "invalid session_id");

  ASSERT_TRUE(office_store::office_queue_enqueue(sid, "one", "a"));
  ASSERT_TRUE(office_store::office_queue_enqueue(sid, "two", "b"));
  auto paused = office_store::office_queue_set_paused(sid, true, std::nullopt).value();
  EXPECT_EQ(paused.pause_reason, "队列已暂停");
  const auto paused_bytes = office_store::read_record_bytes(office_store::queue_path(sid)).value();
  // A pop on a paused queue is a success without an item. The JSON leaves the "popped" key out,
  // and the file keeps the same bytes.
  auto blocked = office_store::office_queue_pop_next(sid).value();
  EXPECT_FALSE(blocked.popped);
  EXPECT_FALSE(blocked.to_json_value().contains("popped"));
  EXPECT_EQ(office_store::read_record_bytes(office_store::queue_path(sid)).value(), paused_bytes);

  // A reason given while resuming is dropped, so an unpaused queue carries no pause_reason.
  auto resumed = office_store::office_queue_set_paused(sid, false, "ignored").value();
  EXPECT_FALSE(resumed.to_json_value().contains("pause_reason"));
  auto popped = office_store::office_queue_pop_next(sid).value();
  EXPECT_EQ(popped.popped->id, "a");
  // "a" is gone and "b" is left. Removing an id that is not queued returns the unchanged queue,
  // not an error.
  EXPECT_EQ(office_store::office_queue_remove(sid, " unknown ")->items.size(), 1u);
  auto last = office_store::office_queue_pop_next(sid).value();
  EXPECT_EQ(last.popped->text, "two");
  EXPECT_TRUE(last.queue.items.empty());
  // Taking the last item deletes the file, so an empty queue is stored as no file at all.
  EXPECT_FALSE(fsys::exists(office_store::queue_path(sid)));

  ASSERT_TRUE(office_store::office_queue_enqueue(sid, "x", std::nullopt));
  ASSERT_TRUE(office_store::office_queue_set_paused(sid, true, " why "));
  // Clearing a paused queue must drop the pause and its reason with the items, or the next enqueue
  // would land in a queue that is still paused.
  auto cleared = office_store::office_queue_clear(sid).value();
  EXPECT_TRUE(cleared.items.empty());
  EXPECT_FALSE(cleared.paused);
  EXPECT_FALSE(cleared.pause_reason);
  EXPECT_FALSE(fsys::exists(office_store::queue_path(sid)));
}

TEST(OfficeQueue, RunEndPausesOnlyAFailedRunsWaitingQueue) {
  oxv::testing::TempHome home;
  const std::string sid = qut_session();
  // The flag tells whether the run ended well. value() unwraps the result, and the optional inside
  // is empty when nothing was paused: here the run failed but no item waits.
  EXPECT_FALSE(office_store::office_queue_on_run_terminal(sid, false, std::nullopt).value());
  ASSERT_TRUE(office_store::office_queue_enqueue(sid, "x", std::nullopt));
  EXPECT_FALSE(office_store::office_queue_on_run_terminal(sid, true, std::nullopt).value());
  // A malformed id gives an empty success here, whereas office_queue_get reports an error for the
  // same id.
  EXPECT_FALSE(office_store::office_queue_on_run_terminal("../x", false, std::nullopt).value());
  auto paused = office_store::office_queue_on_run_terminal(sid, false, std::nullopt).value();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->pause_reason, "上一轮任务未正常完成，排队消息已自动暂停");
  // The queue is paused already, and a second failed run replaces the reason with its own,
  // trimmed.
  EXPECT_EQ(office_store::office_queue_on_run_terminal(sid, false, " stored failed ").value()->pause_reason,
            "stored failed");
}

TEST(OfficeQueue, ReadsForeignAndInconsistentFiles) {
  oxv::testing::TempHome home;
  const std::string sid = qut_session();
  fsys::create_directories(office_store::queue_path(sid).parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // read. The session id comes from the argument and not from the file, and the pause is dropped
  // because there are no items.
  std::ofstream(office_store::queue_path(sid)) << R"({"session_id": "other", "paused": true, "pause_reason": "r"})";
  auto read = office_store::office_queue_get(sid).value();
  EXPECT_EQ(read.session_id, sid);
  EXPECT_FALSE(read.paused);
  EXPECT_FALSE(read.pause_reason);
  // Opening the stream again truncates the old content. Missing items were tolerated above, but an
  // item without its time fails the whole read.
  std::ofstream(office_store::queue_path(sid)) << R"({"items": [{"id": "a", "text": "t"}]})";
  EXPECT_EQ(office_store::office_queue_get(sid).error(), "decode failed: missing field `time`");
}

TEST(OfficeQueue, EventGoesFromTheMainWindowOnly) {
  oxv::testing::RecordingApp app;
  office_store::SessionQueueState state;
  state.session_id = "ses_a";
  office_store::emit_queue_updated(app, "main", state);
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "office://queue_updated");
  EXPECT_EQ(events[0].target, "from:main");
  EXPECT_EQ(events[0].payload, state.to_json_value());
}

TEST(OfficeQueue, ConcurrentEnqueueAndPopLoseNothing) {
  oxv::testing::TempHome home;
  const std::string sid = qut_session();
  constexpr int kThreads = 6;
  constexpr int kPerThread = 15;
  std::mutex popped_mutex;
  // A multiset keeps an id that was popped twice, which a plain set would hide.
  std::multiset<std::string> popped;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Ids run from c0_0 to c5_14 and must differ, since a repeated client id adds no item.
        // Each thread pops right after it enqueues, so about six items wait at most and the limit
        // of 50 is not reached.
        if (!office_store::office_queue_enqueue(sid, "p", fmt::format("c{}_{}", t, i))) ++failures;
        auto pop = office_store::office_queue_pop_next(sid);
        if (!pop) {
          ++failures;
        } else if (pop->popped) {
          std::lock_guard guard(popped_mutex);
          popped.insert(pop->popped->id);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  const auto remaining = office_store::office_queue_get(sid).value();
  for (const auto& item : remaining.items) popped.insert(item.id);
  // Popped and leftover items together must make 6 * 15 = 90. A lost item makes the sum smaller,
  // and a doubled one makes the set below smaller than the multiset.
  EXPECT_EQ(popped.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(std::set<std::string>(popped.begin(), popped.end()).size(), popped.size());
}

}  // namespace
