/*
 * Carries out the engine actions list, probe, validate and convert through the paired converter,
 * and separately loads the catalog of example cases from disk. Control enters at
 * run_bridge_engine, which checks the request locally, has the bridge connect if needed, and then
 * dispatches. A conversion is a chain in which each reply supplies the ids for the next request:
 * scopes, plan, approval, job, events, report, artifact. No state is kept here between calls; the
 * session lives in the shared bridge, whose lock must be free when a request is sent.
 */
#include "converter_bridge/format_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "converter_bridge/checkout.h"

namespace format_converter {

namespace fs = std::filesystem;
using external_tool::ExternalToolMethod;

namespace {

// Relative to an install or checkout root. The script serves here as a landmark: the catalog is
// found by going up from it.
constexpr std::string_view kEngineScript = "tool-packs/format-converter/python/format_engine.py";

// An unset option becomes an explicit null, so its key is still present in the request.
oxv::Json optional_json(const auto& value) { return value ? oxv::Json(*value) : oxv::Json(nullptr); }

// Returns a copy, which may outlive the object. A missing key, a null member and a value that is
// not an object all give null, so callers cannot tell them apart.
oxv::Json member_or_null(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? oxv::Json(nullptr) : *it;
}

// The pointer leads into `object` and holds only while that value lives unchanged; a missing or
// non-string member gives nullptr. Callers therefore keep the reply in a local for as long as they
// use the pointer.
const oxv::Json* string_member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// Accepts a bare file name of at most 255 bytes after trimming: "a.JSON" passes, "tiles/a.json"
// fails on the separator. Backslashes are refused as well, so the name cannot carry a folder in
// either path style.
bool valid_tileset_name(std::string_view raw) {
  const std::string_view name = oxv::text::trim(raw);
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // The length test must come first: size() - 5 is unsigned, so for "abc" it would wrap around and
  // substr would throw.
  return name.size() >= 5 && oxv::text::equal_ignoring_ascii_case(name.substr(name.size() - 5), ".json");
}

// A clock set before 1970 counts as 0, so the result is never negative.
std::int64_t now_seconds() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

// The scope is opened first because its id is a parameter of the probe. The hint is format_type if
// set, else source_type, else null; with only source_type "las" given, "las" is sent.
oxv::Result<oxv::Json> probe(const converter_bridge::SharedBridge& bridge, const EngineRequest& request) {
  if (!request.input_path) return oxv::fail("input_path is required");
  OXV_TRY(const oxv::Json scope, open_scope(bridge, *request.input_path));
  oxv::Json params = oxv::Json::object();
  params["scope_id"] = member_or_null(scope, "scope_id");
  params["path"] = *request.input_path;
  params["format_hint"] = request.format_type ? oxv::Json(*request.format_type) : optional_json(request.source_type);
  return converter_bridge::invoke(bridge, ExternalToolMethod::kInputProbe, std::move(params));
}

// Builds the listing from the capabilities manifest and tolerates gaps in it: without a manifest
// the result is still ok, with the engine name "talq-cli" and empty adapters and edges. Only a
// failed request is an error.
oxv::Result<oxv::Json> list(const converter_bridge::SharedBridge& bridge) {
  OXV_TRY(const oxv::Json capabilities,
          converter_bridge::invoke(bridge, ExternalToolMethod::kCapabilitiesGet, oxv::Json::object()));
  oxv::Json manifest = oxv::Json::object();
  if (capabilities.is_object() && capabilities.contains("manifest")) manifest = capabilities["manifest"];
  // The set merges both directions and sorts: inputs ["b", "a"] and outputs ["b"] give the
  // adapters "a", "b". A list that is absent or no array is skipped, as are entries that are not
  // strings.
  std::set<std::string> names;
  for (std::string_view pointer : {"/formats/inputs", "/formats/outputs"}) {
    const oxv::Json* array = oxv::json::pointer(manifest, pointer);
    if (array == nullptr || !array->is_array()) continue;
    for (const auto& entry : *array)
      if (entry.is_string()) names.insert(entry.get<std::string>());
  }
  const oxv::Json* directions = oxv::json::pointer(manifest, "/metadata/capability_directions");
  oxv::Json out = oxv::Json::object();
  out["ok"] = true;
  out["engine"] = manifest.is_object() && manifest.contains("engine_id") ? manifest["engine_id"] : oxv::Json("talq-cli");
  out["adapters"] = adapter_entries(std::vector<std::string>(names.begin(), names.end()));
  out["edges"] = directions != nullptr && directions->is_array() ? *directions : oxv::Json::array();
  out["manifest"] = manifest;
  out["python_runtime"] = false;
  return out;
}

}  // namespace

// An unset value passes, but a set one must hold more than whitespace: "  " fails as empty. The
// limit counts characters after trimming, so surrounding blanks do not use it up.
oxv::Status check_text_option(const std::optional<std::string>& value, std::string_view name, size_t max_chars) {
  if (!value) return {};
  const std::string_view trimmed = oxv::text::trim(*value);
  if (trimmed.empty()) return oxv::fail(fmt::format("{} must not be empty", name));
  if (oxv::text::char_count(trimmed) > max_chars) return oxv::fail(fmt::format("{} is too long", name));
  return {};
}

// Stops at the first violation, so the error names one option even when several are wrong. Unset
// options pass.
oxv::Status check_options(const EngineOptions& o) {
  OXV_TRY_VOID(check_text_option(o.src_crs, "src_crs", 256));
  OXV_TRY_VOID(check_text_option(o.dst_crs, "dst_crs", 256));
  OXV_TRY_VOID(check_text_option(o.plan_id, "plan_id", 128));
  if (o.src_epsg && *o.src_epsg > 998999) return oxv::fail("src_epsg must be between 0 and 998999");
  // Both ends are allowed, so exactly 180 passes. NaN is refused because the whole condition is
  // negated.
  if (o.anchor_lon && !(std::isfinite(*o.anchor_lon) && *o.anchor_lon >= -180 && *o.anchor_lon <= 180))
    return oxv::fail("anchor_lon must be finite and between -180 and 180");
  if (o.anchor_lat && !(std::isfinite(*o.anchor_lat) && *o.anchor_lat >= -90 && *o.anchor_lat <= 90))
    return oxv::fail("anchor_lat must be finite and between -90 and 90");
  // Half an anchor is refused. The ranges were tested above, so a lone longitude of 200 is
  // reported as out of range, not as unpaired. The altitude is independent of the pair.
  if (o.anchor_lon.has_value() != o.anchor_lat.has_value())
    return oxv::fail("anchor_lon and anchor_lat must be provided together");
  if (o.anchor_alt && !std::isfinite(*o.anchor_alt)) return oxv::fail("anchor_alt must be finite");
  if (o.max_depth && *o.max_depth > 64) return oxv::fail("max_depth must be between 0 and 64");
  // The largest signed 32-bit value, used as the inclusive upper limit for points, vertices and
  // root tiles.
  constexpr std::uint64_t kI32Max = 2147483647;
  if (o.max_points_per_tile && (*o.max_points_per_tile < 1 || *o.max_points_per_tile > kI32Max))
    return oxv::fail("max_points_per_tile must be between 1 and 2147483647");
  if (o.max_verts_per_tile && (*o.max_verts_per_tile < 3 || *o.max_verts_per_tile > kI32Max))
    return oxv::fail("max_verts_per_tile must be between 3 and 2147483647");
  if (o.max_root_tiles && *o.max_root_tiles > kI32Max) return oxv::fail("max_root_tiles is too large");
  if (o.geometric_error_root && !(std::isfinite(*o.geometric_error_root) && *o.geometric_error_root >= 0))
    return oxv::fail("geometric_error_root must be finite and non-negative");
  if (o.geometric_error_decay && !(std::isfinite(*o.geometric_error_decay) && *o.geometric_error_decay >= 0))
    return oxv::fail("geometric_error_decay must be finite and non-negative");
  if (o.tileset_filename && !valid_tileset_name(*o.tileset_filename))
    return oxv::fail("tileset_filename must be a single .json file name");
  if (o.classes_keep) {
    // A set drops repeats, so a smaller set reveals duplicates: {2, 6, 2} has three entries but
    // two unique ones and is refused. An empty list passes.
    const std::set<std::uint8_t> unique(o.classes_keep->begin(), o.classes_keep->end());
    if (o.classes_keep->size() > 256 || unique.size() != o.classes_keep->size())
      return oxv::fail("classes_keep must contain at most 256 unique classes");
  }
  return {};
}

// Keeps the order of `names`, uses each name as its own display name and leaves the capabilities
// empty.
oxv::Json adapter_entries(const std::vector<std::string>& names) {
  oxv::Json out = oxv::Json::array();
  for (const auto& name : names) {
    oxv::Json entry = oxv::Json::object();
    entry["name"] = name;
    entry["display_name"] = name;
    entry["capabilities"] = oxv::Json::array();
    out.push_back(std::move(entry));
  }
  return out;
}

// Consent is sent as a fixed true, without any prompt here. The whole reply is returned, and
// callers take the scope_id from it for their later requests.
oxv::Result<oxv::Json> open_scope(const converter_bridge::SharedBridge& bridge, const std::string& path) {
  oxv::Json params = oxv::Json::object();
  params["path"] = path;
  params["consent"] = true;
  return converter_bridge::invoke(bridge, ExternalToolMethod::kScopeOpen, std::move(params));
}

// Runs one conversion from scopes to result. Errors up to the job submission end it at once, as
// does a failed wait. Failures of the subscription, the report or the artifact query are
// tolerated, since the job's own status decides the outcome.
oxv::Result<oxv::Json> run_convert(const converter_bridge::SharedBridge& bridge, const std::string& input_path,
                                   const std::string& output_path, const std::string& source_format,
                                   const std::string& target_format, const EngineOptions& options,
                                   const converter_bridge::PollOptions& poll) {
  OXV_TRY(const oxv::Json input_scope, open_scope(bridge, input_path));
  std::string output_folder;
  std::error_code ec;
  const fs::path output(output_path);
  // The output scope must be a folder: an existing directory is used itself, while for a new file
  // "/data/out/t.json" it is "/data/out". The error_code overload keeps a path that cannot be
  // examined from throwing; it counts as no directory.
  if (fs::is_directory(output, ec)) output_folder = output_path;
  else if (output.empty() || output == output.root_path()) output_folder = ".";  // a path without a parent
  else output_folder = output.parent_path().string();
  OXV_TRY(const oxv::Json output_scope, open_scope(bridge, output_folder));

  oxv::Json params = oxv::Json::object();
  params["src_crs"] = optional_json(options.src_crs);
  params["src_epsg"] = optional_json(options.src_epsg);
  params["dst_crs"] = optional_json(options.dst_crs);
  params["anchor_lon"] = optional_json(options.anchor_lon);
  params["anchor_lat"] = optional_json(options.anchor_lat);
  params["anchor_alt"] = optional_json(options.anchor_alt);
  params["max_depth"] = optional_json(options.max_depth);
  params["max_points_per_tile"] = optional_json(options.max_points_per_tile);
  params["max_verts_per_tile"] = optional_json(options.max_verts_per_tile);
  params["max_root_tiles"] = optional_json(options.max_root_tiles);
  params["geometric_error_root"] = optional_json(options.geometric_error_root);
  params["geometric_error_decay"] = optional_json(options.geometric_error_decay);
  params["tileset_filename"] = optional_json(options.tileset_filename);
  params["allow_zero_anchor"] = options.allow_zero_anchor;
  // Null stands for no class filter given, while a set but empty list is sent as [], so the two
  // stay distinct.
  if (options.classes_keep) {
    oxv::Json classes = oxv::Json::array();
    for (auto code : *options.classes_keep) classes.push_back(static_cast<unsigned>(code));
    params["classes_keep"] = std::move(classes);
  } else {
    params["classes_keep"] = nullptr;
  }
  oxv::Json request = oxv::Json::object();
  request["input"] = input_path;
  request["output"] = output_path;
  request["input_scope_id"] = member_or_null(input_scope, "scope_id");
  request["output_scope_id"] = member_or_null(output_scope, "scope_id");
  request["src_format"] = source_format;
  request["dst_format"] = target_format;
  request["params"] = std::move(params);
  // Fixed at false, so no option of this function can request overwriting.
  request["overwrite"] = false;
  OXV_TRY(const oxv::Json plan, converter_bridge::invoke(bridge, ExternalToolMethod::kPlanCreate, std::move(request)));
  // Both ids point into `plan`, which is const and lives until the function returns, so they
  // remain valid for the approval and the submission. A reply lacking either one stops the run
  // before anything is approved.
  const oxv::Json* plan_id = string_member(plan, "plan_id");
  if (plan_id == nullptr) return oxv::fail("岩舟未返回转换计划 ID");
  const oxv::Json* approval_id = string_member(plan, "approval_id");
  if (approval_id == nullptr) return oxv::fail("岩舟未返回审批 ID");
  const std::string plan_text = plan_id->get<std::string>();

  // The program approves the plan itself, directly after creating it. This has to succeed before
  // the submission, which names the same pair of ids.
  oxv::Json approve = oxv::Json::object();
  approve["plan_id"] = *plan_id;
  approve["approval_id"] = *approval_id;
  approve["decision"] = "approved";
  OXV_TRY_VOID(converter_bridge::invoke(bridge, ExternalToolMethod::kPlanApprove, std::move(approve)));

  oxv::Json submit = oxv::Json::object();
  submit["plan_id"] = *plan_id;
  submit["approval_id"] = *approval_id;
  // The key joins the plan id and the current second: plan "p7" at 1700000000 gives
  // "oxvantis-p7-1700000000". Submissions of one plan within the same second share a key; later
  // ones get a new key.
  submit["idempotency_key"] = fmt::format("oxvantis-{}-{}", plan_text, now_seconds());
  OXV_TRY(const oxv::Json submitted, converter_bridge::invoke(bridge, ExternalToolMethod::kJobSubmit, std::move(submit)));
  const oxv::Json* job_id_value = string_member(submitted, "job_id");
  if (job_id_value == nullptr) return oxv::fail("岩舟未返回任务 ID");
  const std::string job_id = job_id_value->get<std::string>();

  oxv::Json subscribe = oxv::Json::object();
  subscribe["topics"] = oxv::Json::array({"converter.job.event"});
  // The job is already submitted at this point and may have produced events, so the subscription
  // asks from sequence 0.
  subscribe["after_sequence"] = 0;
  std::optional<std::string> subscription_id;
  std::int64_t start_sequence = 0;
  // Without a subscription the wait still works through the job query, so an error here is
  // dropped. The start sequence stays 0 unless the reply holds an integer that fits 64 signed
  // bits.
  if (auto subscribed = converter_bridge::invoke(bridge, ExternalToolMethod::kEventsSubscribe, std::move(subscribe))) {
    if (const oxv::Json* id = string_member(*subscribed, "subscription_id")) subscription_id = id->get<std::string>();
    if (subscribed->is_object()) {
      if (auto after = subscribed->find("after_sequence"); after != subscribed->end() && after->is_number_integer()) {
        if (auto value = oxv::json::as_i64(*after)) start_sequence = *value;
      }
    }
  }

  // The result is held instead of returning on error right away, so that the subscription is ended
  // after a failed wait too. The outcome of unsubscribing is ignored, as it does not change the
  // job's.
  auto job = converter_bridge::poll_job(bridge, job_id, subscription_id, start_sequence, poll);
  if (subscription_id) {
    oxv::Json params_unsub = oxv::Json::object();
    params_unsub["subscription_id"] = *subscription_id;
    (void)converter_bridge::invoke(bridge, ExternalToolMethod::kEventsUnsubscribe, std::move(params_unsub));
  }
  if (!job) return oxv::fail(job.error());

  const oxv::Json status = member_or_null(*job, "status");
  // The default stands when the report cannot be fetched, so the result carries an empty item list
  // in that case.
  oxv::Json report = oxv::Json{{"items", oxv::Json::array()}};
  if (converter_bridge::is_finished_status(status)) {
    oxv::Json params_report = oxv::Json::object();
    params_report["job_id"] = job_id;
    if (auto got = converter_bridge::invoke(bridge, ExternalToolMethod::kReportGet, std::move(params_report))) report = *got;
  }
  // Anything but the string "succeeded" counts as failure, including a missing status. The job's
  // own message is passed on when it is a string.
  if (!(status.is_string() && status.get<std::string>() == "succeeded")) {
    const oxv::Json* message = string_member(*job, "message");
    return oxv::fail("岩舟转换任务失败: " + (message ? message->get<std::string>() : std::string("unknown conversion failure")));
  }
  // If the query fails, this stays an empty object and size_bytes below becomes 0, so 0 can also
  // mean that the size is unknown.
  oxv::Json artifact = oxv::Json::object();
  oxv::Json params_artifact = oxv::Json::object();
  params_artifact["job_id"] = job_id;
  if (auto got = converter_bridge::invoke(bridge, ExternalToolMethod::kArtifactGet, std::move(params_artifact))) artifact = *got;

  // These values restate the job's succeeded status; the report items are attached as details and
  // do not alter them.
  oxv::Json validation = oxv::Json::object();
  validation["ok"] = true;
  validation["validated"] = true;
  validation["status"] = "passed";
  const oxv::Json items = member_or_null(report, "items");
  validation["report"] = items.is_null() ? oxv::Json::array() : items;
  oxv::Json out = oxv::Json::object();
  out["ok"] = true;
  out["validated"] = true;
  out["validation"] = std::move(validation);
  out["job_id"] = job_id;
  out["agent_plan_id"] = plan_text;
  // A plan id from the caller takes precedence here, while agent_plan_id always holds the
  // converter's. With caller id "A1" and converter id "p7" the result has plan_id "A1" and
  // agent_plan_id "p7"; without a caller id both are "p7".
  out["plan_id"] = options.plan_id ? *options.plan_id : plan_text;
  out["trace_id"] = "talq:" + job_id;
  out["output_path"] = output_path;
  const oxv::Json size = member_or_null(artifact, "size_bytes");
  out["size_bytes"] = size.is_null() ? oxv::Json(0) : size;
  out["target_format"] = target_format;
  out["source_format"] = source_format;
  out["status"] = "succeeded";
  out["report"] = report;
  out["extra"] = oxv::Json{{"engine", "talq-cli"}, {"runtime", "native-cpp"}};
  return out;
}

// Action, workspace and options are checked before the bridge is touched, and this holds for each
// action, so even a list request needs a workspace and valid options. The action is trimmed but
// case-sensitive.
oxv::Result<oxv::Json> run_bridge_engine(const converter_bridge::SharedBridge& bridge, const EngineRequest& request,
                                         const EngineOptions& options, const converter_bridge::PollOptions& poll) {
  const std::string action(oxv::text::trim(request.action));
  if (action != "list" && action != "probe" && action != "convert" && action != "validate")
    return oxv::fail("unknown format converter action: " + action);
  if (oxv::text::trim(request.workspace).empty()) return oxv::fail("workspace is required");
  OXV_TRY_VOID(check_options(options));
  {
    // The inner block releases the lock before the action starts. The requests below take the same
    // lock themselves, so this guard must not extend over them.
    auto guard = bridge->lock();
    if (!guard) return oxv::fail(std::string(converter_bridge::kStatePoisoned));
    OXV_TRY_VOID((*guard)->connect_if_needed(std::nullopt));
  }
  if (action == "list") return list(bridge);
  if (action == "probe") return probe(bridge, request);
  if (action == "validate") {
    // Validation is a probe that returned without an error; its reply is given both as checks and
    // inside validation.
    OXV_TRY(const oxv::Json checks, probe(bridge, request));
    oxv::Json validation = oxv::Json::object();
    validation["ok"] = true;
    validation["validated"] = true;
    validation["status"] = "passed";
    validation["probe"] = checks;
    oxv::Json out = oxv::Json::object();
    out["ok"] = true;
    out["validated"] = true;
    out["checks"] = checks;
    out["validation"] = std::move(validation);
    return out;
  }
  // Only convert gets this far, since the action is one of the four names and the other three have
  // returned. Its required fields are thus checked after the connection is made.
  if (!request.input_path) return oxv::fail("input_path is required");
  if (!request.output_path) return oxv::fail("output_path is required");
  if (!request.target_type) return oxv::fail("target_type is required");
  // For a conversion source_type comes first, then format_type, and "auto" when neither is set.
  const std::string source = request.source_type ? *request.source_type : request.format_type.value_or("auto");
  return run_convert(bridge, *request.input_path, *request.output_path, source, *request.target_type, options, poll);
}

// Works in two stages: locate the engine script, then check the catalog beside it. The first bad
// case fails the whole load, so a caller never receives a partly checked catalog.
oxv::Result<oxv::Json> load_examples_catalog() {
  std::optional<fs::path> engine;
  std::error_code ec;
  // The configured worker goes before the search: for "/opt/w/run" the script is
  // "/opt/w/python/format_engine.py" and the catalog "/opt/w/examples/catalog.json". An empty
  // setting or an absent script falls through to the search, but a script that exists and cannot
  // be resolved is an error.
  if (auto worker = oxv::settings::get("OXVANTIS_FORMAT_CONVERTER_WORKER"); worker && !worker->empty()) {
    const fs::path candidate = fs::path(*worker).parent_path() / "python" / "format_engine.py";
    if (fs::exists(candidate, ec)) {
      fs::path resolved = fs::canonical(candidate, ec);
      if (ec) {
        return oxv::fail(fmt::format("cannot resolve format converter engine {}: {}",
                                     oxv::text::to_valid_utf8(candidate.native()), ec.message()));
      }
      engine = resolved;
    }
  }
  if (!engine) {
    std::vector<fs::path> candidates;
    // This link leads to the running executable on Linux. If it cannot be read, the checkout is
    // the only candidate left.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      const fs::path dir = exe.parent_path();
      for (std::string_view prefix : {"", "resources/", "_up_/"}) candidates.push_back(dir / (std::string(prefix) + std::string(kEngineScript)));
      if (dir.has_parent_path()) {
        for (std::string_view prefix : {"", "resources/", "_up_/"})
          candidates.push_back(dir.parent_path() / "Resources" / (std::string(prefix) + std::string(kEngineScript)));
      }
      // For an executable in "/w/app/build/release" this leads to "/w/tool-packs", the layout of a
      // build folder inside a source tree.
      candidates.push_back(dir / "../../.." / std::string(kEngineScript));
    }
    // The checkout the program was built from: its tool packs stand beside the application's sources.
    candidates.push_back(fs::path(checkout_source_dir()) / ".." / std::string(kEngineScript));
    // The first regular file wins, so packs near the executable go before the one in the checkout.
    // Resolving it matters because the catalog's path is made by cutting off path components: with
    // ".." or a symbolic link left in, that could name a different folder.
    for (const auto& candidate : candidates) {
      std::error_code probe_ec;
      if (fs::is_regular_file(candidate, probe_ec)) {
        fs::path resolved = fs::canonical(candidate, ec);
        if (ec) return oxv::fail("cannot resolve format converter engine: " + ec.message());
        engine = resolved;
        break;
      }
    }
    if (!engine) return oxv::fail("cannot locate tool-packs/format-converter/python/format_engine.py");
  }
  const fs::path catalog_path = engine->parent_path().parent_path() / "examples" / "catalog.json";
  if (!fs::is_regular_file(catalog_path, ec)) return oxv::fail("cannot locate format converter examples/catalog.json");
  auto bytes = oxv::fs::read_file(catalog_path);
  if (!bytes) {
    return oxv::fail(fmt::format("cannot read format converter examples {}: {}",
                                 oxv::text::to_valid_utf8(catalog_path.native()), bytes.error().cause));
  }
  auto doc = oxv::json::parse(*bytes);
  if (!doc) return oxv::fail("format converter examples are invalid JSON: " + doc.error());
  const oxv::Json& catalog = *doc;
  // A missing or non-string member compares as false, so the version checks below refuse it just
  // like a wrong version.
  auto text_is = [](const oxv::Json& object, std::string_view key, std::string_view expected) {
    const oxv::Json* value = string_member(object, key);
    return value != nullptr && value->get_ref<const std::string&>() == expected;
  };
  if (!text_is(catalog, "schema_version", "oxformat-case-catalog/v1"))
    return oxv::fail("format converter case catalog schema_version is invalid");
  const oxv::Json cases = member_or_null(catalog, "cases");
  if (!cases.is_array() || cases.empty()) return oxv::fail("format converter case catalog has no cases");
  // Ids seen so far, compared byte for byte; a repeated one makes the insertion report false and
  // ends the load.
  std::set<std::string> seen;
  for (const auto& entry : cases) {
    if (!text_is(entry, "schema_version", "oxformat-case/v1"))
      return oxv::fail("format converter case schema_version is invalid");
    const oxv::Json* id_value = string_member(entry, "id");
    // The null test has to stay first, as the other two dereference the pointer. The 96-byte limit
    // applies to the id as written, the blank test to its trimmed form.
    if (id_value == nullptr || id_value->get_ref<const std::string&>().size() > 96 ||
        oxv::text::trim(id_value->get_ref<const std::string&>()).empty())
      return oxv::fail("format converter case id is invalid");
    const std::string id = id_value->get<std::string>();
    if (!seen.insert(id).second) return oxv::fail("duplicate format converter case id: " + id);
    const oxv::Json plan = member_or_null(entry, "plan");
    if (!plan.is_object()) return oxv::fail("format converter case " + id + " has no plan");
    // Nodes and links must be arrays but may be empty, and their entries are not examined. A
    // missing one reads as null and fails the same test.
    if (!text_is(plan, "schema_version", "oxformat-plan/v1") || !member_or_null(plan, "nodes").is_array() ||
        !member_or_null(plan, "links").is_array())
      return oxv::fail("format converter case " + id + " has an invalid plan");
  }
  // Copies the document out, including members that were not checked above.
  return catalog;
}

}  // namespace format_converter
