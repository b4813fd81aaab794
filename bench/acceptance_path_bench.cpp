// The acceptance path of a new 15-page deck as a user gets it, against the least any render-based check
// costs, on one core, two cores and every core the bench may use (one benchmark per core set, 5 rounds).
//   path:  a new `oxvantis --headless` process (its start is not timed), a new session with write allowed
//          in a new workspace, and one "agent_run" whose stand-in model (an in-process loopback gateway)
//          calls office_job "ppt_create" of a new deck under the "required" QA policy, then inspect_deck
//          on it, whose review batches the same gateway answers with a passing verdict for every page,
//          then answers in plain text. Design checkpoints continue and approval cards are approved at
//          once. The deck is the one a model writes for a user's brief (support/honest_deck_requests.h:
//          cover, agenda, bilingual board, long Chinese text, table, bar, line, pie and doughnut charts,
//          closing), the round's number in the cover's title, so no round reuses what an earlier one
//          converted. Timed from the agent_run line to "agent://done". "not_inspected" counts the rounds
//          whose review status was not "inspected", "not_accepted" those whose review did not accept it.
//   floors: one `soffice --headless --convert-to pdf` each of the same deck bytes (made beforehand,
//          untimed, by the "office_job" command of another process from the same request without its QA
//          policy; "floor_other_bytes" counts the rounds where they differ from the deck the run wrote),
//          in the environment the renders give LibreOffice:
//          floor a: on a profile prepared for the round (`prepare_office_profile` into a new folder,
//                   untimed), no warm-up: LibreOffice's first start on it, as on a user's new profile;
//          floor b: on a profile LibreOffice has already used (prepared once per core set, one warm-up
//                   conversion, then copied fresh for each round).
//          Alternating with the path: the floors (a, then b) first in every other round.
// The bench process, the program and the floors' LibreOffice all run pinned to the same CPU set. Counters
// (medians of the rounds; ratios are the medians of the rounds' own ratios): path_ms, floor_a_ms,
// floor_b_ms, path_to_floor_a, path_to_floor_b, own_ms (the path less the CPU time the bench process
// itself spent in the round: the stand-in model and the reading of lines), own_to_floor_a,
// own_to_floor_b, bench_cpu_ms; the path's stages as the stand-in model sees them: ppt_create_ms (to the
// model's turn with its result), inspect_deck_ms (from there to the turn with the review's result) and
// inspect_before_first_batch_ms (from there to the first review batch); and per run: deck_versions (the
// decks the tools wrote, ppt_create and every repair or rewrite: the distinct output path and digest
// pairs of the tool results), page_images (the image parts of the review batches the stand-in model
// received), review_failed_pages (the pages the review failed) and text_outside_box (its findings of
// that kind: text the host drew beyond its box). The program finds LibreOffice and
// the rasteriser through OXVANTIS_SOFFICE and OXVANTIS_PDF_RASTERIZER pointed at logging wrappers (bash
// scripts) in the bench's folder, so the figures count the starts of LibreOffice (version probes apart
// from conversions: libreoffice_conversions are its document loads) and of the rasteriser (probes apart
// from renders) in the path, and their wall times summed over the starts (starts side by side each
// count). The Python of the rendered text audit is found among the built-in candidates and is not
// counted. Reported, never asserted; run by hand (scripts/bench.sh acceptance_path_bench). LibreOffice,
// poppler-utils and python3-fitz must be installed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_headless.h"
#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/office_profile.h"
#include "support/honest_deck_requests.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;
using BenchClock = std::chrono::steady_clock;
namespace script = oxv::testing::gateway_script;

constexpr int kApPages = 15;
constexpr int kApRounds = 5;
constexpr const char* kApCatalogPath = "/api/oxvantis/model-catalog";
constexpr const char* kApToken = "bench-acceptance-path-token";

double ap_ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ap_median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// User plus system CPU time of the whole bench process (every thread), in milliseconds.
double ap_self_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The CPUs the bench was started with, in order.
const std::vector<int>& ap_start_cpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    return out;
  }();
  return cpus;
}

// Pins every thread of the bench process to `cpus`; threads and children started later inherit the set.
bool ap_pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  bool all = true;
  std::error_code ec;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    all = ::sched_setaffinity(tid, sizeof set, &set) == 0 && all;
  }
  return !ec && all;
}

// A wrapper at `wrapper` that runs `real` and writes "<name> <start s> <end s> <first argument>" to `log`
// for each start (bash's own clock, so the wrapper starts no further program).
bool ap_wrap(const stdfs::path& wrapper, const std::string& name, const stdfs::path& real, const stdfs::path& log) {
  std::ofstream(wrapper) << "#!/bin/bash\nstart=$EPOCHREALTIME\n\"" << real.string() << "\" \"$@\"\nrc=$?\n"
                         << "echo \"" << name << " $start $EPOCHREALTIME $1\" >> \"" << log.string() << "\"\nexit $rc\n";
  return ::chmod(wrapper.c_str(), 0755) == 0;
}

// The lines the wrappers write, read from a named pipe: the program starts its converters and
// rasterisers where every file system is read-only but their own folders, and a pipe is written there
// like anywhere else. Lines are shorter than a pipe's atomic write, so starts side by side do not mix.
class ApStartLog {
 public:
  explicit ApStartLog(stdfs::path fifo) : fifo_(std::move(fifo)) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0 || ::chmod(fifo_.c_str(), 0622) != 0) return;
    // Opened for reading and writing: the pipe never reads as ended while no wrapper has it open.
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ >= 0) reader_ = std::thread([this] { read_lines(); });
  }
  ~ApStartLog() {
    if (fd_ < 0) return;
    const char quit[] = "\n";  // an empty line ends the reader
    (void)!::write(fd_, quit, 1);
    reader_.join();
    ::close(fd_);
  }
  ApStartLog(const ApStartLog&) = delete;
  ApStartLog& operator=(const ApStartLog&) = delete;

  bool open() const { return fd_ >= 0; }
  const stdfs::path& path() const { return fifo_; }
  std::size_t size() {
    std::lock_guard guard(lock_);
    return lines_.size();
  }
  // The lines from the `from`-th on.
  std::vector<std::string> since(std::size_t from) {
    std::lock_guard guard(lock_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())), lines_.end()};
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.empty()) return;
        std::lock_guard guard(lock_);
        lines_.push_back(std::move(line));
      }
    }
  }

  stdfs::path fifo_;
  int fd_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// A folder of this process beside the bench program, removed with the object.
struct ApFolder {
  stdfs::path path;
  ApFolder() {
    std::error_code ec;
    const stdfs::path dir = stdfs::read_symlink("/proc/self/exe", ec).parent_path() /
                            ("acceptance-path-" + std::to_string(::getpid()));
    if (!ec && stdfs::create_directories(dir, ec) && !ec) path = dir;
  }
  ~ApFolder() {
    std::error_code ec;
    if (!path.empty()) stdfs::remove_all(path, ec);
  }
  ApFolder(const ApFolder&) = delete;
  ApFolder& operator=(const ApFolder&) = delete;
};

struct ApStart {
  std::string program;
  double start_s = 0;
  double end_s = 0;
  std::string first_arg;
};

std::vector<ApStart> ap_starts(const std::vector<std::string>& lines) {
  std::vector<ApStart> out;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    ApStart start;
    fields >> start.program >> start.start_s >> start.end_s;
    std::getline(fields >> std::ws, start.first_arg);
    out.push_back(std::move(start));
  }
  return out;
}

// The "ppt_create" request of one round: the new 15-page deck a model writes for a user's brief. Round
// r names itself in the cover's title (r + 1, 0 is the warm-up deck's), so no round's bytes are another's.
Json ap_request(int round, const std::string& save_path) {
  return oxv::testing::honest_deck_request(kApPages, save_path, round + 1);
}

// The environment the renders give LibreOffice, for the floor.
std::vector<std::string> ap_office_env() {
  std::vector<std::string> env = oxv::settings::user_environment();
  for (const char* name : {"LC_ALL=", "LANG=", "SAL_USE_VCLPLUGIN="})
    std::erase_if(env, [name](const std::string& entry) { return entry.starts_with(name); });
  env.insert(env.end(), {"LC_ALL=C.UTF-8", "LANG=C.UTF-8", "SAL_USE_VCLPLUGIN=svp"});
  return env;
}

// One conversion of `deck` to PDF into `out` on `profile`; its milliseconds, none when it failed.
std::optional<double> ap_convert(const stdfs::path& soffice, const stdfs::path& profile, const stdfs::path& deck,
                                 const stdfs::path& out) {
  std::error_code ec;
  stdfs::create_directories(out, ec);
  oxv::process::RunOptions options;
  options.environment = ap_office_env();
  options.timeout = std::chrono::minutes(5);
  const auto t0 = BenchClock::now();
  auto ran = oxv::process::run({soffice.string(), "-env:UserInstallation=file://" + profile.string(), "--headless",
                                "--norestore", "--convert-to", "pdf", "--outdir", out.string(), deck.string()},
                               options);
  const double ms = ap_ms(BenchClock::now() - t0);
  if (!ran || !ran->success() || !stdfs::is_regular_file(out / (deck.stem().string() + ".pdf"), ec)) return std::nullopt;
  return ms;
}

// When the stand-in model's requests arrived: the model's turns and the first review batch.
struct ApMarks {
  std::mutex lock;
  std::vector<BenchClock::time_point> turns;
  std::optional<BenchClock::time_point> first_batch;
  double page_images = 0;  // image parts of the review batches
};

// The image parts of the messages of a chat request.
double ap_image_parts(const oxv::Json& body) {
  double n = 0;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return 0;
  for (const Json& message : body["messages"]) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
    for (const Json& part : message["content"]) n += part.is_object() && part.value("type", "") == "image_url";
  }
  return n;
}

void ap_watch(oxv::testing::ScriptedGateway& gateway, ApMarks& marks) {
  gateway.on_request([&marks](const oxv::testing::RecordedRequest& request) {
    if (!request.target.ends_with("/chat/completions")) return;
    const auto now = BenchClock::now();
    const bool batch = request.body.find("这是第 ") != std::string::npos;
    const double images = batch ? ap_image_parts(request.json()) : 0;
    std::lock_guard guard(marks.lock);
    if (!batch) {
      marks.turns.push_back(now);
      return;
    }
    if (!marks.first_batch) marks.first_batch = now;
    marks.page_images += images;
  });
}

// What one run of the path gave.
struct ApPath {
  double ms = 0;
  // From the agent_run line: the model's turn after ppt_create (its result in hand), the first review
  // batch, the model's turn after inspect_deck; zero when it did not come.
  double created_ms = 0, first_batch_ms = 0, inspected_ms = 0;
  double bench_cpu_ms = 0;
  std::string status;         // inspect_deck's result "status"
  bool accepted = false;       // the review's "qa_accepted"
  stdfs::path deck;            // where ppt_create wrote the deck
  double deck_versions = 0;    // the decks the tools wrote: distinct output path and digest
  double page_images = 0;      // page images in the review batches
  double failed_pages = 0;     // pages the review failed
  double outside_box = 0;      // "text_outside_box" line findings of the review
};

// The path of one round in a new process: the session, the run timed from its line to "agent://done",
// then the tool results read back (untimed).
std::optional<ApPath> ap_path_once(const std::vector<std::string>& env, const stdfs::path& workspace,
                                   ApMarks& marks, benchmark::State& state) {
  bench_headless::Shell shell(env, state);
  if (!shell.alive()) return std::nullopt;
  const Json created = shell.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()},
                                                          {"allowWrite", true}, {"allowBash", false}});
  const std::string session = created.is_object() ? created.value("id", "") : "";
  if (session.empty()) return std::nullopt;
  ApPath path;
  const double cpu0 = ap_self_cpu_ms();
  const auto start = BenchClock::now();
  const Json started = shell.ok("agent_run", {{"prompt", "做一份 15 页的区域增长复盘演示文稿，并逐页检查"}, {"sessionId", session}});
  const std::string run_id = started.is_object() ? started.value("run_id", "") : "";
  if (run_id.empty()) return std::nullopt;
  if (shell.follow_run(run_id, session).is_null()) return std::nullopt;
  path.ms = ap_ms(BenchClock::now() - start);
  path.bench_cpu_ms = ap_self_cpu_ms() - cpu0;
  {
    std::lock_guard guard(marks.lock);
    if (marks.turns.size() > 1) path.created_ms = ap_ms(marks.turns[1] - start);
    if (marks.turns.size() > 2) path.inspected_ms = ap_ms(marks.turns[2] - start);
    if (marks.first_batch) path.first_batch_ms = ap_ms(*marks.first_batch - start);
    path.page_images = marks.page_images;
  }
  const Json messages = shell.ok("office_messages", {{"sessionId", session}});
  if (!messages.is_array()) return std::nullopt;
  std::set<std::string> versions;
  for (const Json& m : messages) {
    if (m["msg"].value("role", "") != "tool") continue;
    const Json result = oxv::json::parse(m["msg"].value("content", "")).value_or(Json());
    if (!result.is_object()) continue;
    const std::string id = m["msg"].value("tool_call_id", "");
    if (id == "r1") {
      path.status = result.value("status", "");
      path.accepted = result.value("qa_accepted", false);
      const Json summary = result.value("summary", Json::object());
      path.failed_pages = summary.value("failed", 0.0);
      for (const Json& page : summary.value("fixable_pages", Json::array()))
        for (const Json& line : page.value("rendered_line_mismatches", Json::array()))
          path.outside_box += line.value("kind", "") == "text_outside_box";
    }
    if (id == "c1") path.deck = result.value("output_path", "");
    if (const std::string written = result.value("output_path", ""); !written.empty() && written.ends_with(".pptx"))
      versions.insert(written + "\n" + result.value("output_sha256", ""));
  }
  path.deck_versions = static_cast<double>(versions.size());
  return path;
}

// One core set: 0 is every CPU the bench was started with, else the first `cores` of them.
void BM_AcceptancePath(benchmark::State& state) {
  const std::vector<int>& all = ap_start_cpus();
  const std::size_t want = state.range(0) == 0 ? all.size() : static_cast<std::size_t>(state.range(0));
  if (all.size() < want) {
    state.SkipWithError("the bench may not use that many CPUs");
    return;
  }
  const auto soffice = oxv::process::find_in_path("soffice");
  const auto pdftoppm = oxv::process::find_in_path("pdftoppm");
  if (!soffice || !pdftoppm) {
    state.SkipWithError("soffice and pdftoppm are needed: apt-get install libreoffice-impress-nogui poppler-utils python3-fitz");
    return;
  }
  const std::vector<int> cpus(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(want));
  if (!ap_pin(cpus)) {
    state.SkipWithError("cannot pin the bench to its CPUs");
    return;
  }
  state.SetLabel(std::to_string(cpus.size()) + " cpu");

  oxv::testing::TempHome home;
  const stdfs::path root = stdfs::canonical(home.root());
  // The wrappers and their log sit in the bench's own folder: the program starts LibreOffice with a /tmp
  // of its own, where a log below /tmp would be written out of the bench's sight.
  const ApFolder bin;
  if (bin.path.empty()) {
    state.SkipWithError("cannot make the wrappers' folder beside the bench");
    return;
  }
  ApStartLog log(bin.path / "starts");
  if (!log.open()) {
    state.SkipWithError("cannot make the wrappers' pipe");
    return;
  }
  stdfs::create_directories(root / "floor");
  // The rasteriser's kind is read from its name: the wrapper keeps "pdftoppm" in it.
  const stdfs::path soffice_wrapper = bin.path / "soffice", pdftoppm_wrapper = bin.path / "pdftoppm";
  if (!ap_wrap(soffice_wrapper, "soffice", *soffice, log.path()) ||
      !ap_wrap(pdftoppm_wrapper, "pdftoppm", *pdftoppm, log.path())) {
    state.SkipWithError("cannot write the wrappers");
    return;
  }

  // The floor's profile: prepared once, used once by a warm-up conversion, copied fresh for each round.
  const stdfs::path used_profile = root / "floor" / "profile";
  const stdfs::path warm_deck = root / "floor" / "warm-up.pptx";
  if (auto prepared = pptx_gen::prepare_office_profile(used_profile); !prepared) {
    state.SkipWithError(("cannot prepare the floor's profile: " + prepared.error()).c_str());
    return;
  }
  if (auto made = pptx_gen::engine::create_deck(ap_request(-1, warm_deck.string()), warm_deck); !made) {
    state.SkipWithError(("the deck engine could not make the warm-up deck: " + made.error()).c_str());
    return;
  }
  if (!ap_convert(*soffice, used_profile, warm_deck, root / "floor" / "warm-up")) {
    state.SkipWithError("the floor's warm-up conversion failed");
    return;
  }

  std::map<std::string, std::vector<double>> figures;
  double not_inspected = 0, not_accepted = 0, floor_other_bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < kApRounds && !state.error_occurred(); ++round) {
      const stdfs::path workspace = root / ("ws" + std::to_string(round));
      stdfs::create_directories(workspace);
      const std::string name = "deck-" + std::to_string(round) + ".pptx";
      const Json request = ap_request(round, name);
      // The floor's copy of the deck, made by the "office_job" command of another process from the same
      // request before either side runs.
      const stdfs::path floor_dir = root / "floor" / std::to_string(round);
      stdfs::create_directories(floor_dir);
      const stdfs::path floor_deck = floor_dir / name;
      {
        bench_headless::Shell maker(home.child_environment(), state);
        if (!maker.alive()) break;
        Json params = request;
        params["save_path"] = floor_deck.string();
        params.erase("qa_policy");  // the deck alone: its bytes do not depend on the gate
        if (maker.ok("office_job", {{"action", "ppt_create"}, {"params", params}}).is_null()) break;
      }
      // Floor a: LibreOffice's first start on a profile prepared for this round (the preparation is not
      // timed). Floor b: a fresh copy of the profile the warm-up conversion used.
      struct Floors {
        double a = 0, b = 0;
      };
      const auto floors_once = [&]() -> std::optional<Floors> {
        const stdfs::path fresh = floor_dir / "fresh-profile", used = floor_dir / "used-profile";
        if (!pptx_gen::prepare_office_profile(fresh)) return std::nullopt;
        std::error_code ec;
        stdfs::copy(used_profile, used, stdfs::copy_options::recursive, ec);
        if (ec) return std::nullopt;
        const auto a = ap_convert(*soffice, fresh, floor_deck, floor_dir / "out-a");
        const auto b = a ? ap_convert(*soffice, used, floor_deck, floor_dir / "out-b") : std::nullopt;
        if (!b) return std::nullopt;
        return Floors{*a, *b};
      };

      ApMarks marks;  // outlives the gateway that writes it
      oxv::testing::ScriptedGateway gateway;
      ap_watch(gateway, marks);
      gateway.push(Json{{"path", kApCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
      gateway.push(script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", request}}));
      gateway.push(script::tool_call("r1", "inspect_deck", {{"path", (workspace / name).string()}}));
      gateway.push(Json{{"page_verdicts", Json::object()}, {"body_contains", "这是第 "}, {"times", 100}});
      Json answer = script::text_stream({"演示文稿已完成并逐页检查"});
      answer["times"] = 4;
      gateway.push(answer);
      std::vector<std::string> env = home.child_environment();
      const auto headless = script::headless_env(
          gateway.base_url(), "http://127.0.0.1:" + std::to_string(gateway.port()) + kApCatalogPath, kApToken);
      env.insert(env.end(), headless.begin(), headless.end());
      env.push_back("OXVANTIS_SOFFICE=" + soffice_wrapper.string());
      env.push_back("OXVANTIS_PDF_RASTERIZER=" + pdftoppm_wrapper.string());

      std::optional<Floors> floor;
      if (round % 2 == 1) floor = floors_once();
      const std::size_t logged = log.size();
      const auto path = ap_path_once(env, workspace, marks, state);
      if (state.error_occurred()) break;
      const auto starts = ap_starts(log.since(logged));
      if (round % 2 == 0) floor = floors_once();
      if (!path || !floor) {
        state.SkipWithError(!path ? "the run did not finish" : "the floor's conversion failed");
        break;
      }
      if (path->status != "inspected") ++not_inspected;
      if (!path->accepted) ++not_accepted;

      double probes = 0, conversions = 0, raster_probes = 0, rasters = 0, office_ms = 0, raster_ms = 0;
      for (const auto& s : starts) {
        const bool probe = s.first_arg == "--version" || s.first_arg == "-v" || s.first_arg == "-h";
        const double ms = (s.end_s - s.start_s) * 1e3;
        if (s.program == "soffice") {
          (probe ? probes : conversions) += 1;
          office_ms += ms;
        } else {
          (probe ? raster_probes : rasters) += 1;
          raster_ms += ms;
        }
      }
      const double own = path->ms - path->bench_cpu_ms;
      figures["path_ms"].push_back(path->ms);
      figures["floor_a_ms"].push_back(floor->a);
      figures["floor_b_ms"].push_back(floor->b);
      figures["path_to_floor_a"].push_back(path->ms / floor->a);
      figures["path_to_floor_b"].push_back(path->ms / floor->b);
      figures["own_ms"].push_back(own);
      figures["own_to_floor_a"].push_back(own / floor->a);
      figures["own_to_floor_b"].push_back(own / floor->b);
      figures["deck_versions"].push_back(path->deck_versions);
      figures["page_images"].push_back(path->page_images);
      figures["review_failed_pages"].push_back(path->failed_pages);
      figures["text_outside_box"].push_back(path->outside_box);
      figures["bench_cpu_ms"].push_back(path->bench_cpu_ms);
      figures["ppt_create_ms"].push_back(path->created_ms);
      figures["inspect_deck_ms"].push_back(path->inspected_ms - path->created_ms);
      figures["inspect_before_first_batch_ms"].push_back(path->first_batch_ms - path->created_ms);
      figures["libreoffice_version_probes"].push_back(probes);
      figures["libreoffice_conversions"].push_back(conversions);
      figures["libreoffice_wall_ms"].push_back(office_ms);
      figures["rasterizer_probes"].push_back(raster_probes);
      figures["rasterizer_starts"].push_back(rasters);
      figures["rasterizer_wall_ms"].push_back(raster_ms);
      if (path->deck.empty() || oxv::testing::read_file_or_missing(path->deck) != oxv::testing::read_file_or_missing(floor_deck))
        ++floor_other_bytes;
    }
  }
  for (const auto& [name, values] : figures) state.counters[name] = ap_median(values);
  state.counters["not_inspected"] = not_inspected;
  state.counters["not_accepted"] = not_accepted;
  state.counters["floor_other_bytes"] = floor_other_bytes;
  (void)ap_pin(all);
}
BENCHMARK(BM_AcceptancePath)->ArgName("cores")->Arg(1)->Arg(2)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
