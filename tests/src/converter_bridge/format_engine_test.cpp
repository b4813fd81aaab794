// The format converter engine: its checks in order before the bridge is touched (the option table at
// and past each bound), the four actions against the stand-in converter with every request and result
// member, a job that fails, and the examples catalog of the tool pack.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "common/settings.h"
#include "converter_bridge/format_engine.h"
#include "support/converter_standin.h"
#include "support/test_files.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
using format_converter::EngineOptions;
using format_converter::EngineRequest;
using oxv::testing::ConverterStandIn;
using oxv::testing::StandInReply;

const converter_bridge::PollOptions kCveFast{std::chrono::milliseconds(1), std::chrono::seconds(60)};

// The workspace is filled in because a blank one is refused before the other checks; the remaining
// members keep their defaults, and each test sets just those its action needs.
EngineRequest cve_request(std::string action) {
  EngineRequest request;
  request.action = std::move(action);
  request.workspace = "/ws";
  return request;
}

// No pairing is set up here, so a request that passes the checks still fails, with the not-paired
// text. In the table that text therefore means "accepted", while another error names the rule that
// refused the request. This lets both sides of a bound be tested without a converter.
TEST(FormatConverterEngine, ChecksComeBeforeTheBridgeInTableOrder) {
  const std::string not_paired(converter_bridge::kNotPaired);
  const double inf = std::numeric_limits<double>::infinity();
  // The set function changes a default EngineOptions, so a row states just what differs from an
  // empty option set. The error is compared in full, which makes the wording part of what is
  // tested.
  struct Case {
    std::string name;
    std::string action;
    std::string workspace;
    std::function<void(EngineOptions&)> set;
    std::string error;
  };
  auto none = [](EngineOptions&) {};
  // Several rows fix details that the texts alone do not show. The action is trimmed but
  // case-sensitive. The 256-character src_crs is two spaces plus 256 characters of three UTF-8
  // bytes each, 770 bytes in all, and still passes: the limit applies after trimming and counts
  // characters, not bytes. The tileset name of 251 letters plus ".json" makes 256 and is refused.
  // An infinite longitude without a latitude reports its range, not the missing partner. The last
  // row breaks two rules and gets the src_crs text, so a reordering of the checks shows up here.
  const std::vector<Case> cases = {
      {"convert padded", "  convert ", "/ws", none, not_paired},
      {"capital", " Convert ", "/ws", none, "unknown format converter action: Convert"},
      {"blank workspace first", "list", " \t", [](EngineOptions& o) { o.src_epsg = 999000; }, "workspace is required"},
      {"crs blank", "list", "/ws", [](EngineOptions& o) { o.src_crs = "   "; }, "src_crs must not be empty"},
      {"crs 256 chars", "list", "/ws", [](EngineOptions& o) { o.src_crs = "  "; for (int i = 0; i < 256; ++i) *o.src_crs += "地"; }, not_paired},
      {"crs 257", "list", "/ws", [](EngineOptions& o) { o.src_crs = std::string(257, 'c'); }, "src_crs is too long"},
      {"dst crs", "list", "/ws", [](EngineOptions& o) { o.dst_crs = ""; }, "dst_crs must not be empty"},
      {"plan 129", "list", "/ws", [](EngineOptions& o) { o.plan_id = std::string(129, 'p'); }, "plan_id is too long"},
      {"epsg 998999", "list", "/ws", [](EngineOptions& o) { o.src_epsg = 998999; }, not_paired},
      {"epsg 999000", "list", "/ws", [](EngineOptions& o) { o.src_epsg = 999000; }, "src_epsg must be between 0 and 998999"},
      {"anchor edges", "list", "/ws", [](EngineOptions& o) { o.anchor_lon = 180; o.anchor_lat = -90; }, not_paired},
      {"lon 180.5", "list", "/ws", [](EngineOptions& o) { o.anchor_lon = 180.5; o.anchor_lat = 0; }, "anchor_lon must be finite and between -180 and 180"},
      {"lon alone", "list", "/ws", [](EngineOptions& o) { o.anchor_lon = 1; }, "anchor_lon and anchor_lat must be provided together"},
      {"lon infinite alone", "list", "/ws", [inf](EngineOptions& o) { o.anchor_lon = inf; }, "anchor_lon must be finite and between -180 and 180"},
      {"lat 91", "list", "/ws", [](EngineOptions& o) { o.anchor_lon = 0; o.anchor_lat = 91; }, "anchor_lat must be finite and between -90 and 90"},
      {"alt nan", "list", "/ws", [](EngineOptions& o) { o.anchor_alt = std::nan(""); }, "anchor_alt must be finite"},
      {"depth 64", "list", "/ws", [](EngineOptions& o) { o.max_depth = 64; }, not_paired},
      {"depth 65", "list", "/ws", [](EngineOptions& o) { o.max_depth = 65; }, "max_depth must be between 0 and 64"},
      {"points 0", "list", "/ws", [](EngineOptions& o) { o.max_points_per_tile = 0; }, "max_points_per_tile must be between 1 and 2147483647"},
      {"verts 2", "list", "/ws", [](EngineOptions& o) { o.max_verts_per_tile = 2; }, "max_verts_per_tile must be between 3 and 2147483647"},
      {"verts 3", "list", "/ws", [](EngineOptions& o) { o.max_verts_per_tile = 3; }, not_paired},
      {"roots", "list", "/ws", [](EngineOptions& o) { o.max_root_tiles = 2147483648ull; }, "max_root_tiles is too large"},
      {"ge root", "list", "/ws", [](EngineOptions& o) { o.geometric_error_root = -0.5; }, "geometric_error_root must be finite and non-negative"},
      {"ge decay", "list", "/ws", [inf](EngineOptions& o) { o.geometric_error_decay = inf; }, "geometric_error_decay must be finite and non-negative"},
      {"tileset JSON", "list", "/ws", [](EngineOptions& o) { o.tileset_filename = " TileSet.JSON "; }, not_paired},
      {"tileset slash", "list", "/ws", [](EngineOptions& o) { o.tileset_filename = "a/b.json"; }, "tileset_filename must be a single .json file name"},
      {"tileset backslash", "list", "/ws", [](EngineOptions& o) { o.tileset_filename = "a\\b.json"; }, "tileset_filename must be a single .json file name"},
      {"tileset dotdot", "list", "/ws", [](EngineOptions& o) { o.tileset_filename = ".."; }, "tileset_filename must be a single .json file name"},
      {"tileset bak", "list", "/ws", [](EngineOptions& o) { o.tileset_filename = "t.json.bak"; }, "tileset_filename must be a single .json file name"},
      {"tileset 256", "list", "/ws", [](EngineOptions& o) { o.tileset_filename = std::string(251, 't') + ".json"; }, "tileset_filename must be a single .json file name"},
      {"classes repeat", "list", "/ws", [](EngineOptions& o) { o.classes_keep = std::vector<std::uint8_t>{2, 2}; }, "classes_keep must contain at most 256 unique classes"},
      {"classes 256", "list", "/ws", [](EngineOptions& o) { std::vector<std::uint8_t> all; for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i)); o.classes_keep = all; }, not_paired},
      {"first rule wins", "list", "/ws", [](EngineOptions& o) { o.max_depth = 99; o.src_crs = ""; }, "src_crs must not be empty"},
  };
  // One bridge serves the whole table, so a refused request must leave nothing behind that changes
  // the outcome of the next row.
  auto bridge = converter_bridge::shared();
  for (const auto& c : cases) {
    EngineRequest request = cve_request(c.action);
    request.workspace = c.workspace;
    // Fresh options for each row keep a bad value from reaching the rows after it, where an
    // earlier check would hide the rule under test.
    EngineOptions options;
    c.set(options);
    auto result = format_converter::run_bridge_engine(bridge, request, options, kCveFast);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // Neither the refused options nor the not-paired failures may be recorded as an error on the
  // bridge.
  EXPECT_FALSE(converter_bridge::status(bridge)->last_error);
}

// The requests share one connected session, so the recorded requests show what each action sends
// by itself, without a new handshake, until a failure breaks the session.
TEST(FormatConverterEngine, ListProbeValidateAgainstTheConverter) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  // The pairing has to be written before the connect request that refers to it by the same name.
  standin.write_pairing("p");
  auto bridge = converter_bridge::shared();
  ASSERT_TRUE(converter_bridge::connect_request(bridge, "p"));

  auto listed = format_converter::run_bridge_engine(bridge, cve_request("list"), {}, kCveFast);
  ASSERT_TRUE(listed) << listed.error();
  // The adapters are the union of the manifest's inputs and outputs, sorted by name. From las,
  // obj, 7, las and 3dtiles, glb come four entries: the number is skipped and the second las is
  // merged. The manifest itself is handed on untouched, with the 7 and the repeat still in it, and
  // the edges are taken from its capability_directions.
  EXPECT_EQ(oxv::json::compact(*listed),
            R"({"ok":true,"engine":"talq-standin","adapters":[{"name":"3dtiles","display_name":"3dtiles","capabilities":[]},)"
            R"({"name":"glb","display_name":"glb","capabilities":[]},{"name":"las","display_name":"las","capabilities":[]},)"
            R"({"name":"obj","display_name":"obj","capabilities":[]}],"edges":[{"from":"las","to":"3dtiles"}],)"
            R"("manifest":{"engine_id":"talq-standin","formats":{"inputs":["las","obj",7,"las"],"outputs":["3dtiles","glb"]},)"
            R"("metadata":{"capability_directions":[{"from":"las","to":"3dtiles"}]}},"python_runtime":false})");
  standin.script("converter.capabilities.get", StandInReply::of({{"other", 1}}));
  listed = format_converter::run_bridge_engine(bridge, cve_request("list"), {}, kCveFast);
  ASSERT_TRUE(listed);
  EXPECT_EQ(oxv::json::compact(*listed),
            R"({"ok":true,"engine":"talq-cli","adapters":[],"edges":[],"manifest":{},"python_runtime":false})");

  // Unlike list, probe needs an input path.
  EXPECT_EQ(format_converter::run_bridge_engine(bridge, cve_request("probe"), {}, kCveFast).error(), "input_path is required");
  EngineRequest probe = cve_request("probe");
  probe.input_path = "/data/a.las";
  probe.source_type = "las";
  // Dropping the handshake and list requests makes index 0 below the first request of the probe.
  standin.clear_requests();
  auto probed = format_converter::run_bridge_engine(bridge, probe, {}, kCveFast);
  ASSERT_TRUE(probed);
  EXPECT_EQ(*probed, Json({{"format", "las"}, {"points", 12}, {"path", "/data/a.las"}}));
  auto requests = standin.requests();
  // A probe takes two requests: first a scope is opened for the path with consent, then the probe
  // itself cites the scope id that came back.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(oxv::json::compact(requests[0].params()), R"({"path":"/data/a.las","consent":true,"protocol_version":"1.0","session_id":"sess-1"})");
  EXPECT_EQ(requests[1].params()["scope_id"], "scope-1");
  // With format_type unset, source_type supplies the hint.
  EXPECT_EQ(requests[1].params()["format_hint"], "las");

  probe.action = "validate";
  // source_type is still las, so the laz hint sent below shows that format_type takes precedence
  // when both are set.
  probe.format_type = "laz";
  standin.clear_requests();
  auto validated = format_converter::run_bridge_engine(bridge, probe, {}, kCveFast);
  ASSERT_TRUE(validated);
  EXPECT_EQ(standin.requests()[1].params()["format_hint"], "laz");
  // Validation is a probe whose reply is wrapped: the same object appears under checks and again
  // under validation.probe, and the probe's success is what makes the status passed.
  EXPECT_EQ(oxv::json::compact(*validated),
            R"({"ok":true,"validated":true,"checks":{"format":"las","points":12,"path":"/data/a.las"},)"
            R"("validation":{"ok":true,"validated":true,"status":"passed","probe":{"format":"las","points":12,"path":"/data/a.las"}}})");
  // A broken session is resumed when the engine connects.
  standin.script("converter.scope.open", StandInReply::error({{"message", "scope refused"}}));
  // The converter's own message reaches the caller unchanged, without a prefix.
  EXPECT_EQ(format_converter::run_bridge_engine(bridge, probe, {}, kCveFast).error(), "scope refused");
  standin.clear_requests();
  ASSERT_TRUE(format_converter::run_bridge_engine(bridge, probe, {}, kCveFast));
  // The earlier probe went out without a handshake. Starting with system.hello here shows that the
  // refused scope had ended the session and that the next call opened a new one without the caller
  // connecting again.
  EXPECT_EQ(standin.methods().front(), "system.hello");
}

TEST(FormatConverterEngine, ConvertPlansApprovesSubmitsAndFollowsTheJob) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  standin.write_pairing("p");
  auto bridge = converter_bridge::shared();
  ASSERT_TRUE(converter_bridge::connect_request(bridge, "p"));
  EngineRequest request = cve_request("convert");
  // The required members are filled in one at a time, which fixes the order in which their absence
  // is reported: input, output, then target type.
  EXPECT_EQ(format_converter::run_bridge_engine(bridge, request, {}, kCveFast).error(), "input_path is required");
  request.input_path = "/data/in.las";
  EXPECT_EQ(format_converter::run_bridge_engine(bridge, request, {}, kCveFast).error(), "output_path is required");
  request.output_path = "/out/tiles/tileset.json";
  EXPECT_EQ(format_converter::run_bridge_engine(bridge, request, {}, kCveFast).error(), "target_type is required");
  request.target_type = "3dtiles";
  request.format_type = "las";
  EngineOptions options;
  options.src_epsg = 4326;
  options.anchor_lon = 120.5;
  options.anchor_lat = 30;
  options.classes_keep = std::vector<std::uint8_t>{2, 6};
  // This is the caller's own plan id. It must come back as plan_id, apart from the id the
  // converter assigns, which the result carries as agent_plan_id.
  options.plan_id = "front-plan";
  // The batches have to be queued before the conversion, which blocks until the job ends. Two
  // report running and the third succeeded, so the wait goes round exactly three times.
  standin.queue_events({{"next_sequence", 1}, {"items", {{{"job", {{"job_id", "job-1"}, {"status", "running"}}}}}}});
  standin.queue_events({{"next_sequence", 2}, {"items", {{{"job", {{"job_id", "job-1"}, {"status", "running"}}}}}}});
  standin.queue_events({{"next_sequence", 3}, {"items", {{{"job", {{"job_id", "job-1"}, {"status", "succeeded"}}}}}}});
  standin.clear_requests();
  auto converted = format_converter::run_bridge_engine(bridge, request, options, kCveFast);
  ASSERT_TRUE(converted) << converted.error();
  // The compact text fixes member order as well as values. The report items appear twice, as
  // validation.report and within the full report, and the trace id contains the job id.
  EXPECT_EQ(oxv::json::compact(*converted),
            R"({"ok":true,"validated":true,"validation":{"ok":true,"validated":true,"status":"passed","report":[{"check":"points","ok":true}]},)"
            R"("job_id":"job-1","agent_plan_id":"plan-1","plan_id":"front-plan","trace_id":"talq:job-1","output_path":"/out/tiles/tileset.json",)"
            R"("size_bytes":2048,"target_format":"3dtiles","source_format":"las","status":"succeeded","report":{"items":[{"check":"points","ok":true}]},)"
            R"("extra":{"engine":"talq-cli","runtime":"native-cpp"}})");
  const auto requests = standin.requests();
  std::vector<std::string> methods;
  for (const auto& r : requests) methods.push_back(r.method());
  // Two scopes are opened, input before output, since the plan cites both ids. Each running event
  // is followed by a job.get, whereas the succeeded event ends the wait at once, so there are
  // three events.next but two job.get. The subscription is released before the report and the
  // artifact are fetched.
  EXPECT_EQ(methods, (std::vector<std::string>{"converter.scope.open", "converter.scope.open", "converter.plan.create",
                                               "converter.plan.approve", "converter.job.submit", "events.subscribe",
                                               "events.next", "converter.job.get", "events.next", "converter.job.get",
                                               "events.next", "events.unsubscribe", "converter.report.get",
                                               "converter.artifact.get"}));
  // The output file does not exist, so its scope is opened on the parent folder.
  EXPECT_EQ(requests[1].params()["path"], "/out/tiles");
  // Options left unset are sent as null instead of being omitted, while the two flags are sent as
  // false. The anchor latitude given as 30 is a double and therefore prints as 30.0.
  EXPECT_EQ(oxv::json::compact(requests[2].params()),
            R"({"input":"/data/in.las","output":"/out/tiles/tileset.json","input_scope_id":"scope-1","output_scope_id":"scope-2",)"
            R"("src_format":"las","dst_format":"3dtiles","params":{"src_crs":null,"src_epsg":4326,"dst_crs":null,"anchor_lon":120.5,)"
            R"("anchor_lat":30.0,"anchor_alt":null,"max_depth":null,"max_points_per_tile":null,"max_verts_per_tile":null,)"
            R"("max_root_tiles":null,"geometric_error_root":null,"geometric_error_decay":null,"tileset_filename":null,)"
            R"("allow_zero_anchor":false,"classes_keep":[2,6]},"overwrite":false,"protocol_version":"1.0","session_id":"sess-1"})");
  // Both ids come from the plan reply, which is why the plan must be created before it can be
  // approved.
  EXPECT_EQ(oxv::json::compact(requests[3].params()),
            R"({"plan_id":"plan-1","approval_id":"approval-1","decision":"approved","protocol_version":"1.0","session_id":"sess-1"})");
  // Only the start of the key is compared, because what follows the plan id is not known to the
  // test.
  EXPECT_TRUE(requests[4].params()["idempotency_key"].get<std::string>().starts_with("oxvantis-plan-1-"));
  EXPECT_EQ(oxv::json::compact(requests[5].params()),
            R"({"topics":["converter.job.event"],"after_sequence":0,"protocol_version":"1.0","session_id":"sess-1"})");
  // Index 11 is the events.unsubscribe request in the list above; it has to name the subscription
  // that was opened for this job.
  EXPECT_EQ(requests[11].params()["subscription_id"], "sub-1");

  // The output scope: an existing folder itself, a bare file name's empty parent.
  for (const auto& [output, folder] : std::vector<std::pair<std::string, std::string>>{{home.root().string(), home.root().string()}, {"out.glb", ""}}) {
    request.output_path = output;
    standin.set_job_status("succeeded");
    standin.clear_requests();
    ASSERT_TRUE(format_converter::run_bridge_engine(bridge, request, {}, kCveFast));
    EXPECT_EQ(standin.requests()[1].params()["path"], folder) << output;
  }

  // A cancelled job fails after its report was fetched and the subscription released.
  standin.set_job_status("cancelled", "user stopped it");
  standin.clear_requests();
  // The job's message follows a fixed prefix. The case below sets a failed status without a
  // message and gets a default text in its place.
  EXPECT_EQ(format_converter::run_bridge_engine(bridge, request, {}, kCveFast).error(), "岩舟转换任务失败: user stopped it");
  const auto tail = standin.methods();
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "events.unsubscribe");
  // The report is the last request, so no artifact is asked for when the job did not succeed.
  EXPECT_EQ(tail.back(), "converter.report.get");
  standin.set_job_status("failed");
  EXPECT_EQ(format_converter::run_bridge_engine(bridge, request, {}, kCveFast).error(), "岩舟转换任务失败: unknown conversion failure");

  // Missing ids from the converter.
  standin.script("converter.plan.create", StandInReply::of({{"approval_id", "a"}}));
  EXPECT_EQ(format_converter::run_bridge_engine(bridge, request, {}, kCveFast).error(), "岩舟未返回转换计划 ID");
  standin.script("converter.plan.create", StandInReply::of({{"plan_id", "p"}}));
  EXPECT_EQ(format_converter::run_bridge_engine(bridge, request, {}, kCveFast).error(), "岩舟未返回审批 ID");
  // A job id that is a number counts as missing; it has to be a string.
  standin.script("converter.job.submit", StandInReply::of({{"job_id", 1}}));
  EXPECT_EQ(format_converter::run_bridge_engine(bridge, request, {}, kCveFast).error(), "岩舟未返回任务 ID");
  // A wait that fails still releases the subscription.
  standin.script("converter.job.get", StandInReply::error({{"message", "job vanished"}}));
  standin.clear_requests();
  EXPECT_EQ(format_converter::run_bridge_engine(bridge, request, {}, kCveFast).error(), "job vanished");
  // With the wait broken off, neither report nor artifact is requested, so the release is the
  // final request.
  EXPECT_EQ(standin.methods().back(), "events.unsubscribe");
}

// Creates the parent folders and replaces earlier content. The stream is a temporary that closes
// at the end of its statement, so the text is on file before the loader reads it.
void cve_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(FormatConverterEngine, ExamplesCatalogIsLocatedAndChecked) {
  oxv::testing::TempHome home;
  const fs::path pack = home.root() / "tool-packs" / "format-converter";
  // This engine file ties the search to the temporary pack. The worker.py named in the override is
  // never created; its path just leads to the folder.
  cve_write(pack / "python" / "format_engine.py", "# engine\n");
  oxv::settings::ScopedOverrides overrides;
  overrides.set("OXVANTIS_FORMAT_CONVERTER_WORKER", (pack / "worker.py").string());
  const std::string good_case = R"({"schema_version":"oxformat-case/v1","id":"c1","title":"x","plan":{"schema_version":"oxformat-plan/v1","nodes":[],"links":[]}})";
  // The catalog is not written yet. The error also shows that, once the engine file is found, the
  // search does not go on to the shipped examples, which would have loaded.
  EXPECT_EQ(format_converter::load_examples_catalog().error(), "cannot locate format converter examples/catalog.json");
  struct Case {
    std::string catalog;
    std::string error;
  };
  const std::string id97(97, 'i');
  // Each row passes the checks of the rows before it and fails at a later one: parsing, catalog
  // version, empty list, case version, id, repeated id, plan, plan shape. A blank id and one of 97
  // characters are both refused. The last plan has nodes but lacks links.
  const std::vector<Case> cases = {
      {"{", "format converter examples are invalid JSON: "},
      {R"({"schema_version":"v0","cases":[]})", "format converter case catalog schema_version is invalid"},
      {R"({"schema_version":"oxformat-case-catalog/v1","cases":[]})", "format converter case catalog has no cases"},
      {R"({"schema_version":"oxformat-case-catalog/v1","cases":[{"schema_version":"x","id":"c"}]})", "format converter case schema_version is invalid"},
      {R"({"schema_version":"oxformat-case-catalog/v1","cases":[{"schema_version":"oxformat-case/v1","id":"  "}]})", "format converter case id is invalid"},
      {R"({"schema_version":"oxformat-case-catalog/v1","cases":[{"schema_version":"oxformat-case/v1","id":")" + id97 + R"("}]})", "format converter case id is invalid"},
      {R"({"schema_version":"oxformat-case-catalog/v1","cases":[)" + good_case + "," + good_case + "]}", "duplicate format converter case id: c1"},
      {R"({"schema_version":"oxformat-case-catalog/v1","cases":[{"schema_version":"oxformat-case/v1","id":"c2"}]})", "format converter case c2 has no plan"},
      {R"({"schema_version":"oxformat-case-catalog/v1","cases":[{"schema_version":"oxformat-case/v1","id":"c2","plan":{"schema_version":"oxformat-plan/v1","nodes":[]}}]})", "format converter case c2 has an invalid plan"},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each row, so the loader must read it anew on every call; a
    // cached catalog would return the previous row's error.
    cve_write(pack / "examples" / "catalog.json", c.catalog);
    auto loaded = format_converter::load_examples_catalog();
    ASSERT_FALSE(loaded) << c.catalog;
    // Only the beginning is compared, because the invalid JSON text ends with the parser's own
    // detail.
    EXPECT_TRUE(loaded.error().starts_with(c.error)) << loaded.error();
  }
  const std::string catalog = R"({"schema_version":"oxformat-case-catalog/v1","note":"free","cases":[)" + good_case + "]}";
  cve_write(pack / "examples" / "catalog.json", catalog);
  auto loaded = format_converter::load_examples_catalog();
  ASSERT_TRUE(loaded) << loaded.error();
  // The file was written in compact form, so equal text shows that member order is kept and that
  // the unknown note member survives loading.
  EXPECT_EQ(oxv::json::compact(*loaded), catalog);
  // Without the worker's engine, the places beside the program are searched, then the checkout the
  // program was built from, whose tool pack holds the shipped examples.
  overrides.set("OXVANTIS_FORMAT_CONVERTER_WORKER", (home.root() / "elsewhere" / "worker.py").string());
  auto shipped = format_converter::load_examples_catalog();
  ASSERT_TRUE(shipped) << shipped.error();
  // This comparison needs the source checkout to be present at run time, and the shipped catalog
  // has to pass the same checks as the rows above.
  EXPECT_EQ(*shipped, oxv::Json::parse(oxv::testing::read_file(fs::path(OXV_SOURCE_DIR) / "tool-packs" / "format-converter" /
                                                                 "examples" / "catalog.json")));
}

}  // namespace
