// The desktop helper probe over real files with real modes, and the project allow-lists of desktop
// applications stored in a temporary folder.
#include "desktop_runtime/desktop_runtime.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
namespace dskrt = desktop_runtime;
using dskrt::DesktopPermissionState;

// Module id, protocol and platform are filled in to agree with each other, so a case that changes
// only the path or the digest can fail for nothing else. The values go in by position, so the
// order of the struct's fields matters here.
dskrt::DesktopHelperSpec drt_spec(const fsys::path& helper, std::string digest) {
  return {std::string(dskrt::kMacosModuleId), helper, std::move(digest), std::string(dskrt::kHostProtocol),
          dskrt::DesktopPlatform::macos};
}

// Gives the five permissions one shared state. A test that needs a mix then changes single fields
// by name, as with observe or clipboard_read below.
dskrt::DesktopPermissionStatus drt_all(DesktopPermissionState state) { return {state, state, state, state, state}; }

std::vector<std::string> drt_reasons(const dskrt::DesktopRuntimeStatus& status) { return status.availability.reason_codes; }

TEST(DesktopRuntimeProbe, OutcomesByFirstFailingCheck) {
  oxv::testing::TempHome home;
  const fsys::path dir = home.root() / "helpers";
  const std::string body = "#!/bin/sh\necho helper\n";
  // The same body, and so the same digest, serves both exec and plain, which leaves the file mode
  // as the only reason for the plain file to be refused.
  const std::string digest = oxv::crypto::sha256_hex(body);
  oxv::testing::write_file(dir / "exec", body);
  fsys::permissions(dir / "exec", fsys::perms(0755));
  oxv::testing::write_file(dir / "plain", body);
  fsys::permissions(dir / "plain", fsys::perms(0644));
  // The empty file gets its execute bits so that its refusal comes from having no content and not
  // from its mode.
  oxv::testing::write_file(dir / "empty", "");
  fsys::permissions(dir / "empty", fsys::perms(0755));
  fsys::create_directories(dir / "folder");

  // A reason of nullopt means that the probe must give no reason code for that part of the status,
  // not that the reason goes unchecked.
  struct Case {
    const char* label;
    dskrt::DesktopHelperSpec spec;
    std::string installed, compatible, health;
    std::optional<std::string> installed_reason, compatible_reason, health_reason;
  };
  // The digest has the right value for exec but the wrong letter case, so the case shows that the
  // spelling of a digest is judged apart from the file it names.
  const std::string upper = oxv::text::ascii_upper(digest);
  // A file that cannot be accepted leaves compatibility unknown with no reason of its own, and
  // health repeats the reason. A faulty spec differs: health then says helper_spec_invalid while
  // installed holds the detail. A digest that differs still counts as installed and is reported
  // under compatible. With file and digest right, only the absent report is left to name.
  std::vector<Case> cases{
      {"upper-case digest", drt_spec(dir / "exec", upper), "invalid", "unknown", "unavailable",
       "desktop_helper_digest_invalid", std::nullopt, "helper_spec_invalid"},
      {"absent", drt_spec(dir / "none", digest), "missing", "unknown", "unavailable", "helper_missing", std::nullopt,
       "helper_missing"},
      {"folder", drt_spec(dir / "folder", digest), "invalid", "unknown", "unavailable", "helper_file_invalid",
       std::nullopt, "helper_file_invalid"},
      {"empty", drt_spec(dir / "empty", digest), "invalid", "unknown", "unavailable", "helper_file_invalid",
       std::nullopt, "helper_file_invalid"},
      {"no execute bit", drt_spec(dir / "plain", digest), "invalid", "unknown", "unavailable", "helper_not_executable",
       std::nullopt, "helper_not_executable"},
      {"digest differs", drt_spec(dir / "exec", std::string(64, '0')), "installed", "incompatible", "unavailable",
       std::nullopt, "helper_digest_mismatch", "helper_digest_mismatch"},
      {"no report", drt_spec(dir / "exec", digest), "installed", "unknown", "not_checked", std::nullopt,
       "helper_protocol_unreported", "helper_not_started"},
  };
  // Copies the "no report" row, whose file and digest are good, so the module id set below becomes
  // its only fault. The expected values are copied as well and have to be overwritten one by one.
  // Passing push_back a reference into its own vector is allowed even when the vector grows.
  cases.push_back(cases.back());
  cases.back().label = "windows module id on macos";
  cases.back().spec.module_id = std::string(dskrt::kWindowsModuleId);
  cases.back().installed = "invalid";
  cases.back().compatible = "unknown";
  cases.back().health = "unavailable";
  cases.back().installed_reason = "desktop_helper_module_mismatch";
  cases.back().compatible_reason = std::nullopt;
  cases.back().health_reason = "helper_spec_invalid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every permission is granted and no report is given, so an unavailable result can come only
    // from the helper itself and never from a missing permission.
    const auto status = dskrt::probe_desktop_runtime(c.spec, drt_all(DesktopPermissionState::granted), std::nullopt);
    EXPECT_EQ(status.installed.state, c.installed);
    EXPECT_EQ(status.compatible.state, c.compatible);
    EXPECT_EQ(status.health.state, c.health);
    EXPECT_EQ(status.installed.reason_code, c.installed_reason);
    EXPECT_EQ(status.compatible.reason_code, c.compatible_reason);
    EXPECT_EQ(status.health.reason_code, c.health_reason);
    EXPECT_EQ(status.availability.state, "unavailable");
    EXPECT_TRUE(status.advertised_tools.empty());
    const auto& reasons = status.availability.reason_codes;
    // Reason codes must come out sorted and without repeats. adjacent_find sees only equal
    // neighbours, which is enough once the list is known to be sorted.
    EXPECT_TRUE(std::is_sorted(reasons.begin(), reasons.end()));
    EXPECT_EQ(std::adjacent_find(reasons.begin(), reasons.end()), reasons.end());
  }

  // A missing helper with nothing granted: exactly these reasons, each once.
  const auto missing = dskrt::probe_desktop_runtime(drt_spec(dir / "none", digest), {}, std::nullopt);
  // The permissions are default-constructed here, which yields the observe reason. helper_missing
  // is the reason of both installed and health but may be listed once only. Compatibility has no
  // reason code of its own in this state, so the list names it as helper_compatibility_unknown.
  EXPECT_EQ(drt_reasons(missing), (std::vector<std::string>{"desktop_observe_permission_missing",
                                                            "helper_compatibility_unknown", "helper_missing"}));
  const Json json = missing.to_json();
  // Values that are not set must be left out of the JSON altogether: contains would also be true
  // for a key holding null. The tool list is the opposite case and is written as an empty array.
  EXPECT_FALSE(json["installed"].contains("observed_sha256"));
  EXPECT_FALSE(json["compatible"].contains("helper_protocol"));
  EXPECT_FALSE(json["compatible"].contains("reason_code"));
  EXPECT_FALSE(json["health"].contains("checked_at"));
  EXPECT_EQ(json["advertised_tools"], Json::array());
  // The keys are collected in iteration order and compared as a list, so the test fixes their
  // order too. That order is not alphabetical and holds only while Json keeps keys as they were
  // inserted.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "platform", "module_id", "installed", "compatible",
                                            "permission", "health", "availability", "advertised_tools"}));
}

// The helper file and its digest stay valid throughout, so the changes in availability and tools
// come from the report and the permissions alone.
TEST(DesktopRuntimeProbe, ReportedHelperAndTools) {
  oxv::testing::TempHome home;
  const fsys::path helper = home.root() / "helper";
  oxv::testing::write_file(helper, "helper");
  // An execute bit for the owner alone is enough: the probes below get past the check that refused
  // the 0644 file.
  fsys::permissions(helper, fsys::perms(0700));
  const auto spec = drt_spec(helper, oxv::crypto::sha256_hex("helper"));

  // Filled by position: protocol, reason code, time of the check, health state. The health JSON
  // compared below shows the last three coming back unchanged.
  dskrt::DesktopHelperReport degraded{std::string(dskrt::kHostProtocol), "slow", "2026-01-01T00:00:00Z", "degraded"};
  // Starts from denied and grants observe alone, which must give read_only with the three tools
  // that need nothing more. A degraded helper still offers them.
  dskrt::DesktopPermissionStatus read_only = drt_all(DesktopPermissionState::denied);
  read_only.observe = DesktopPermissionState::granted;
  auto status = dskrt::probe_desktop_runtime(spec, read_only, degraded);
  EXPECT_EQ(status.availability.state, "read_only");
  EXPECT_EQ(status.advertised_tools, (std::vector<std::string>{"desktop_windows", "desktop_snapshot", "desktop_wait"}));
  EXPECT_EQ(status.to_json()["health"], Json({{"state", "degraded"}, {"reason_code", "slow"}, {"checked_at", "2026-01-01T00:00:00Z"}}));
  // Granting screen capture adds desktop_screenshot between snapshot and wait, not at the end: the
  // list keeps its own order whatever the permissions are.
  read_only.screen_capture = DesktopPermissionState::granted;
  status = dskrt::probe_desktop_runtime(spec, read_only, degraded);
  EXPECT_EQ(status.advertised_tools,
            (std::vector<std::string>{"desktop_windows", "desktop_snapshot", "desktop_screenshot", "desktop_wait"}));

  dskrt::DesktopHelperReport healthy{std::string(dskrt::kHostProtocol), std::nullopt, std::nullopt, "healthy"};
  status = dskrt::probe_desktop_runtime(spec, drt_all(DesktopPermissionState::granted), healthy);
  EXPECT_EQ(status.availability.state, "control");
  // The order counts here. The first four tools only look at the desktop and are what observe mode
  // must return, which is why the check below can take them as a prefix of this list.
  const std::vector<std::string> all{"desktop_windows", "desktop_snapshot", "desktop_screenshot", "desktop_wait",
                                     "desktop_focus", "desktop_click", "desktop_type", "desktop_hotkey",
                                     "desktop_scroll", "desktop_dialog", "desktop_clipboard_read",
                                     "desktop_clipboard_write"};
  EXPECT_EQ(status.advertised_tools, all);
  EXPECT_EQ(status.tools_for_mode(dskrt::DesktopToolMode::observe), std::vector<std::string>(all.begin(), all.begin() + 4));
  // Taking away one permission must remove one tool and no other. Reading and writing the
  // clipboard are separate grants, so desktop_clipboard_write stays in the list.
  auto no_clipboard_read = drt_all(DesktopPermissionState::granted);
  no_clipboard_read.clipboard_read = DesktopPermissionState::denied;
  status = dskrt::probe_desktop_runtime(spec, no_clipboard_read, healthy);
  std::vector<std::string> expected = all;
  std::erase(expected, "desktop_clipboard_read");
  EXPECT_EQ(status.advertised_tools, expected);

  // The helper speaks a protocol other than the one in the spec. It claims to be healthy and has
  // every permission, yet the mismatch overrides both and is the only reason listed.
  dskrt::DesktopHelperReport other{"desktop-computer-use/2.0.0", std::nullopt, std::nullopt, "healthy"};
  status = dskrt::probe_desktop_runtime(spec, drt_all(DesktopPermissionState::granted), other);
  EXPECT_EQ(status.compatible.state, "incompatible");
  EXPECT_EQ(status.compatible.helper_protocol, "desktop-computer-use/2.0.0");
  EXPECT_EQ(status.health.reason_code, "helper_protocol_mismatch");
  EXPECT_EQ(drt_reasons(status), std::vector<std::string>{"helper_protocol_mismatch"});
}

// Tests both sides of the size limit. A file of exactly kMaxHelperBytes passes the file checks and
// gets as far as the digest comparison, where it fails. One byte more is refused as a file, before
// its digest counts.
TEST(DesktopRuntimeProbe, HelperSizeLimit) {
  oxv::testing::TempHome home;
  const fsys::path helper = home.root() / "big";
  { std::ofstream(helper) << ""; }
  // resize_file needs a file that already exists, so the stream above creates it first and is
  // closed at the end of its block. Growing the file this way avoids writing its content byte by
  // byte.
  fsys::resize_file(helper, dskrt::kMaxHelperBytes);
  fsys::permissions(helper, fsys::perms(0755));
  auto status = dskrt::probe_desktop_runtime(drt_spec(helper, std::string(64, '0')), {}, std::nullopt);
  EXPECT_EQ(status.installed.state, "installed");
  EXPECT_EQ(status.compatible.reason_code, "helper_digest_mismatch");
  fsys::resize_file(helper, dskrt::kMaxHelperBytes + 1);
  status = dskrt::probe_desktop_runtime(drt_spec(helper, std::string(64, '0')), {}, std::nullopt);
  EXPECT_EQ(status.installed.reason_code, "helper_file_invalid");
}

// The defaults form a valid binding, so a case that passes one odd argument fails on that
// argument. signing_identifier stays the same whatever the bundle is, and "a.b" is still accepted
// below, so the two need not be equal.
dskrt::ApplicationBinding drt_mac(std::string bundle = "com.example.app", std::string team = "ABCDE12345",
                               std::string signature = std::string(40, 'a')) {
  dskrt::ApplicationBinding b;
  b.platform = dskrt::DesktopPlatform::macos;
  b.bundle_id = std::move(bundle);
  b.team_id = std::move(team);
  b.signing_identifier = "com.example.app";
  b.signature = std::move(signature);
  return b;
}

// The executable has no default because it has to differ between the applications of a list.
// Signer and product have valid defaults that the cases below replace with blank, padded or
// overlong text.
dskrt::ApplicationBinding drt_win(std::string exe, std::string signer = "Example Corp", std::string product = "Example App") {
  dskrt::ApplicationBinding b;
  b.platform = dskrt::DesktopPlatform::windows;
  b.canonical_exe = std::move(exe);
  b.signer = std::move(signer);
  b.product = std::move(product);
  return b;
}

// Success becomes an empty string, which lets a table hold accepted and refused inputs in one
// column of codes.
std::string drt_code(const dskrt::DesktopStatusResult& result) { return result ? "" : result.error().code; }

TEST(DesktopAllowlist, ValidatorsAndBindingIds) {
  // Letters and digits may stand anywhere, while dash, dot and underscore are accepted only after
  // the first character, as the refused ids in the next loop show.
  for (const char* id : {"a", "a-b", "a.b", "a_b", "A9"}) EXPECT_TRUE(dskrt::validate_desktop_id(id, "application_id")) << id;
  for (std::string id : {std::string("-a"), std::string(".a"), std::string("_a"), std::string(), std::string(129, 'a'), std::string("a/b")}) {
    auto r = dskrt::validate_desktop_id(id, "application_id");
    ASSERT_FALSE(r) << id;
    // The field name handed to the validator returns in the message, so a caller's choice of name
    // is part of the text users get.
    EXPECT_EQ(r.error().to_string(), "desktop_id_invalid: application_id is not a valid desktop identifier");
  }
  struct Case {
    dskrt::ApplicationBinding binding;
    std::string code;
  };
  const std::vector<Case> cases{
      {drt_mac("a.b"), ""},
      {drt_mac("com.ex-ample.app9"), ""},
      {drt_mac("ab"), "desktop_binding_bundle_id_invalid"},
      {drt_mac("abc"), "desktop_binding_bundle_id_invalid"},
      {drt_mac("a..b"), "desktop_binding_bundle_id_invalid"},
      {drt_mac("a.b_c"), "desktop_binding_bundle_id_invalid"},
      {drt_mac("com.a", "abcde12345"), "desktop_binding_team_id_invalid"},
      {drt_mac("com.a", "ABCDE1234"), "desktop_binding_team_id_invalid"},
      {drt_mac("com.a", "ABCDE12345", std::string(128, 'f')), ""},
      {drt_mac("com.a", "ABCDE12345", std::string(39, 'f')), "desktop_binding_signature_invalid"},
      {drt_mac("com.a", "ABCDE12345", std::string(129, 'f')), "desktop_binding_signature_invalid"},
      {drt_mac("com.a", "ABCDE12345", std::string(40, 'F')), "desktop_binding_signature_invalid"},
      {drt_win("C:/Program Files/App/app.exe"), ""},
      {drt_win("\\\\?\\C:\\App\\app.exe"), ""},
      {drt_win("\\\\server\\share\\app.exe"), ""},
      {drt_win("C:\\App\\..\\app.exe"), "desktop_binding_exe_invalid"},
      {drt_win("App\\app.exe"), "desktop_binding_exe_invalid"},
      {drt_win("C:\\App\\APP.EXE"), "desktop_binding_exe_invalid"},
      {drt_win("C:\\app.exe", "  "), "desktop_binding_field_invalid"},
      {drt_win("C:\\app.exe", std::string(513, 's')), "desktop_binding_field_invalid"},
  };
  for (const auto& c : cases) {
    // The rows have no label, so the encoded binding itself names the row that failed.
    SCOPED_TRACE(oxv::json::compact(oxv::encode(c.binding)));
    EXPECT_EQ(drt_code(c.binding.validate()), c.code);
  }
  EXPECT_EQ(dskrt::normalize_windows_exe("  \\\\?\\C:/A/b.exe "), "C:\\A\\b.exe");
  // Known answers computed with Python's hashlib over the NUL-joined identity.
  EXPECT_EQ(drt_mac().binding_id(), "app_b25b42974c807e292d20542b49d0fd48");
  EXPECT_EQ(drt_win("C:\\Program Files\\App\\app.exe").binding_id(), "app_afec59c7dd1a45c1c7a77e5c96645ff5");
  // Spaces and slashes differ from the binding above but the id must not, so the identity is taken
  // from the cleaned fields. An id made from the raw text would give one application two ids.
  EXPECT_EQ(drt_win(" C:/Program Files/App/app.exe", " Example Corp ", "Example App ").binding_id(),
            "app_afec59c7dd1a45c1c7a77e5c96645ff5");
}

// Application ids count down while executables count up: for three entries, app3 has app0.exe,
// app2 has app1.exe and app1 has app2.exe. The list is therefore out of order by id, which is how
// the test sees save sort it. Ids and executables are unique within a list, so a duplicate is
// there only when a test puts it in.
dskrt::ProjectDesktopAllowlist drt_list(const std::string& project, size_t count) {
  auto list = dskrt::ProjectDesktopAllowlist::empty(project);
  for (size_t i = 0; i < count; ++i) {
    list.applications.push_back(
        {"app" + std::to_string(count - i), "App", drt_win("C:\\Apps\\app" + std::to_string(i) + ".exe")});
  }
  return list;
}

// The steps share one store and one file, so their order matters: the missing file is tested
// before the first save, and the file is overwritten with bad content only at the end.
TEST(DesktopAllowlist, StoreLoadAndSave) {
  oxv::testing::TempHome home;
  const dskrt::DesktopAllowlistStore store(home.root() / "store");
  // A project that was never saved loads as an empty list at revision 0 and not as an error.
  // Loading must not create the file either, which is checked below.
  auto empty = store.load("proj-a");
  ASSERT_TRUE(empty);
  EXPECT_EQ(oxv::encode(*empty), Json::parse(R"({"schema_version":"1.0.0","project_id":"proj-a","revision":0,"applications":[]})"));
  const fsys::path file = home.root() / "store" / "projects" / "proj-a" / "desktop-allowlist.json";
  EXPECT_FALSE(fsys::exists(file));

  auto saved = store.save(drt_list("proj-a", 3));
  ASSERT_TRUE(saved) << saved.error().to_string();
  // The list came in at revision 0 and is stored at 1. Its last entry, app1, is now in front
  // because save sorts by application id.
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_EQ(saved->applications.front().application_id, "app1");
  // The file must hold exactly the list that save returned, with the new revision and the sorted
  // order, and not the list that was passed in.
  EXPECT_EQ(oxv::testing::read_file(file), oxv::json::pretty(oxv::encode(*saved)));
  // The second save also gives 1: the new revision is counted from the list passed in, at 0 again,
  // and not from the file already stored.
  EXPECT_EQ(store.save(drt_list("proj-a", 3))->revision, 1u);
  EXPECT_EQ(store.load("proj-a")->applications.size(), 3u);
  // 256 applications is the largest list accepted; the table below starts with 257.
  EXPECT_EQ(store.save(drt_list("proj-a", 256))->applications.size(), 256u);
  // Only the list file remains in the folder: no temporary file was left.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fsys::directory_iterator(file.parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  struct Case {
    const char* label;
    dskrt::ProjectDesktopAllowlist list;
    std::string code;
  };
  // Apart from the size case, the rows start from a list that would be accepted and change one
  // thing, so the code expected has a single cause.
  std::vector<Case> cases{{"257 applications", drt_list("proj-a", 257), "desktop_allowlist_too_many_applications"}};
  auto repeated_id = drt_list("proj-a", 2);
  repeated_id.applications[1].application_id = repeated_id.applications[0].application_id;
  cases.push_back({"repeated id", repeated_id, "desktop_allowlist_duplicate_application"});
  auto repeated_binding = drt_list("proj-a", 2);
  // Entry 0 already has this executable, written with backslashes and without the space before the
  // signer. Both spellings clean up to one binding, so comparing the raw text would miss the
  // duplicate.
  repeated_binding.applications[1].binding = drt_win("C:/Apps/app0.exe", " Example Corp");
  cases.push_back({"repeated binding", repeated_binding, "desktop_allowlist_duplicate_binding"});
  auto last = drt_list("proj-a", 1);
  // Saving adds one to the revision. At the largest 64-bit value that would wrap to 0 and make the
  // newest list look like the oldest, so the save is refused.
  last.revision = UINT64_MAX;
  cases.push_back({"largest revision", last, "desktop_allowlist_revision_exhausted"});
  auto long_name = drt_list("proj-a", 1);
  long_name.applications[0].display_name = std::string(161, 'n');
  cases.push_back({"161-byte name", long_name, "desktop_binding_field_invalid"});
  auto climbing = drt_list("proj-a", 1);
  // The project id becomes a folder name under projects, where this one would lead back up to the
  // store's root. The id rule refuses it because it starts with a dot.
  climbing.project_id = "..";
  cases.push_back({"climbing project", climbing, "desktop_id_invalid"});
  auto schema = drt_list("proj-a", 1);
  schema.schema_version = "2.0.0";
  cases.push_back({"schema", schema, "desktop_allowlist_schema_unsupported"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = store.save(c.list);
    // Has to be an ASSERT: the next line reads the error, which does not exist when the save
    // succeeded.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
  }
  auto named = drt_list("proj-a", 1);
  // The longest display name accepted, one byte below the refused case above.
  named.applications[0].display_name = std::string(160, 'n');
  EXPECT_TRUE(store.save(named));

  // Files: too large, another project's, an unknown key.
  oxv::testing::write_file(file, std::string(524289, ' '));
  // The file is one byte over 512 KiB and holds only spaces, which is not JSON. Getting the size
  // error shows that the size is checked before any parsing.
  EXPECT_EQ(store.load("proj-a").error().code, "desktop_allowlist_too_large");
  // A well-formed list of proj-b placed in the folder of proj-a. Load has to compare the project
  // id inside the file with the one asked for, as the path alone would not reveal the mix-up.
  Json other = oxv::encode(drt_list("proj-b", 1));
  oxv::testing::write_file(file, oxv::json::pretty(other));
  EXPECT_EQ(store.load("proj-a").error().to_string(),
            "desktop_allowlist_project_mismatch: desktop allowlist is bound to a different project");
  Json extra = oxv::encode(drt_list("proj-a", 1));
  // A key the program does not know must not make the list unreadable. Only the success of the
  // load is checked, not what becomes of the key.
  extra["note"] = "kept aside";
  oxv::testing::write_file(file, oxv::json::pretty(extra));
  EXPECT_TRUE(store.load("proj-a"));
}

}  // namespace
