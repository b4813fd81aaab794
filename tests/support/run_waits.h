// Waiting on agent runs through the headless protocol: a run's "agent://done" event, and starting a run
// as soon as a run-scoped MCP binding held by an earlier run is released (its job releases it just after
// the earlier run's end is announced, so the first tries may still find it busy).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "support/headless.h"

namespace oxv::testing {

inline std::optional<oxv::Json> wait_run_done(HeadlessApp& app, const std::string& run_id, std::string_view what) {
  return app.wait_line(
      [&](const oxv::Json& l) {
        return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id;
      },
      what);
}

// The new run's id; "" with a test failure when the start fails otherwise or the binding stays busy.
inline std::string start_run_when_binding_free(HeadlessApp& app, const oxv::Json& args) {
  for (int i = 0; i < 500; ++i) {
    auto started = app.request("agent_run", args);
    if (started.ok()) return started.value().value("run_id", "");
    if (started.error().find("mcp_run_scoped_server_busy") == std::string::npos) {
      ADD_FAILURE() << started;
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the run-scoped binding stayed busy";
  return "";
}

}  // namespace oxv::testing
