// The converter commands through `oxvantis --headless` against the stand-in converter in the home's
// temporary folder: a pairing file anyone may write, refused for that; pairing by request id, the
// engine's four actions with a job that ends through events, a cancelled job, a dropped connection
// resumed on a new socket, disconnect, the argument binding of the engine, the examples catalog and
// the developer switch; and pairing by the deep link at start-up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/converter_standin.h"
#include "support/headless.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
using oxv::testing::ConverterStandIn;
using oxv::testing::StandInReply;

// The reply shape shared by the status, connect and disconnect commands and by the start-up event.
// All four keys are always present, null where there is nothing to tell, so the equality checks
// below fail on a missing or an extra key as well as on a wrong value.
Json cvc_status(bool connected, Json session, Json socket, Json error) {
  return Json{{"connected", connected}, {"session_id", session}, {"socket_path", socket}, {"last_error", error}};
}

TEST(ConverterCommandsEndToEnd, PairConvertResumeAndDisconnect) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  standin.write_pairing("req-1");
  const fs::path pack = home.root() / "pack";
  fs::create_directories(pack / "python");
  fs::create_directories(pack / "examples");
  std::ofstream(pack / "python" / "format_engine.py") << "# engine\n";
  std::ofstream(pack / "examples" / "catalog.json")
      << R"({"schema_version":"oxformat-case-catalog/v1","cases":[{"schema_version":"oxformat-case/v1","id":"las-to-tiles","plan":{"schema_version":"oxformat-plan/v1","nodes":[],"links":[]}}]})";
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = {"OXVANTIS_FORMAT_CONVERTER_WORKER=" + (pack / "worker.py").string()};
  oxv::testing::HeadlessApp app(options);
  const std::string socket = standin.socket_path().string();

  EXPECT_EQ(app.ok("converter_bridge_status"), cvc_status(false, nullptr, nullptr, nullptr));
  EXPECT_EQ(app.err("converter_bridge_connect"),
            "invalid args `requestId` for command `converter_bridge_connect`: command converter_bridge_connect missing required key requestId");
  // Asked before any pairing, while the arguments are complete, so the refusal is about the
  // missing connection and not about binding.
  EXPECT_EQ(app.err("format_converter_engine", {{"action", "list"}, {"workspace", "/ws"}}), "沃凡缇尚未连接岩舟，请在岩舟桌面点击“连接沃凡缇”");
  // A pairing file anyone may write is refused for that, shown until a pairing succeeds.
  ASSERT_EQ(::chmod(standin.write_pairing("req-open").c_str(), 0666), 0);
  EXPECT_EQ(app.err("converter_bridge_connect", {{"requestId", "req-open"}}), "岩舟连接请求文件可被其他用户修改，已拒绝");
  // The refusal stays readable in last_error after the failed connect; the successful connect on
  // the next line puts it back to null.
  EXPECT_EQ(app.ok("converter_bridge_status"), cvc_status(false, nullptr, nullptr, "岩舟连接请求文件可被其他用户修改，已拒绝"));
  EXPECT_EQ(app.ok("converter_bridge_connect", {{"requestId", "req-1"}}), cvc_status(true, "sess-1", socket, nullptr));
  EXPECT_EQ(app.ok("format_converter_examples")["cases"][0]["id"], "las-to-tiles");
  // Binding comes before the switch: without projectId the missing key is reported, and with it
  // the call gets as far as the refusal.
  EXPECT_EQ(app.err("format_converter_dev_enable"),
            "invalid args `projectId` for command `format_converter_dev_enable`: command format_converter_dev_enable missing required key projectId");
  EXPECT_EQ(app.err("format_converter_dev_enable", {{"projectId", "p"}}), "format converter public trial is disabled");

  // Each case copies this object and changes the copy. The probe copy is used twice, so the
  // validate call still carries the inputPath set for probe.
  const Json base = {{"action", "list"}, {"workspace", "/ws"}};
  EXPECT_EQ(app.ok("format_converter_engine", base)["engine"], "talq-standin");
  Json probe = base;
  probe["action"] = "probe";
  probe["inputPath"] = "/data/a.las";
  EXPECT_EQ(app.ok("format_converter_engine", probe)["points"], 12);
  // The spaces are deliberate: an action padded with blanks still has to run as validate.
  probe["action"] = " validate ";
  probe["expectedLayers"] = 2;
  EXPECT_EQ(app.ok("format_converter_engine", probe)["validation"]["status"], "passed");

  // Binding errors name the key; the engine refuses what binds but breaks its rules.
  Json bad = base;
  // 256 is one above the largest 8-bit value, 255, so the list fails while binding and the message
  // names the key.
  bad["classesKeep"] = Json::array({256});
  EXPECT_TRUE(app.err("format_converter_engine", bad).starts_with("invalid args `classesKeep` for command `format_converter_engine`: ")) ;
  bad = base;
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold; the ull suffix keeps
  // the literal unsigned.
  bad["srcEpsg"] = 4294967296ull;
  EXPECT_TRUE(app.err("format_converter_engine", bad).starts_with("invalid args `srcEpsg` for command `format_converter_engine`: "));
  bad = base;
  bad["expectedFeatures"] = "many";
  EXPECT_TRUE(app.err("format_converter_engine", bad).starts_with("invalid args `expectedFeatures` "));
  bad = base;
  // Two entries are far below the limit of 256 and each fits its type, so it is the repeated 3
  // that is refused. The message lacks the "invalid args" prefix because binding had already
  // succeeded.
  bad["classesKeep"] = Json::array({3, 3});
  EXPECT_EQ(app.err("format_converter_engine", bad), "classes_keep must contain at most 256 unique classes");
  EXPECT_EQ(app.err("format_converter_engine", {{"workspace", "/ws"}}),
            "invalid args `action` for command `format_converter_engine`: command format_converter_engine missing required key action");

  // A conversion whose job ends through events after two running batches.
  Json convert = base;
  convert["action"] = "convert";
  convert["inputPath"] = "/data/a.las";
  convert["outputPath"] = "/out/tileset.json";
  convert["targetType"] = "3dtiles";
  // An explicit null binds as if the key were absent; the plan request checked below must carry
  // false.
  convert["allowZeroAnchor"] = nullptr;
  // Batches are queued before the command because app.ok returns only with the finished result.
  // The loop gives next_sequence 1 and 2, the closing batch 3. The running state sits under "job"
  // and the final one under "payload", so both item shapes are exercised.
  for (int i = 0; i < 2; ++i)
    standin.queue_events({{"next_sequence", i + 1}, {"items", {{{"job", {{"job_id", "job-1"}, {"status", "running"}}}}}}});
  standin.queue_events({{"next_sequence", 3}, {"items", {{{"payload", {{"job_id", "job-1"}, {"status", "succeeded"}}}}}}});
  const Json converted = app.ok("format_converter_engine", convert);
  EXPECT_EQ(converted["status"], "succeeded");
  EXPECT_EQ(converted["job_id"], "job-1");
  EXPECT_EQ(converted["source_format"], "auto");
  EXPECT_EQ(converted["size_bytes"], 2048);
  // Without this flag the loop would pass silently if no plan request had been sent at all.
  bool saw_plan = false;
  for (const auto& request : standin.requests()) {
    if (request.method() != "converter.plan.create") continue;
    saw_plan = true;
    EXPECT_EQ(request.params()["params"]["allow_zero_anchor"], false);
  }
  EXPECT_TRUE(saw_plan);

  // A cancelled job: the report and the unsubscribe went out before the failure.
  standin.set_job_status("cancelled", "stopped by user");
  // Empties the request log, so an entry left by the successful conversion cannot satisfy the
  // checks on the cancelled one.
  standin.clear_requests();
  EXPECT_EQ(app.err("format_converter_engine", convert), "岩舟转换任务失败: stopped by user");
  const auto methods = standin.methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "events.unsubscribe"), methods.end());
  // The report being last also fixes the order: the unsubscribe found above must have gone out
  // before it.
  EXPECT_EQ(methods.back(), "converter.report.get");

  // A dropped connection: the next command resumes on a new socket.
  standin.script("converter.capabilities.get", StandInReply::drop());
  EXPECT_TRUE(app.err("format_converter_engine", base).starts_with("岩舟 Agent API 返回无效 JSON: "));
  EXPECT_EQ(app.ok("converter_bridge_status")["connected"], false);
  // Counted after the drop and before the next command, so a result of before + 1 means exactly
  // one new socket was opened.
  const int before = standin.connections();
  standin.clear_requests();
  EXPECT_EQ(app.ok("format_converter_engine", base)["ok"], true);
  EXPECT_EQ(standin.connections(), before + 1);
  const auto resumed = standin.requests();
  // Guards the indexing below. Three is the least possible: the hello, the resume and the request
  // of the list command itself.
  ASSERT_GE(resumed.size(), 3u);
  EXPECT_EQ(resumed[0].method(), "system.hello");
  EXPECT_EQ(resumed[1].method(), "session.resume");
  EXPECT_EQ(resumed[0].connection, before + 1);

  EXPECT_EQ(app.ok("converter_bridge_disconnect"), cvc_status(false, nullptr, nullptr, nullptr));
  EXPECT_EQ(standin.methods().back(), "session.close");
  // Disconnecting twice is no error; the second call returns the same empty status.
  EXPECT_EQ(app.ok("converter_bridge_disconnect"), cvc_status(false, nullptr, nullptr, nullptr));
}

TEST(ConverterCommandsEndToEnd, DeepLinkPairsAtStartUp) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  standin.write_pairing("link_1");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The expiry is in Unix seconds, here one hour in the past, while the file is otherwise written
  // like the valid one.
  standin.write_pairing("old_1", {{"expires_at", now - 3600}});
  {
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    // The link with the dotted id comes first, and the payload expected below is still the success
    // of link_1: a link that cannot pair must not hold up the one after it.
    options.args = {"--headless", "oxvantis://converter/connect?request=a.b", "oxvantis://converter/connect?request=link_1"};
    oxv::testing::HeadlessApp app(options);
    const Json payload = app.wait_event_payload("converter-bridge-status");
    EXPECT_EQ(payload, Json({{"ok", true}, {"status", cvc_status(true, "sess-1", standin.socket_path().string(), nullptr)}}));
    EXPECT_EQ(app.ok("converter_bridge_status")["connected"], true);
  }
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.args = {"--headless", "oxvantis://converter/connect?request=old_1"};
  oxv::testing::HeadlessApp app(options);
  EXPECT_EQ(app.wait_event_payload("converter-bridge-status"),
            Json({{"ok", false}, {"error", "沃凡缇连接请求已过期，请从岩舟桌面重新发起"}}));
  // The expired link is reported once, with no second event after the failure.
  EXPECT_EQ(app.events("converter-bridge-status").size(), 1u);
}

}  // namespace
