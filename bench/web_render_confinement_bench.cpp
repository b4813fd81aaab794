// The render worker confined as a render starts it (a network namespace of its own, with the egress relay
// started beside it in the machine's network, and a /tmp of its own) against the same worker started as
// before (its egress proxy inside it, on the shared loopback), in alternating runs, medians reported:
// - the start alone: Node.js running an empty script, as before; in the namespaces; in the namespaces
//   with the relay started beside it;
// - a whole render of a script-built loopback page through the real worker and Chromium, each way.
// Run by hand under `taskset -c 0`, `taskset -c 0,1` and on all cores; needs node, chromium and
// web-render/'s playwright-core (scripts/setup.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/beneath.h"
#include "common/child_environment.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/loopback_server.h"

namespace {

namespace fs = std::filesystem;

const fs::path kWrcWorker = fs::path(__FILE__).parent_path().parent_path() / "web-render" / "web_render_worker.mjs";

double wrc_median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double wrc_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct WrcFixture {
  oxv::testing::LoopbackServer server{[](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    c.write(oxv::testing::http_reply(
        200, "text/html; charset=utf-8",
        "<!doctype html><title>Bench</title><main><div id=\"out\"></div><script>var s='';"
        "for(var i=0;i<200;i++){s+='Row '+i+' ';}document.getElementById('out').textContent=s;</script></main>"));
  }};
  std::string node = oxv::process::find_in_path("node").value_or("node").string();
  WrcFixture() { oxv::settings::set_override("OXVANTIS_WEB_ALLOW_PRIVATE", "1"); }
};

WrcFixture& wrc_fixture() {
  static WrcFixture fixture;
  return fixture;
}

// One way of starting the worker: the options of its run, and the relay when it has one, ended after it.
struct WrcStart {
  std::vector<oxv::fs::PrivateScratch> folders;
  oxv::process::RunOptions options;
  std::optional<oxv::process::Child> relay;
};

// The start of `confined` way: the environment of the program's workers, and for the confined one the
// private folders, the relay beside it (when `with_relay`) and the namespaces, as a render makes them.
std::optional<WrcStart> wrc_prepare(benchmark::State& state, bool confined, bool with_relay) {
  WrcFixture& f = wrc_fixture();
  WrcStart start;
  std::vector<std::string> environment = oxv::process::own_child_environment(
      {.settings = {"OXVANTIS_WEB_ALLOW_PRIVATE", "OXVANTIS_WEB_ALLOW_HOSTS"}});
  start.options.timeout = std::chrono::seconds(120);
  if (confined) {
    for (const char* prefix : {"web-render", "web-render-tmp", "web-egress", "web-relay-tmp"}) {
      auto made = oxv::fs::PrivateScratch::make(prefix);
      if (!made) {
        state.SkipWithError(made.error().c_str());
        return std::nullopt;
      }
      start.folders.push_back(std::move(*made));
    }
    const fs::path& egress = start.folders[2].path();
    oxv::process::set_environment_value(environment, "OXVANTIS_RENDER_EGRESS_SOCKET", (egress / "relay.sock").string());
    oxv::process::set_environment_value(environment, "OXVANTIS_RENDER_EGRESS_CREDENTIAL", "bench-user:bench-password");
    if (with_relay) {
      oxv::process::SpawnOptions relay;
      relay.environment = environment;
      relay.working_dir = egress;
      relay.stdout_mode = relay.stderr_mode = oxv::process::Stdio::null;
      relay.private_tmp = start.folders[3].path();
      relay.private_tmp_keep = {egress, kWrcWorker.parent_path()};
      auto spawned = oxv::process::spawn({f.node, kWrcWorker.string(), "--egress-relay", (egress / "relay.sock").string()},
                                         relay);
      if (!spawned) {
        state.SkipWithError(spawned.error().c_str());
        return std::nullopt;
      }
      start.relay.emplace(std::move(*spawned));
    }
    start.options.private_network = true;
    start.options.working_dir = egress;
    start.options.private_tmp = start.folders[1].path();
    start.options.private_tmp_keep = {start.folders[0].path(), egress, kWrcWorker.parent_path()};
    oxv::process::set_environment_value(environment, "TMPDIR", "/tmp");
    oxv::process::set_environment_value(environment, "HOME", "/tmp");
  }
  start.options.environment = std::move(environment);
  return start;
}

// Runs argv the way `confined` says; its wall time in milliseconds, the relay's start and end included.
std::optional<double> wrc_time(benchmark::State& state, bool confined, bool with_relay,
                               const std::function<std::vector<std::string>(const WrcStart&)>& argv) {
  const auto started = std::chrono::steady_clock::now();
  auto start = wrc_prepare(state, confined, with_relay);
  if (!start) return std::nullopt;
  auto ran = oxv::process::run(argv(*start), start->options);
  if (start->relay) {
    start->relay->kill();
    (void)start->relay->wait();
  }
  const double ms = wrc_ms_since(started);
  if (!ran || !ran->success()) {
    state.SkipWithError((ran ? ran->err : ran.error()).c_str());
    return std::nullopt;
  }
  return ms;
}

// The start alone, three ways in turn: Node.js with an empty script.
void BM_WorkerStartConfinedAgainstBefore(benchmark::State& state) {
  WrcFixture& f = wrc_fixture();
  const auto empty = [&](const WrcStart&) { return std::vector<std::string>{f.node, "-e", ""}; };
  std::vector<double> before, confined, relayed;
  for (auto _ : state) {
    auto a = wrc_time(state, false, false, empty);
    auto b = wrc_time(state, true, false, empty);
    auto c = wrc_time(state, true, true, empty);
    if (!a || !b || !c) break;
    before.push_back(*a);
    confined.push_back(*b);
    relayed.push_back(*c);
  }
  state.counters["before_median_ms"] = wrc_median(before);
  state.counters["namespaces_median_ms"] = wrc_median(confined);
  state.counters["namespaces_and_relay_median_ms"] = wrc_median(relayed);
}
BENCHMARK(BM_WorkerStartConfinedAgainstBefore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// A whole render, both ways in turn.
void BM_RenderConfinedAgainstBefore(benchmark::State& state) {
  WrcFixture& f = wrc_fixture();
  const std::string url = f.server.url("/page");
  std::vector<double> before, confined;
  for (auto _ : state) {
    std::vector<std::optional<double>> times;
    for (const bool confine : {false, true}) {
      std::optional<oxv::fs::PrivateScratch> out;
      times.push_back(wrc_time(state, confine, confine, [&](const WrcStart& start) {
        fs::path folder;
        if (!start.folders.empty()) {
          folder = start.folders[0].path();
        } else {
          out.emplace(*oxv::fs::PrivateScratch::make("web-render"));
          folder = out->path();
        }
        return std::vector<std::string>{f.node, kWrcWorker.string(), "--url", url, "--output-dir", folder.string()};
      }));
    }
    if (!times[0] || !times[1]) break;
    before.push_back(*times[0]);
    confined.push_back(*times[1]);
  }
  state.counters["before_median_ms"] = wrc_median(before);
  state.counters["confined_median_ms"] = wrc_median(confined);
}
BENCHMARK(BM_RenderConfinedAgainstBefore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace
