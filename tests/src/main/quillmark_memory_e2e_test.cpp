// The memory bound of the office engine through `oxvantis --headless`: in an agent run against the
// scripted gateway, the model's own quillmark_read calls on PDFs whose streams unpack to gigabytes and
// on packages too large for the work they imply each come back as the engine's named error, and no
// engine process of the run grows past the runner's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/quillmark_bridge/runner.h"
#include "support/headless.h"
#include "support/process_probe.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/quillmark_memory_fixtures.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace qme_fs = std::filesystem;
using oxv::Json;
namespace qme_script = oxv::testing::gateway_script;

long qme_hwm_kib(pid_t pid) {
  const std::string status = oxv::testing::read_proc_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

TEST(QuillmarkMemoryEndToEnd, TheModelsReadsOfBombsEndWithNamedErrorsWithinTheBound) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qme_fs::path ws = home.root() / "proj";
  const qme_fs::path record = home.root() / "requests.jsonl";
  struct Call {
    std::string action;
    std::string file;
    std::string code;
  };
  std::vector<Call> calls;
  for (const auto& pdf : oxv::testing::kMemoryBombPdfs) calls.push_back({"pdf_read", pdf, "pdf_too_large"});
  calls.push_back({"docs_read", "huge.docx", "package_too_large"});
  calls.push_back({"sheet_read", "many.xlsx", "package_too_large"});
  std::vector<std::pair<std::string, Json>> tool_calls;
  for (const auto& c : calls) tool_calls.push_back({"quillmark_read", {{"action", c.action}, {"file", c.file}}});
  const Json replies = Json::array({qme_script::tool_calls(tool_calls, "m"), qme_script::text_stream({"都读不了"})});

  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  oxv::testing::write_memory_bombs(ws);

  // Every engine process the run starts names its file under the project folder.
  std::atomic<bool> done{false};
  long peak = 0;
  std::thread watch([&] {
    const std::string prefix = ws.string() + "/";
    while (!done) {
      for (const pid_t pid : oxv::testing::processes_with_argument_where(
               [&](const std::string& a) { return a.starts_with(prefix); }))
        peak = std::max(peak, qme_hwm_kib(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const Json end = r.run("读一下这些文件", oxv::testing::QuillmarkSessionAccess::kRead);
  done = true;
  watch.join();
  EXPECT_EQ(end["reply"], "都读不了") << end;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string id = "m" + std::to_string(i);
    SCOPED_TRACE(calls[i].action + " " + calls[i].file);
    ASSERT_TRUE(results.contains(id));
    EXPECT_NE(results.at(id).find(calls[i].code), std::string::npos) << results.at(id);
    EXPECT_EQ(results.at(id).find("Aborted("), std::string::npos) << results.at(id);
  }
  EXPECT_GT(peak, 0) << "no engine process was seen";
  EXPECT_LT(peak, static_cast<long>(agent::quillmark_bridge::kEngineMemoryBytes / 1024)) << "peak " << peak << " KiB";
}

}  // namespace
