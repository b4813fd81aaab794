// What the end-to-end tests of the agent's tools share: `oxvantis --headless` in a test's home whose
// model is the scripted gateway program answering the given replies in turn (gateway_script's tool
// calls and text streams), offered one model by a loopback catalog and signed in.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/headless.h"
#include "support/path_swapper.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace oxv::testing {

class ScriptedApp {
 public:
  // `extra_env` is added after the gateway's settings (a later value of a name replaces an earlier one).
  ScriptedApp(const TempHome& home, const oxv::Json& replies, const std::vector<std::string>& extra_env = {})
      : script_(write_script(home.root() / "script.json", replies)),
        gateway_(OXV_BINARY_DIR "/tests/scripted_gateway", script_, home.root() / "requests.jsonl") {
    constexpr const char* kCatalogPath = "/api/oxvantis/model-catalog";
    catalog_.push(oxv::Json{{"path", kCatalogPath}, {"json", gateway_script::one_model_catalog()}, {"times", 100}});
    HeadlessAppOptions options;
    options.home = &home;
    options.env = gateway_script::headless_env(
        gateway_.base_url(), "http://127.0.0.1:" + std::to_string(catalog_.port()) + kCatalogPath, "tok-scripted-app");
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    app_.emplace(options);
  }

  HeadlessApp& app() { return *app_; }

 private:
  static std::filesystem::path write_script(const std::filesystem::path& path, const oxv::Json& replies) {
    write_file(path, oxv::json::compact(oxv::Json{{"replies", replies}}));
    return path;
  }

  std::filesystem::path script_;
  ScriptedGatewayProgram gateway_;
  ScriptedGateway catalog_;
  std::optional<HeadlessApp> app_;
};

// One agent turn of `session_id` with every card approved, while a swapper exchanges the entries of
// `pairs` with their links for the whole run (`limit` at most): the run's done event and the swaps made.
struct SwappedTurn {
  oxv::Json done;
  uint64_t swaps = 0;
};
inline SwappedTurn turn_while_swapping(HeadlessApp& app, const std::string& session_id, const std::string& prompt,
                                       std::vector<SwapPair> pairs, std::chrono::milliseconds limit) {
  PathSwapper swapper(std::move(pairs), limit);
  const std::string run_id = app.ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}}).value("run_id", "");
  SwappedTurn turn;
  turn.done = app.done_approving(run_id);
  turn.swaps = swapper.stop();
  return turn;
}

}  // namespace oxv::testing
