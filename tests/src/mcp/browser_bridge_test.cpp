// The browser tool pack bridge on real files: identities, the launch's checks in order, its environment
// and network policy, tool argument preparation with uploads resolved by the host resolver over a real
// artifact store, and the browser server connected through the manager with the Node stand-in pack
// (profiles, digest, the final-action confirmation kept to the browser server).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "agent_records/cancel.h"
#include "agent_records/service_registry.h"
#include "artifact_store/store.h"
#include "common/crypto.h"
#include "common/process.h"
#include "mcp/adapter.h"
#include "mcp/browser_bridge.h"
#include "mcp/browser_calls.h"
#include "mcp/manager.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace bb_fs = std::filesystem;
using mcp::browser_bridge::BrowserBridgeLaunch;
using mcp::browser_bridge::BrowserBridgeRequest;
using oxv::Json;

// The path is joined at compile time from adjacent string literals, so OXV_SOURCE_DIR must itself
// be a string literal.
constexpr const char* kBbStandin = OXV_SOURCE_DIR "/tests/support/browser_pack_standin.mjs";

// A runtime folder with a Node.js file, a pack with an entrypoint, and a request for them.
struct BbSetup {
  // Declared first because the paths below are built from its root, and destroyed last, after
  // everything that refers to files in it.
  oxv::testing::TempHome home;
  bb_fs::path runtime_root = home.root() / "runtime";
  bb_fs::path pack = home.root() / "pack";
  browser_runtime::InstalledBrowserRuntime runtime;
  BrowserBridgeRequest request;

  // Builds a request that prepares without error, so that a test can change one thing and know
  // what caused a refusal. The digest is taken from the same text that is written to server.mjs; a
  // different entry_text therefore still matches. A given node replaces the small file as
  // node_path, which the tests that really start the pack need.
  explicit BbSetup(const std::string& entry_text = "// entry\n", std::optional<bb_fs::path> node = std::nullopt) {
    oxv::testing::write_file(runtime_root / "bin" / "node", "#!/bin/sh\n");
    runtime.root = runtime_root;
    runtime.node_path = node ? *node : runtime_root / "bin" / "node";
    oxv::testing::write_file(pack / "server.mjs", entry_text);
    request.entrypoint = pack / "server.mjs";
    request.entrypoint_sha256 = oxv::crypto::sha256_hex(entry_text);
    request.project_id = "proj-a";
    request.host_session_id = "sess-1";
    request.run_id = "run-1";
    // The folder is named here but not created, so prepare has to cope with a missing one.
    request.quarantine_dir = home.root() / "quarantine";
  }
  // Reads request and runtime as they are at the time of the call, so a test may change them and
  // prepare again on the same setup.
  mcp::browser_bridge::BridgeResult<BrowserBridgeLaunch> prepare() const {
    return mcp::browser_bridge::prepare_browser_bridge_with_runtime(request, runtime);
  }
};

// Turns a result into one string, "ok" or the error's code and text, so that a table can compare
// both outcomes the same way.
std::string bb_code(const mcp::browser_bridge::BridgeResult<BrowserBridgeLaunch>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

TEST(BrowserBridge, IdentityRules) {
  // A value starts with a letter or digit and may go on with hyphen, dot, colon and underscore. It
  // is 1 to 160 characters long, hence the pair of 160 and 161. A slash is refused, and so are two
  // dots in a row, although single dots pass.
  const struct {
    std::string value;
    bool ok;
  } cases[] = {{"", false},  {"-a", false}, {".a", false}, {std::string(161, 'a'), false}, {"a..b", false},
               {"a/b", false}, {std::string(160, 'a'), true}, {"a-b.c:d_e9", true}, {"9", true}};
  for (const auto& c : cases) {
    // The first argument is just the name that the error text shows. The refused value itself is
    // not repeated there.
    const auto r = mcp::browser_bridge::validate_browser_identity("run_id", c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.value;
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "invalid_browser_identity: run_id is invalid");
    }
  }
}

TEST(BrowserBridge, LaunchRefusalsInOrder) {
  // Each entry changes one thing in a working setup, and the text is compared whole. The timeout
  // values lie one step outside their ranges: 99 and 120001 for 100 to 120000, and 60001 for 100
  // to 60000.
  const std::vector<std::pair<std::function<void(BbSetup&)>, std::string>> cases = {
      {[](BbSetup& s) { s.request.host_session_id = ""; }, "invalid_browser_identity: host_session_id is invalid"},
      {[](BbSetup& s) { s.request.call_timeout_ms = 99; },
       "invalid_browser_timeout: call_timeout_ms must be between 100 and 120000"},
      {[](BbSetup& s) { s.request.call_timeout_ms = 120001; },
       "invalid_browser_timeout: call_timeout_ms must be between 100 and 120000"},
      {[](BbSetup& s) { s.request.shutdown_timeout_ms = 60001; },
       "invalid_browser_timeout: shutdown_timeout_ms must be between 100 and 60000"},
      {[](BbSetup& s) {
         // The link leads to the node file that would pass by its own path, so it is the link
         // alone that is refused.
         bb_fs::create_symlink(s.runtime_root / "bin" / "node", s.runtime_root / "node-link");
         s.runtime.node_path = s.runtime_root / "node-link";
       },
       "browser_path_untrusted: Browser Runtime node must be a non-symlink regular file"},
      {[](BbSetup& s) {
         // Read through the link, the content would still match the digest. The check on the path
         // has to come first for this error to appear.
         bb_fs::create_symlink(s.pack / "server.mjs", s.pack / "link.mjs");
         s.request.entrypoint = s.pack / "link.mjs";
       },
       "browser_path_untrusted: Browser Tool Pack entrypoint must be a non-symlink regular file"},
      {[](BbSetup& s) { s.request.entrypoint = s.pack / "missing.mjs"; },
       "browser_path_unavailable: Browser Tool Pack entrypoint is unavailable: No such file or directory"},
      {[](BbSetup& s) {
         // The digest keeps its value and changes only its case, so a comparison that ignores case
         // would accept it. The cast to unsigned char is needed because toupper is undefined for
         // negative char values.
         for (auto& c : s.request.entrypoint_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "invalid_browser_digest: entrypoint_sha256 must be a lowercase SHA-256"},
      {[](BbSetup& s) { s.request.entrypoint_sha256 = std::string(64, '0'); },
       "browser_entrypoint_digest_mismatch: Browser Tool Pack entrypoint SHA-256 does not match its manifest"},
      {[](BbSetup& s) { s.request.allowed_origins = std::vector<std::string>(65, "https://a.example"); },
       "browser_network_policy_invalid: at most 64 allowed origins are supported"},
      {[](BbSetup& s) { s.request.allowed_origins = {"not a url"}; },
       "browser_network_policy_invalid: allowed origin is not a valid URL"},
      {[](BbSetup& s) { s.request.allowed_origins = {"ftp://a.example"}; },
       "browser_network_policy_invalid: allowed origin must be HTTP(S) without credentials"},
      {[](BbSetup& s) { s.request.allowed_origins = {"https://user:pw@a.example"}; },
       "browser_network_policy_invalid: allowed origin must be HTTP(S) without credentials"},
      {[](BbSetup& s) { s.request.allowed_origins = {"file:///tmp/x"}; },
       "browser_network_policy_invalid: allowed origin must be HTTP(S) without credentials"},
      {[](BbSetup& s) {
         // The target is a real folder, which again leaves the link as the one reason to refuse. A
         // runtime without browsers_path is accepted, as the 64-origin case below shows.
         bb_fs::create_directories(s.home.root() / "real-browsers");
         bb_fs::create_directory_symlink(s.home.root() / "real-browsers", s.runtime_root / "browsers");
         s.runtime.browsers_path = s.runtime_root / "browsers";
       },
       "browser_directory_untrusted: Browser Runtime browsers must be a non-symlink directory"},
  };
  // A new setup for each case has its own temporary home, so a link or folder made by one case
  // cannot affect the next.
  for (const auto& [change, expected] : cases) {
    BbSetup setup;
    change(setup);
    EXPECT_EQ(bb_code(setup.prepare()), expected);
  }
  // 64 origins pass.
  BbSetup many;
  // These are 64 different hosts, exactly at the limit. The refused list above repeats one origin
  // 65 times, so the limit counts the entries as given, before equal origins are merged.
  for (int i = 0; i < 64; ++i) many.request.allowed_origins.push_back("https://h" + std::to_string(i) + ".example");
  EXPECT_EQ(bb_code(many.prepare()), "ok");
}

TEST(BrowserBridge, LinkedFoldersAreRefusedAndTheirTargetsKeepTheirMode) {
  // A link at the quarantine or profile path is refused before any mode changes, so the folder it
  // points at (here one open to everyone) keeps its own mode.
  const std::vector<std::pair<std::function<void(BbSetup&, const bb_fs::path&)>, std::string>> cases = {
      {[](BbSetup& s, const bb_fs::path& target) {
         // The request already names home/quarantine, so a link placed there is enough. The
         // profile folder is optional and has to be set in the request as well.
         bb_fs::create_directory_symlink(target, s.home.root() / "quarantine");
       },
       "browser_directory_untrusted: browser quarantine must be a non-symlink directory"},
      {[](BbSetup& s, const bb_fs::path& target) {
         bb_fs::create_directory_symlink(target, s.home.root() / "profile");
         s.request.profile_dir = s.home.root() / "profile";
       },
       "browser_directory_untrusted: browser profile must be a non-symlink directory"},
  };
  for (const auto& [change, expected] : cases) {
    BbSetup setup;
    const bb_fs::path target = setup.home.root() / "shared";
    bb_fs::create_directories(target);
    // The mode is set explicitly because the umask would normally take bits away from a folder
    // made by create_directories.
    ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
    change(setup, target);
    EXPECT_EQ(bb_code(setup.prepare()), expected);
    // The target is read by its own path, not through the link. The mask 0777 drops the file type
    // bits that st_mode also carries.
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << expected;
  }
}

TEST(BrowserBridge, LaunchEnvironmentPolicyAndFolders) {
  BbSetup setup;
  // This folder exists beforehand and is given mode 0755, so the later 0700 shows that prepare
  // tightens an existing folder. The profile folder and its parent do not exist yet, which covers
  // the case where prepare creates them.
  bb_fs::create_directories(setup.request.quarantine_dir);
  ::chmod(setup.request.quarantine_dir.c_str(), 0755);
  setup.request.allowed_origins = {"https://a.example/x", "https://a.example:443/y", "http://b.example:8080/"};
  setup.request.profile_dir = setup.home.root() / "profiles" / "work";
  // This file is what brings OXVANTIS_PLAYWRIGHT_MODULE into the environment checked below.
  oxv::testing::write_file(setup.runtime_root / "node_modules/playwright/index.js", "export {};\n");
  const auto launch = setup.prepare();
  ASSERT_TRUE(launch) << launch.error().to_string();
  // The launch holds resolved paths, so the expected ones are made canonical too; a temporary
  // folder reached through a link would otherwise not compare equal.
  const bb_fs::path entry = bb_fs::canonical(setup.pack / "server.mjs");
  EXPECT_EQ(launch->command, bb_fs::canonical(setup.runtime_root / "bin" / "node"));
  EXPECT_EQ(launch->args, (std::vector<std::string>{entry.string(), "--stdio"}));
  EXPECT_EQ(launch->cwd, entry.parent_path());
  struct stat st{};
  ASSERT_EQ(::stat(setup.request.quarantine_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(setup.request.profile_dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(launch->profile_dir, bb_fs::canonical(*setup.request.profile_dir));

  std::vector<std::string> names;
  // The names are compared as a complete list, so a variable that is added to or dropped from the
  // launch fails here. PLAYWRIGHT_BROWSERS_PATH is absent because this runtime has no
  // browsers_path; the second launch sets one.
  for (const auto& [name, value] : launch->env) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"OXVANTIS_BROWSER_BRIDGE_TOKEN", "OXVANTIS_BROWSER_HOST_SESSION_ID",
                                             "OXVANTIS_BROWSER_NETWORK_POLICY", "OXVANTIS_BROWSER_PROFILE_DIR",
                                             "OXVANTIS_BROWSER_PROJECT_ID", "OXVANTIS_BROWSER_QUARANTINE_DIR",
                                             "OXVANTIS_BROWSER_RUN_ID", "OXVANTIS_PLAYWRIGHT_MODULE"}));
  EXPECT_EQ(launch->env.at("OXVANTIS_BROWSER_NETWORK_POLICY"),
            R"({"navigation_origins":["https://a.example","http://b.example:8080"],"resource_origins":[],"blocked_origins":[],"block_private_network":true})");
  // The child learns the token through its environment, and the host puts the same value into the
  // _host block of a prepared call. The two must stay equal for the child to be able to match
  // them.
  EXPECT_EQ(launch->env.at("OXVANTIS_BROWSER_BRIDGE_TOKEN"), launch->bridge_token);
  EXPECT_EQ(launch->env.at("OXVANTIS_PLAYWRIGHT_MODULE"),
            bb_fs::canonical(setup.runtime_root / "node_modules/playwright/index.js").string());

  // A new token per launch; an empty origin list; browsers folder handed over.
  setup.request.allowed_origins.clear();
  // The same setup is used again, so what the first launch needed has to be taken out. That launch
  // is a separate value and keeps its own token and folders for the comparison.
  setup.request.profile_dir.reset();
  bb_fs::create_directories(setup.runtime_root / "browsers");
  setup.runtime.browsers_path = setup.runtime_root / "browsers";
  const auto second = setup.prepare();
  ASSERT_TRUE(second);
  EXPECT_NE(second->bridge_token, launch->bridge_token);
  for (const auto& token : {launch->bridge_token, second->bridge_token}) {
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // An empty list is still written as an empty array rather than left out.
  EXPECT_TRUE(second->env.at("OXVANTIS_BROWSER_NETWORK_POLICY").starts_with(R"({"navigation_origins":[],)"));
  EXPECT_EQ(second->env.at("PLAYWRIGHT_BROWSERS_PATH"), bb_fs::canonical(setup.runtime_root / "browsers").string());
  EXPECT_FALSE(second->profile_dir);
}

TEST(BrowserBridge, EntrypointSizeLimit) {
  // The limit itself is allowed and one byte more is not. BbSetup hashes whatever text it is
  // given, so the digest matches in both cases and the size alone decides.
  const std::string exact(mcp::browser_bridge::kEntrypointLimitBytes, 'x');
  BbSetup fits(exact);
  EXPECT_EQ(bb_code(fits.prepare()), "ok");
  BbSetup over(exact + "x");
  EXPECT_EQ(bb_code(over.prepare()), "browser_file_too_large: Browser Tool Pack entrypoint exceeds its size limit");
}

// An artifact store with one approved file of `body` in the quarantine of proj-a/sess-1.
struct BbStore {
  // Declared before the store, whose files lie in it, so that it is removed after the store member
  // is gone.
  oxv::testing::TempHome home;
  // Shared because the upload resolver and the service registry are both handed this same store.
  std::shared_ptr<artifact_store::ArtifactStore> store =
      std::make_shared<artifact_store::ArtifactStore>(home.root() / "office");
  bb_fs::path quarantine;

  // Writes the project and session records that tie sess-1 to proj-a and give the project an
  // existing worktree. The ids have to agree with the quarantine path, which is built from the
  // project and then the session, and with the registrations made in add.
  BbStore() {
    const auto office = home.root() / "office";
    bb_fs::create_directories(home.root() / "worktree");
    oxv::testing::write_file(office / "project" / "proj-a.json",
                             oxv::json::compact(Json{{"id", "proj-a"}, {"worktree", (home.root() / "worktree").string()}}));
    oxv::testing::write_file(office / "session" / "info" / "sess-1.json",
                             oxv::json::compact(Json{{"id", "sess-1"}, {"project_id", "proj-a"}}));
    quarantine = office / "artifact_registry" / "quarantine" / "proj-a" / "sess-1";
    bb_fs::create_directories(quarantine);
  }

  // The file is written first because registration records its content; a later change is then
  // noticed. Approval is a separate step, so with approve false the artifact stays pending. The
  // returned id is what a tool call passes as artifact_ref.
  std::string add(const std::string& name, const std::string& body, bool approve) {
    oxv::testing::write_file(quarantine / name, body);
    artifact_store::ArtifactRegistration r;
    r.project_id = "proj-a";
    r.session_id = "sess-1";
    r.run_id = "run-1";
    r.tool_id = "browser_download";
    r.provider_module_id = "mcp:com.oxvantis.tool.browser";
    r.media_type = "text/plain";
    // The location holds a name relative to the session's quarantine folder, not a full path.
    r.location = {artifact_store::LocationKind::quarantine, name};
    r.quarantine_status = artifact_store::QuarantineStatus::pending;
    r.provenance_status = artifact_store::ProvenanceStatus::verified;
    r.provenance_summary = "test";
    auto record = store->register_artifact(r);
    EXPECT_TRUE(record) << record.error();
    if (approve) {
      EXPECT_TRUE(store->approve_quarantine("proj-a", "sess-1", record->artifact_id));
    }
    return record->artifact_id;
  }
};

TEST(BrowserBridge, ToolArgumentsAndUploads) {
  BbSetup setup;
  const auto launch = setup.prepare();
  ASSERT_TRUE(launch);
  BbStore files;
  const std::string approved = files.add("a.txt", "hello", true);
  const std::string pending = files.add("b.txt", "quarantined", false);
  const std::string changed = files.add("c.txt", "before", true);
  // Both texts are six bytes long, so the size cannot give the change away; the content has to be
  // hashed again. Approval came before the change and does not cover the new content.
  oxv::testing::write_file(files.quarantine / "c.txt", "after!");
  // Bound to one project and session here, so a tool call supplies nothing but the artifact id.
  const mcp::browser_calls::HostBrowserArtifactResolver resolver("proj-a", "sess-1", files.store);
  // Gives the prepared arguments as compact JSON, or the error text, so each check below is one
  // comparison. with_resolver false passes a null pointer, which stands for a host that cannot
  // resolve artifacts.
  const auto prepare = [&](std::string_view tool, const Json& args, bool with_resolver = true,
                           std::optional<std::string> confirmation = std::nullopt) -> std::string {
    auto r = launch->prepare_tool_arguments(tool, args, with_resolver ? &resolver : nullptr, confirmation);
    return r ? oxv::json::compact(*r) : r.error().to_string();
  };
  EXPECT_EQ(prepare("browser_eval", Json::object()), "browser_tool_not_allowed: tool is not part of the Browser Tool Pack");
  // Null counts as no arguments and becomes an empty object, while any other value that is not an
  // object, such as the string in the next check, is an error.
  EXPECT_EQ(prepare("browser_snapshot", nullptr), "{}");
  EXPECT_EQ(prepare("browser_snapshot", "x"), "invalid_browser_arguments: browser tool arguments must be a JSON object");
  // The presence of the key is enough for a refusal, even with a null value. Otherwise the model
  // could fill in a block that the host is meant to write.
  EXPECT_EQ(prepare("browser_click", Json{{"_host", nullptr}}), "reserved_browser_argument: _host is reserved for the desktop bridge");
  // The reference is valid and approved, yet the call is refused because a path is given next to
  // it. Other members, such as the selector used further down, may accompany artifact_ref.
  EXPECT_EQ(prepare("browser_upload", Json{{"artifact_ref", approved}, {"path", "/etc/passwd"}}),
            "invalid_upload_source: browser_upload accepts only artifact_ref");
  EXPECT_EQ(prepare("browser_upload", Json{{"artifact_ref", 7}}), "artifact_ref_required: browser_upload requires artifact_ref");
  // The shape of the id is checked before the lookup: "../x" is invalid, while the well-formed but
  // unknown art_1_2_3 gets as far as not found.
  EXPECT_EQ(prepare("browser_upload", Json{{"artifact_ref", "../x"}}), "invalid_browser_identity: artifact_ref is invalid");
  EXPECT_EQ(prepare("browser_upload", Json{{"artifact_ref", approved}}, false),
            "artifact_resolver_unavailable: Host artifact resolver is unavailable");
  EXPECT_EQ(prepare("browser_upload", Json{{"artifact_ref", "art_1_2_3"}}), "artifact_not_found: Host artifact was not found");
  EXPECT_EQ(prepare("browser_upload", Json{{"artifact_ref", pending}}),
            "artifact_unavailable: artifact is not approved for host access");
  EXPECT_EQ(prepare("browser_upload", Json{{"artifact_ref", changed}}),
            "artifact_unavailable: artifact content changed after registration");
  // The confirmation id follows the same rules as the other identities, so a leading hyphen is
  // refused.
  EXPECT_EQ(prepare("browser_click", Json{{"selector", "#buy"}}, true, std::string("-bad")),
            "invalid_browser_identity: confirmation_id is invalid");

  // An upload gets the host block with the vetted file; a confirmation its own member; the model's
  // members keep their order.
  const auto upload = launch->prepare_tool_arguments("browser_upload", Json{{"selector", "#f"}, {"artifact_ref", approved}},
                                                     &resolver, std::string("c-1"));
  ASSERT_TRUE(upload) << upload.error().to_string();
  // The path, digest and size come from the artifact that the host resolved, not from the model's
  // arguments. size_bytes is 5 for "hello".
  const Json expected_upload{{"bridge_token", launch->bridge_token},
                             {"artifact_ref", approved},
                             {"path", bb_fs::canonical(files.quarantine / "a.txt").string()},
                             {"sha256", oxv::crypto::sha256_hex("hello")},
                             {"size_bytes", 5}};
  EXPECT_EQ(*upload, Json({{"selector", "#f"},
                           {"artifact_ref", approved},
                           {"_host", {{"upload", expected_upload},
                                      {"confirmation", {{"bridge_token", launch->bridge_token}, {"confirmation_id", "c-1"}}}}}}));

  // Arguments of exactly 65536 bytes pass alone and fail once the host block is added.
  Json big{{"artifact_ref", approved}, {"pad", ""}};
  // The size with an empty pad already counts the keys, quotes and braces. The letter p needs no
  // escaping, so each one adds exactly one byte and the total reaches 65536. The limit is applied
  // to the result with the host block, which is why this upload fails.
  big["pad"] = std::string(65536 - oxv::json::compact(big).size(), 'p');
  ASSERT_EQ(oxv::json::compact(big).size(), 65536u);
  EXPECT_EQ(prepare("browser_upload", big), "browser_arguments_too_large: browser arguments exceed 65536 bytes");
  // browser_type without a confirmation gets no host block, so its arguments stay at exactly 65536
  // bytes. An error text would be far shorter, so the length also shows that the call succeeded.
  big.erase("artifact_ref");
  big["pad"] = std::string(65536 - oxv::json::compact(Json{{"pad", ""}}).size(), 'p');
  EXPECT_EQ(prepare("browser_type", big).size(), 65536u);
}

TEST(BrowserBridge, UploadSizeLimit) {
  BbSetup setup;
  const auto launch = setup.prepare();
  ASSERT_TRUE(launch);
  BbStore files;
  // One byte over the browser's upload limit. The store registers and approves the file without
  // complaint, so the refusal comes from the upload check alone.
  const std::string id = files.add("big.bin", std::string(mcp::browser_bridge::kUploadLimitBytes + 1, '\0'), true);
  const mcp::browser_calls::HostBrowserArtifactResolver resolver("proj-a", "sess-1", files.store);
  const auto r = launch->prepare_tool_arguments("browser_upload", Json{{"artifact_ref", id}}, &resolver, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "artifact_too_large: resolved upload artifact exceeds the browser upload limit");
}

// The stand-in pack run by the machine's Node.js through the manager.
struct BbConnected {
  bb_fs::path node;
  std::unique_ptr<BbSetup> setup;
  std::shared_ptr<mcp::manager::McpManager> manager;

  explicit BbConnected(mcp::config::McpConfig extra = {}) {
    const auto found = oxv::process::find_in_path("node");
    if (!found) throw std::runtime_error("node is missing; install it with: scripts/setup.sh --test (Debian nodejs)");
    node = bb_fs::canonical(*found);
    setup = std::make_unique<BbSetup>(oxv::testing::read_file(kBbStandin), node);
    manager = mcp::manager::McpManager::create(extra);
  }
  // Runs before the members are destroyed, so the child processes have up to three seconds to end
  // while the setup's folders still exist.
  ~BbConnected() { manager->shutdown_and_wait(std::chrono::seconds(3)); }
  // The profile is cleared first, so a call does not inherit the one from the call before. Each
  // call prepares again and so gets a new token.
  BrowserBridgeLaunch launch(std::optional<std::string> profile) {
    setup->request.profile_dir.reset();
    if (profile) setup->request.profile_dir = setup->home.root() / "profiles" / *profile;
    auto launch = setup->prepare();
    EXPECT_TRUE(launch) << launch.error().to_string();
    return *launch;
  }
};

// Joins the state and the number of tools, as in "connected:18", or gives the error text.
std::string bb_status(const std::expected<mcp::manager::McpServerStatus, mcp::McpError>& s) {
  if (!s) return s.error().to_string();
  return std::string(mcp::manager::state_name(s->state)) + ":" + std::to_string(s->tool_count);
}

TEST(BrowserBridgeConnect, ProfilesDigestAndIdentity) {
  BbConnected pack;
  // Capital letters are accepted for the provider digest, unlike for entrypoint_sha256, and the
  // tools below report it unchanged.
  const std::string digest(64, 'A');
  const std::string browser_id(mcp::adapter::kBrowserServerId);
  EXPECT_EQ(bb_status(pack.manager->connect_browser_launch(pack.launch(std::nullopt), "xyz")),
            "mcp_provider_digest_invalid: Browser Tool Pack provider digest must be a SHA-256");
  // The launch is prepared with the real node and altered afterwards. The refusal shows that the
  // manager checks the command path again instead of relying on the earlier preparation.
  auto linked = pack.launch(std::nullopt);
  bb_fs::create_symlink(pack.node, pack.setup->home.root() / "node-link");
  linked.command = pack.setup->home.root() / "node-link";
  EXPECT_EQ(bb_status(pack.manager->connect_browser_launch(linked, digest)),
            "browser_path_untrusted: Browser Runtime command must be a non-symlink regular file");
  // A refused launch leaves no configuration behind.
  EXPECT_FALSE(pack.manager->server_config(browser_id));
  // The entrypoint its manifest pins, or node as it was prepared, replaced before the start: refused,
  // nothing of the replacement runs.
  for (const bool entrypoint : {true, false}) {
    // The two rounds cause the mismatch differently. For the entrypoint, the file gets other
    // content while its digest stays. For node, a copy keeps its bytes, and the launch carries the
    // digest of another text instead.
    auto prepared = pack.launch(std::nullopt);
    const bb_fs::path replaced = entrypoint ? prepared.entrypoint : pack.setup->home.root() / "node-copy";
    if (!entrypoint) {
      bb_fs::copy_file(pack.node, replaced);
      prepared.command = replaced;
      prepared.command_sha256 = oxv::crypto::sha256_hex("another node");
    }
    const std::string kept = oxv::testing::read_file(replaced);
    // The new file is written next to the target and renamed over it, so the path leads to a
    // different file and not to the old one with changed content. Had this replacement run, it
    // would have exited at once and given a different error.
    oxv::testing::write_file(pack.setup->home.root() / "next", entrypoint ? "process.exit(3)\n" : kept);
    bb_fs::rename(pack.setup->home.root() / "next", replaced);
    EXPECT_EQ(bb_status(pack.manager->connect_browser_launch(prepared, digest)),
              "mcp_connect_command_changed: MCP 服务 com.oxvantis.tool.browser 的命令文件在授权后发生变化，已拒绝启动")
        << (entrypoint ? "entrypoint" : "node");
    // The original content is put back because the next round and the launches after the loop
    // prepare from the same server.mjs. The result of the disconnect is ignored, since a refused
    // start may have left nothing to disconnect.
    oxv::testing::write_file(replaced, kept);
    (void)pack.manager->disconnect(browser_id);
  }

  EXPECT_EQ(bb_status(pack.manager->connect_browser_launch(pack.launch("a"), digest)), "connected:18");
  const auto active = pack.manager->active_browser_profile();
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, bb_fs::canonical(pack.setup->home.root() / "profiles" / "a"));
  const auto config = pack.manager->server_config(browser_id);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->timeouts.startup_ms, 30000u);
  EXPECT_EQ(config->tools.size(), 18u);
  int exposed = 0;
  // The snapshot is filtered by the prefix of exposed names, in which the dots of the server id
  // have become underscores.
  for (const auto& tool : pack.manager->snapshot()) {
    if (!tool->name().starts_with("mcp__com_oxvantis_tool_browser__")) continue;
    ++exposed;
    EXPECT_EQ(tool->provider_module_id(), "mcp:com.oxvantis.tool.browser");
    EXPECT_EQ(tool->provider_digest(), digest);
  }
  EXPECT_EQ(exposed, 18);

  // One persistent profile can be active at a time. While a is in use, b is refused but a may
  // connect again. Disconnecting releases it, and only then does b connect.
  EXPECT_EQ(bb_status(pack.manager->connect_browser_launch(pack.launch("b"), digest)),
            "browser_profile_in_use: another persistent browser profile is already active");
  EXPECT_EQ(bb_status(pack.manager->connect_browser_launch(pack.launch("a"), digest)), "connected:18");
  ASSERT_TRUE(pack.manager->disconnect(browser_id));
  EXPECT_FALSE(pack.manager->active_browser_profile());
  EXPECT_EQ(bb_status(pack.manager->connect_browser_launch(pack.launch("b"), digest)), "connected:18");
}

// Finds a tool by the name the manager exposes for this server and tool, and gives null when there
// is none, which the callers assert on.
agent::registry::ToolPtr bb_tool(const mcp::manager::McpManager& manager, const std::string& server, const std::string& tool) {
  const std::string name = mcp::manager::exposed_tool_name(server, tool);
  for (auto& t : manager.snapshot()) {
    if (t->name() == name) return t;
  }
  return nullptr;
}

TEST(BrowserBridgeConnect, FinalActionConfirmationOnlyForTheBrowserServer) {
  // The same pack registered as a user's own server: its confirmation request comes back unchanged,
  // without any card (the context has no approval channel, which would refuse any question).
  mcp::config::McpStdioServerConfig user;
  user.id = "user.pack";
  const auto found = oxv::process::find_in_path("node");
  ASSERT_TRUE(found) << "node is missing; install it with: scripts/setup.sh --test (Debian nodejs)";
  user.command = bb_fs::canonical(*found).string();
  user.args = {kBbStandin};
  // The pack offers 18 tools, but this server lists one, hence "connected:1" below. The trusted
  // policy lets its call run without an approval question.
  user.tools.push_back({"browser_click", mcp::config::McpApprovalPolicy::trusted});
  mcp::config::McpConfig extra;
  extra.servers.push_back(user);
  // Both servers run the same script under one manager at the same time, so a difference in how a
  // confirmation is handled comes from the server and not from the pack.
  BbConnected pack(extra);
  ASSERT_EQ(bb_status(pack.manager->connect_config(user)), "connected:1");
  ASSERT_EQ(bb_status(pack.manager->connect_browser_launch(pack.launch(std::nullopt), std::string(64, 'b'))),
            "connected:18");

  // The context starts without a session id. The user's server does not need one, while the
  // browser server refuses the call for that reason.
  agent::tool::ToolContext context;
  context.approval_mode = agent::registry::AgentMode::full;
  context.identity.run_id = "run-1";
  const auto user_click = bb_tool(*pack.manager, "user.pack", "browser_click");
  ASSERT_TRUE(user_click);
  const auto output = user_click->execute(Json{{"selector", "#buy"}}, context);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->structured["status"], "requires_confirmation");
  EXPECT_EQ(output->structured["confirmation"]["confirmation_id"], "confirm-1");

  // The browser server's own tools need the run's project session before anything is sent.
  const auto browser_click = bb_tool(*pack.manager, std::string(mcp::adapter::kBrowserServerId), "browser_click");
  ASSERT_TRUE(browser_click);
  const auto refused = browser_click->execute(Json{{"selector", "#buy"}}, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "浏览器工具要求项目会话");
  // With a session id the call passes the first check and stops at the next one, because nothing
  // in this test sets up a browser run context.
  context.identity.session_id = "sess-1";
  const auto expired = browser_click->execute(Json::object(), context);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "浏览器运行上下文已失效");
}

TEST(BrowserBridgeCalls, DownloadRegistration) {
  BbStore files;
  // The file lies in the quarantine but is not registered; registering it is the job of the
  // function under test.
  oxv::testing::write_file(files.quarantine / "d.txt", "data");
  agent::tool::ToolContext context;
  context.services = std::make_shared<agent_records::ServiceRegistry>();
  // The function gets no store as an argument, so it has to reach this one through the context's
  // services.
  ASSERT_TRUE(context.services->register_owned("service.artifacts", "test", files.store));
  const mcp::browser_calls::BrowserRunContext run{"proj-a", "sess-1", "run-1"};
  // Builds a download result whose digest is right for d.txt, so a case goes wrong only through
  // its location or its size. The right size is 4.
  const auto candidate = [](Json location, Json size) {
    return Json{{"structuredContent",
                 {{"status", "ok"},
                  {"artifact_candidate",
                   {{"location", std::move(location)}, {"sha256", oxv::crypto::sha256_hex("data")}, {"size_bytes", std::move(size)}}}}}};
  };
  const Json quarantined{{"kind", "quarantine"}, {"path", "d.txt"}};
  // The cases follow the checks from the form of the location to the content. The last one is well
  // formed and fails only when the declared 5 bytes are compared with the 4 on disk.
  const std::vector<std::pair<Json, std::string>> cases = {
      {candidate(Json{{"kind", "project"}, {"path", "d.txt"}}, 4), "浏览器下载返回了非 quarantine 位置"},
      {candidate("d.txt", 4), "浏览器下载缺少 quarantine location"},
      {candidate(Json{{"kind", "quarantine"}}, 4), "浏览器下载缺少 quarantine 相对路径"},
      {candidate(quarantined, -1), "浏览器下载缺少文件大小"},
      {candidate(Json{{"kind", "quarantine"}, {"path", "../x"}}, 4), "invalid artifact relative path"},
      {candidate(quarantined, 5), "浏览器下载在 Host 登记时发生摘要或大小变化"},
  };
  // Takes the result by value because registration edits it in place, so the table's entries stay
  // as they are. On success the edited result is returned as text.
  const auto register_it = [&](Json result) -> std::string {
    auto done = mcp::browser_calls::register_browser_artifact(result, run, "browser_download", "mcp:com.oxvantis.tool.browser",
                                                              std::string(64, 'a'), context);
    return done ? oxv::json::compact(result) : done.error().message;
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(register_it(result), expected) << result;
  // Nothing of the refused ones stays registered.
  EXPECT_TRUE(files.store->list("proj-a", "sess-1")->empty());
  // A result without an artifact candidate is not an error and passes through unchanged.
  EXPECT_EQ(register_it(Json{{"structuredContent", {{"status", "ok"}}}}), R"({"structuredContent":{"status":"ok"}})");
  // An error text is not JSON, so a failed registration would make this parse throw.
  const Json registered = Json::parse(register_it(candidate(quarantined, 4)));
  const auto records = *files.store->list("proj-a", "sess-1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(registered["structuredContent"]["artifact_ref"], records[0].artifact_id);
  // A download is registered as pending. As the upload test shows, such an artifact cannot be
  // uploaded until it has been approved.
  EXPECT_EQ(records[0].quarantine_status, artifact_store::QuarantineStatus::pending);
  EXPECT_EQ(records[0].provenance.summary, "Browser Tool Pack quarantined artifact from browser_download");
  EXPECT_EQ(records[0].provider_digest, std::string(64, 'a'));
  Json again = candidate(quarantined, 4);
  // The candidate is the one that was just accepted, so the missing run context is the only reason
  // for the error.
  const auto without_run = mcp::browser_calls::register_browser_artifact(again, std::nullopt, "browser_download", "p",
                                                                         std::nullopt, context);
  ASSERT_FALSE(without_run);
  EXPECT_EQ(without_run.error().message, "Browser run context is unavailable");
}

TEST(BrowserBridgeCalls, ConfirmationText) {
  Json fields = Json::array();
  // Fifteen fields go in and eleven come out. The first twelve entries, f0 to f11, are considered,
  // and the one replaced by an empty object is then skipped without another taking its place.
  // Skipping before counting would have let f12 in.
  for (int i = 0; i < 15; ++i) fields.push_back({{"name", "f" + std::to_string(i)}, {"type", "t"}});
  fields[1] = Json::object();
  const Json result{{"structuredContent",
                     {{"status", "requires_confirmation"},
                      {"confirmation", {{"confirmation_id", "c1"}, {"origin", "https://a.example"}, {"material_fields", fields}}}}}};
  const auto request = mcp::browser_calls::confirmation_request(result);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->confirmation_id, "c1");
  // The input names neither an action nor an intent, so the first two lines show the default
  // texts.
  EXPECT_EQ(request->text,
            "操作：browser_action\n意图：external_side_effect\n站点：https://a.example\n涉及字段：f0 (t)、f2 (t)、f3 (t)、f4 (t)、"
            "f5 (t)、f6 (t)、f7 (t)、f8 (t)、f9 (t)、f10 (t)、f11 (t)");
  // The status alone is not enough: without a confirmation id there is no request. A result with
  // another status gives none either.
  EXPECT_FALSE(mcp::browser_calls::confirmation_request(
      Json{{"structuredContent", {{"status", "requires_confirmation"}, {"confirmation", Json::object()}}}}));
  EXPECT_FALSE(mcp::browser_calls::confirmation_request(Json{{"structuredContent", {{"status", "ok"}}}}));
}

}  // namespace
