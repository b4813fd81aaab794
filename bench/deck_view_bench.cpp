// The two deck steps whose cost grows with their input: a trusted merge of the canvas context over a
// large deck (dominated by hashing the whole file), set beside the in-process digest of the same file and
// `sha256sum` of it as a reference for the raw hash rate; and the trusted deck step over a long
// transcript that holds fifty office_job results for small decks, registering into a real store.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>

#include "agent/run/outcome.h"
#include "artifact_store/store.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/redaction.h"
#include "common/settings.h"
#include "main/arg_utils.h"
#include "main/deck_view.h"
#include "main/trusted_ppt_artifacts.h"
#include "office_store/session.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

// The process id keeps runs going on at the same time apart. Within one process the same name
// yields the same folder again, so each user passes a name of its own ("merge", "register").
fs::path dvb_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string("oxv-bench-") + name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// A deck-named file of `bytes` pseudo-random bytes; its digest.
std::string dvb_write(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  // The seed must not be zero, since the shifts and xors below would then produce only zeros.
  // Being fixed, it gives the same file content in every run.
  uint32_t x = 2463534242u;
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    for (char& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    // The minimum trims the last block: 2.5 MiB would go out as 1, 1 and 0.5 MiB. A multiple of 1
    // MiB, such as the 256 MiB used here, is written in full blocks.
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
  }
  // Closing flushes the stream's buffer. Without it the digest below could be taken over a file
  // that still lacks its tail.
  out.close();
  return *main_app::sha256_file_hex(path);
}

// Members are initialised in declaration order and each builds on the one before: the folder, the
// path in it, then the file, written while its digest is computed. Reordering them would read a
// member before it is constructed.
struct BigDeck {
  fs::path dir = dvb_dir("merge");
  fs::path deck = dir / "big.pptx";
  std::string sha = dvb_write(deck, std::size_t{256} << 20);
  ~BigDeck() { (void)oxv::fs::remove_all(dir); }
};

// The deck is built on the first call and shared by the three benchmarks that read it, so 256 MiB
// is written once per process. They call this ahead of their timed loops, which keeps the writing
// out of the measurements.
BigDeck& big_deck() {
  static BigDeck deck;
  return deck;
}

void BM_TrustedMerge256MiB(benchmark::State& state) {
  BigDeck& d = big_deck();
  // Canvas and view name the same path and the same digest, and the path is also in the list
  // handed to the merge, so the two sides agree.
  const Json canvas = {{"current_slide", {{"index", 0}}}, {"target", d.deck.string()}, {"artifact_revision", d.sha}};
  const Json view = {{"output_path", d.deck.string()}, {"artifact_revision", d.sha}};
  for (auto _ : state) {
    auto merged = main_app::merge_deck_view(canvas, {d.deck.string()}, view);
    // A result without "target" counts as not trusted, so a merge that gave up early is not
    // reported as a fast one.
    if (!merged || !merged->contains("target")) state.SkipWithError("merge was not trusted");
    benchmark::DoNotOptimize(merged);
  }
  // The count is widened before multiplying: 5 iterations make 1,342,177,280 bytes, and 8 would
  // already overflow a 32-bit int.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{256} << 20));
}
BENCHMARK(BM_TrustedMerge256MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Sha256FileHex256MiB(benchmark::State& state) {
  BigDeck& d = big_deck();
  for (auto _ : state) benchmark::DoNotOptimize(main_app::sha256_file_hex(d.deck));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{256} << 20));
}
BENCHMARK(BM_Sha256FileHex256MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Whole process: a reference for the hash rate, not a like-for-like comparison with the two above.
void BM_Sha256sumProcess256MiB(benchmark::State& state) {
  BigDeck& d = big_deck();
  for (auto _ : state) {
    auto out = oxv::process::run({"sha256sum", d.deck.string()});
    if (!out || !out->success()) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{256} << 20));
}
BENCHMARK(BM_Sha256sumProcess256MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// 10,000 messages: chatter, and fifty office_job calls with their results for fifty small decks.
void BM_RegisterTrusted10kMessages(benchmark::State& state) {
  const fs::path home = dvb_dir("register");
  oxv::settings::ScopedOverrides env;
  // This has to come before the session and the store are created, so that a home they look up
  // through OXVANTIS_HOME lies in the temporary folder.
  env.set("OXVANTIS_HOME", (home / "app").string());
  const fs::path ws = home / "ws";
  fs::create_directories(ws);
  auto session = office_store::office_session_create_for_agent(ws.string(), std::nullopt, "agent", true, true,
                                                               "com.oxvantis.agent.general");
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  agent::AgentOutcome outcome;
  std::size_t deck = 0;
  while (outcome.transcript.size() < 10000) {
    // A deck is due at sizes 0, 200, ... 9800, which is exactly fifty. Each adds a call and a
    // result, then 198 chatter messages lead to the next multiple of 200, so the transcript ends
    // at 10,000 with 100 deck messages and 9,900 of chatter.
    if (outcome.transcript.size() % 200 == 0 && deck < 50) {
      const fs::path path = ws / ("deck" + std::to_string(deck) + ".pptx");
      const std::string bytes = "small deck " + std::to_string(deck);
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before anything reads it.
      std::ofstream(path, std::ios::binary) << bytes;
      // The same id goes into the call and its result, which ties the pair together.
      const std::string id = "call_" + std::to_string(deck);
      agent_records::message::AgentMessage call = agent_records::message::AgentMessage::assistant_text("");
      call.tool_calls.push_back({id, "function", {"office_job", R"({"action":"ppt_create"})"}});
      outcome.transcript.push_back(std::move(call));
      // The digest is computed from the very bytes written above, so the claimed hash matches the
      // file on disk.
      const Json result = {{"ok", true},
                           {"output_path", path.string()},
                           {"artifact_hash_status", "verified"},
                           {"output_sha256", oxv::crypto::sha256_hex(bytes)},
                           {"resolved_params", {{"title", "deck"}, {"outline", Json::array({Json{{"title", "p"}}})}}}};
      outcome.transcript.push_back(agent_records::message::AgentMessage::tool_result(id, "office_job", oxv::json::compact(result)));
      ++deck;
      continue;
    }
    outcome.transcript.push_back(agent_records::message::AgentMessage::assistant_text("思考中的一段话，没有工具调用。"));
  }
  const oxv::redaction::SecretRedactor redactor(std::string("tok-bench-0123456789"));
  auto store = artifact_store::ArtifactStore::make_default();
  for (auto _ : state) {
    auto got = main_app::register_trusted_ppt_artifacts(*store, session->project_id, session->id, "run_bench", ws,
                                                        outcome, redactor);
    // The expected 50 is the number of decks built above and must change with it. The error text
    // is read only when the call failed.
    if (!got || got->records.size() != 50) state.SkipWithError(got ? "wrong record count" : got.error().c_str());
    // The registry is emptied off the clock, so every iteration registers into the same starting
    // state instead of meeting the records of the one before.
    state.PauseTiming();
    (void)oxv::fs::remove_all(store->root() / "artifact_registry");
    state.ResumeTiming();
  }
  (void)oxv::fs::remove_all(home);
}
BENCHMARK(BM_RegisterTrusted10kMessages)->Unit(benchmark::kMillisecond);

}  // namespace
