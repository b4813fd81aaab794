// The acceptance path of a new 15-page deck as a user gets it, against the least any render-based check
// costs, on one core, two cores and every core the bench may use (one benchmark per core set, 5 rounds).
//   path:  a new `oxvantis --headless` process (its start is not timed), a new session with write allowed
//          in a new workspace, and one "agent_run" whose stand-in model (an in-process loopback gateway)
//          calls office_job "ppt_create" of a new deck under the "required" QA policy (the round's number
//          in the cover's title, so no round reuses what an earlier one converted), then inspect_deck on
//          it, whose review batches the same gateway answers with a passing verdict for every page, then
//          answers in plain text. Design checkpoints continue and approval cards are approved at once.
//          Timed from the agent_run line to "agent://done". "not_inspected" counts the rounds whose review
//          status was not "inspected", "not_accepted" those whose review did not accept the deck.
//   floor: one `soffice --headless --convert-to pdf` of the same deck bytes (made beforehand, untimed, by
//          the "office_job" command of another process from the same request without its QA policy;
//          "floor_other_bytes" counts the rounds where they differ from the deck the run wrote), on a
//          profile LibreOffice has already used (prepared once per core set, one warm-up conversion, then
//          copied fresh for each round), in the environment the renders give LibreOffice. Alternating
//          with the path: the floor first in every other round.
// The bench process, the program and the floor's LibreOffice all run pinned to the same CPU set. Counters
// (medians of the rounds; ratios are the medians of the rounds' own ratios): path_ms, floor_ms,
// path_to_floor, own_ms (the path less the CPU time the bench process itself spent in the round: the
// stand-in model and the reading of lines), own_to_floor, bench_cpu_ms; and the path's stages as the
// stand-in model sees them: ppt_create_ms (to the model's turn with its result), inspect_deck_ms (from
// there to the turn with the review's result) and inspect_before_first_batch_ms (from there to the first
// review batch). The program finds LibreOffice and
// the rasteriser through OXVANTIS_SOFFICE and OXVANTIS_PDF_RASTERIZER pointed at logging wrappers (bash
// scripts) in the bench's folder, so the figures count the starts of LibreOffice (version probes apart
// from conversions) and of the rasteriser (probes apart from renders) in the path, and their wall times
// summed over the starts (starts side by side each count). The Python of the rendered text audit is
// found among the built-in candidates and is not counted. Reported, never asserted; run by hand
// (scripts/bench.sh acceptance_path_bench). LibreOffice, poppler-utils and python3-fitz must be installed.
#include <benchmark/benchmark.h>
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
#include <sstream>
#include <string>
#include <vector>

#include "bench_headless.h"
#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/office_profile.h"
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

// A wrapper at `wrapper` that runs `real` and appends "<name> <start s> <end s> <first argument>" to `log`
// for each start (bash's own clock, so the wrapper starts no further program).
bool ap_wrap(const stdfs::path& wrapper, const std::string& name, const stdfs::path& real, const stdfs::path& log) {
  std::ofstream(wrapper) << "#!/bin/bash\nstart=$EPOCHREALTIME\n\"" << real.string() << "\" \"$@\"\nrc=$?\n"
                         << "echo \"" << name << " $start $EPOCHREALTIME $1\" >> \"" << log.string() << "\"\nexit $rc\n";
  return ::chmod(wrapper.c_str(), 0755) == 0;
}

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

std::vector<ApStart> ap_starts(const stdfs::path& log) {
  std::vector<ApStart> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    ApStart start;
    fields >> start.program >> start.start_s >> start.end_s;
    std::getline(fields >> std::ws, start.first_arg);
    out.push_back(std::move(start));
  }
  return out;
}

Json ap_text(const std::string& id, const std::string& text, double y, double h, const std::string& role, int size) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 60}, {"y", y}, {"w", 840}, {"h", h}}},
          {"text", text}, {"style", {{"role", role}, {"font_size", size}, {"color", "#1F2937"}}}};
}

// The "ppt_create" request of one round, outline and Page IR: the round's number in the cover's title
// makes its bytes its own.
Json ap_request(int round, const std::string& save_path) {
  const std::vector<std::string> bullets = {"渠道覆盖扩展到 12 个城市", "转化率提升 3%", "客单价保持稳定"};
  Json outline = Json::array(), pages = Json::array();
  for (int i = 0; i < kApPages; ++i) {
    const std::string type = i == 0 ? "cover" : i + 1 == kApPages ? "closing" : "content";
    std::string title = "第 " + std::to_string(i + 1) + " 页：区域增长复盘";
    if (i == 0) title += "（第 " + std::to_string(round + 1) + " 轮）";
    outline.push_back({{"page_type", type}, {"title", title}, {"bullets", bullets}});
    pages.push_back({{"elements", {ap_text("title", title, 36, 70, "title", 32),
                                   ap_text("body", bullets[0] + "\n" + bullets[1] + "\n" + bullets[2], 130, 200, "body", 20)}}});
  }
  return {{"qa_policy", "required"}, {"save_path", save_path}, {"outline", std::move(outline)},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", std::move(pages)}}}};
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
};

void ap_watch(oxv::testing::ScriptedGateway& gateway, ApMarks& marks) {
  gateway.on_request([&marks](const oxv::testing::RecordedRequest& request) {
    if (!request.target.ends_with("/chat/completions")) return;
    const auto now = BenchClock::now();
    std::lock_guard guard(marks.lock);
    if (request.body.find("这是第 ") == std::string::npos) marks.turns.push_back(now);
    else if (!marks.first_batch) marks.first_batch = now;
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
  }
  const Json messages = shell.ok("office_messages", {{"sessionId", session}});
  if (!messages.is_array()) return std::nullopt;
  for (const Json& m : messages) {
    if (m["msg"].value("role", "") != "tool") continue;
    const Json result = oxv::json::parse(m["msg"].value("content", "")).value_or(Json());
    if (!result.is_object()) continue;
    const std::string id = m["msg"].value("tool_call_id", "");
    if (id == "r1") {
      path.status = result.value("status", "");
      path.accepted = result.value("qa_accepted", false);
    }
    if (id == "c1") path.deck = result.value("output_path", "");
  }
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
  const stdfs::path log = bin.path / "starts.log";
  stdfs::create_directories(root / "floor");
  // The rasteriser's kind is read from its name: the wrapper keeps "pdftoppm" in it.
  const stdfs::path soffice_wrapper = bin.path / "soffice", pdftoppm_wrapper = bin.path / "pdftoppm";
  if (!ap_wrap(soffice_wrapper, "soffice", *soffice, log) || !ap_wrap(pdftoppm_wrapper, "pdftoppm", *pdftoppm, log)) {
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
      const auto floor_once = [&]() -> std::optional<double> {
        const stdfs::path profile = floor_dir / "profile";
        std::error_code ec;
        stdfs::copy(used_profile, profile, stdfs::copy_options::recursive, ec);
        if (ec) return std::nullopt;
        return ap_convert(*soffice, profile, floor_deck, floor_dir / "out");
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

      std::optional<double> floor;
      if (round % 2 == 1) floor = floor_once();
      std::error_code ec;
      stdfs::remove(log, ec);
      const auto path = ap_path_once(env, workspace, marks, state);
      if (state.error_occurred()) break;
      const auto starts = ap_starts(log);
      if (round % 2 == 0) floor = floor_once();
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
      figures["floor_ms"].push_back(*floor);
      figures["path_to_floor"].push_back(path->ms / *floor);
      figures["own_ms"].push_back(own);
      figures["own_to_floor"].push_back(own / *floor);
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
