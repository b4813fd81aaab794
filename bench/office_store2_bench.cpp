// Cost of the session transcript and prompt queue on a real disk under the working directory: 10,000
// single appends to one session, the history window over a 10,000-message transcript, and 10,000
// enqueue/pop pairs (the queue never holds more than a few items, so its file stays small).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/settings.h"
#include "office_store/message.h"
#include "office_store/queue.h"
#include "office_store/session.h"

namespace {

// Scratch application home for one benchmark. It must be constructed before the first store call,
// because the override that redirects OXVANTIS_HOME is set here. The destructor body runs before
// the members are destroyed, so the folder is removed while overrides_ still exists.
class Store2BenchHome {
 public:
  Store2BenchHome() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    // The relative name puts the folder in the working directory.
    std::string pattern = "office_store2_bench-XXXXXX";
    if (::mkdtemp(pattern.data())) {
      path_ = std::filesystem::absolute(pattern);
      overrides_.set("OXVANTIS_HOME", (path_ / "home").string());
    }
  }
  ~Store2BenchHome() {
    // path_ stays empty when mkdtemp failed, and then there is nothing to remove.
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }

 private:
  std::filesystem::path path_;
  oxv::settings::ScopedOverrides overrides_;
};

// Writes the info record straight to its path with nothing but an id set, so no project or
// workspace is resolved. The returned id is what the message and queue calls take.
std::string store2_bench_session() {
  office_store::SessionInfo s;
  s.id = office_store::new_id("ses");
  (void)office_store::write_record(office_store::session_info_path(s.id), s);
  return s.id;
}

// The role follows the parity of i: message 0 is from the user, message 1 from the assistant, and
// so on. The text depends on i alone, so each run stores the same transcript.
office_store::StoredMessageInput store2_bench_input(size_t i) {
  office_store::StoredMessageInput in;
  const std::string text = fmt::format("message {} with a sentence of ordinary length for a chat turn", i);
  in.msg = i % 2 == 0 ? agent_records::message::AgentMessage::user(text) : agent_records::message::AgentMessage::assistant_text(text);
  return in;
}

constexpr size_t kStore2Count = 10000;

void BM_AppendMessagesOneByOne(benchmark::State& state) {
  Store2BenchHome home;
  for (auto _ : state) {
    state.PauseTiming();
    // A new session per iteration, made with the clock stopped, so the appends start from an empty
    // transcript and the set-up is not counted.
    const std::string sid = store2_bench_session();
    state.ResumeTiming();
    for (size_t i = 0; i < kStore2Count; ++i) {
      if (!office_store::office_message_append(sid, store2_bench_input(i))) state.SkipWithError("append failed");
    }
  }
  // One item is one append, so the reported rate is appends per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStore2Count));
}
BENCHMARK(BM_AppendMessagesOneByOne)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HistoryWindow10k(benchmark::State& state) {
  Store2BenchHome home;
  const std::string sid = store2_bench_session();
  std::vector<office_store::StoredMessageInput> inputs;
  for (size_t i = 0; i < kStore2Count; ++i) inputs.push_back(store2_bench_input(i));
  // The transcript is filled in one batch before the loop. Nothing in the loop appends, so each
  // timed call loads from the same 10,000 messages.
  if (!office_store::office_messages_append_batch(sid, inputs)) state.SkipWithError("fill failed");
  for (auto _ : state) {
    auto window = office_store::load_history_window(sid);
    if (!window) state.SkipWithError("window failed");
    benchmark::DoNotOptimize(window);
  }
}
BENCHMARK(BM_HistoryWindow10k)->Unit(benchmark::kMillisecond);

void BM_EnqueuePop10k(benchmark::State& state) {
  Store2BenchHome home;
  const std::string sid = store2_bench_session();
  for (auto _ : state) {
    // Each prompt is popped right after it is queued, so the queue does not grow with i.
    for (size_t i = 0; i < kStore2Count; ++i) {
      if (!office_store::office_queue_enqueue(sid, "next prompt", std::nullopt)) state.SkipWithError("enqueue failed");
      if (!office_store::office_queue_pop_next(sid)) state.SkipWithError("pop failed");
    }
  }
  // One item is an enqueue together with its pop, not a single queue operation.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStore2Count));
}
BENCHMARK(BM_EnqueuePop10k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
