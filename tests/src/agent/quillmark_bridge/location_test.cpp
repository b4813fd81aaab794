/*
 * Checks how the bridge finds its engine pack and a Node.js, and how it reports the result. The
 * tests build packs, pointer files and fake Node.js scripts under a temporary home, steer the
 * search through setting overrides, and compare the paths that come back. Because the roots derive
 * from that home, a test creates it before asking for a root. The last test repeats the search in
 * a child with the command sandbox configured, where a candidate also has to be out of the
 * commands' reach.
 */
#include "agent/quillmark_bridge/location.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/quillmark_bridge/install.h"
#include "common/command_sandbox.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/quillmark_pack.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

namespace qb = agent::quillmark_bridge;
namespace qloc_fs = std::filesystem;

// The script has no commands and the execute bits set. That is enough here because the tests using
// it compare paths and do not depend on output from the program.
void qloc_node(const qloc_fs::path& path) {
  oxv::testing::write_file(path, "#!/bin/sh\n");
  qloc_fs::permissions(path, qloc_fs::perms(0755));
}

// Callers may have just removed the root, so this relies on write_file to create the missing
// folder. A second call replaces the earlier pointer.
void qloc_pointer(const qloc_fs::path& root, const std::string& text) {
  oxv::testing::write_file(root / "current.json", text);
}

TEST(QuillmarkLocation, PackSearchTakesTheFirstValidPlace) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  const auto work = home.root() / "work";
  const auto root = qb::headless_pack_root();
  EXPECT_EQ(root, home.app_home() / "office" / "quillmark-headless");
  EXPECT_EQ(qb::node_runtime_root(), home.app_home() / "office" / "node-runtime");

  // A folder that lacks wasm/pdfium.wasm is passed over.
  oxv::testing::write_quillmark_pack(work / "broken");
  // One file is taken from an otherwise full pack, so its absence is the sole reason for the
  // refusal.
  qloc_fs::remove(work / "broken" / "wasm" / "pdfium.wasm");
  // This override stays in force through the whole table below, so each pack found there also
  // shows that the search goes on past an unusable setting.
  overrides.set(std::string(qb::kHeadlessDirSetting), (work / "broken").string());
  EXPECT_FALSE(qb::discover_headless_pack());

  // An unreadable pointer, one without a path and one naming an absent folder do not end the
  // search: a pack directly in the root is still taken. Without such a pack the result is empty.
  struct Case {
    std::string pointer;  // "current.json" of the pack root ("" for none)
    bool pack_in_root;    // a pack directly in the root
    std::optional<qloc_fs::path> found;
  } cases[] = {
      {"", false, std::nullopt},
      {R"({"version": "2.0.0", "path": "PACK", "channel": "beta"})", false, work / "installed"},
      {R"({"version": "2.0.0"})", true, root},
      {"not json", true, root},
      {R"({"version": "2.0.0", "path": "MISSING"})", false, std::nullopt},
      {R"({"version": "2.0.0", "path": "MISSING"})", true, root},
  };
  // Lies outside the pack root, so the clearing at the start of each round leaves it in place.
  oxv::testing::write_quillmark_pack(work / "installed", std::nullopt);
  for (const auto& c : cases) {
    // Without this a pointer or pack from the previous case could satisfy the next one.
    qloc_fs::remove_all(root);
    qloc_fs::create_directories(root);
    std::string pointer = c.pointer;
    // The temporary path is known only at run time, so the table carries a marker word. For
    // example, "path": "PACK" becomes the full path of work/installed, the 4 being the length of
    // the marker.
    if (auto at = pointer.find("PACK"); at != std::string::npos) pointer.replace(at, 4, (work / "installed").string());
    // The folder work/none is never created, which makes this a well-formed pointer to nothing.
    if (auto at = pointer.find("MISSING"); at != std::string::npos) pointer.replace(at, 7, (work / "none").string());
    if (!pointer.empty()) qloc_pointer(root, pointer);
    if (c.pack_in_root) oxv::testing::write_quillmark_pack(root);
    auto pack = qb::discover_headless_pack();
    // Past this assertion a found pack implies an expected path, so the dereference below has a
    // value.
    ASSERT_EQ(pack.has_value(), c.found.has_value()) << c.pointer;
    if (pack) {
      EXPECT_EQ(pack->bundle_dir, *c.found) << c.pointer;
    }
  }

  // The variable wins once it names a complete pack; a pack without "manifest.json" has no version.
  overrides.set(std::string(qb::kHeadlessDirSetting), (work / "installed").string());
  auto pack = qb::discover_headless_pack();
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->bundle_dir, work / "installed");
  EXPECT_EQ(pack->cli_path, work / "installed" / "quillmark-headless.cjs");
  EXPECT_EQ(pack->pdfium_wasm_path, work / "installed" / "wasm" / "pdfium.wasm");
  EXPECT_FALSE(pack->version);
  // Depends on the last table case leaving a pack in the root. A case added after it with
  // pack_in_root false would leave nothing here to dereference.
  EXPECT_EQ(qb::headless_pack_at(root)->version, "1.4.2");
}

// Every case keeps a usable node in path-a on PATH, so an expected result other than that one
// proves an earlier step won or the system search was off.
TEST(QuillmarkLocation, NodeSearchFollowsItsSteps) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  const auto work = home.root() / "work";
  const auto runtime_root = qb::node_runtime_root();
  qloc_node(work / "configured" / "node");
  qloc_node(work / "path-a" / "node");
  qloc_node(work / "managed" / "node-v20" / "bin" / "node");  // one top folder holding bin/node
  qloc_fs::create_directories(work / "empty");

  struct Case {
    std::string what;
    std::optional<std::string> node_setting;
    // Has no value where the system search may run, and a value where it is switched off.
    std::optional<std::string> disable;
    // The second case joins two folders with "::", so the search has to get past a folder without
    // node and an empty entry before it reaches path-a.
    std::string path;
    std::string pointer;
    std::optional<qloc_fs::path> found;
  } cases[] = {
      {"the setting", (work / "configured" / "node").string(), std::nullopt, (work / "path-a").string(), "",
       work / "configured" / "node"},
      {"a missing setting is ignored", (work / "nothing").string(), std::nullopt,
       (work / "empty").string() + "::" + (work / "path-a").string(), "", work / "path-a" / "node"},
      {"the managed pointer", std::nullopt, std::nullopt, (work / "path-a").string(),
       R"({"version": "20", "path": ")" + (work / "managed").string() + R"("})",
       work / "managed" / "node-v20" / "bin" / "node"},
      {"disabled system search keeps the managed runtime", std::nullopt, std::string(), (work / "path-a").string(),
       R"({"version": "20", "path": ")" + (work / "managed").string() + R"(", "extra": 1})",
       work / "managed" / "node-v20" / "bin" / "node"},
      {"disabled system search", std::nullopt, std::string(), (work / "path-a").string(), "", std::nullopt},
      {"a pointer without path", std::nullopt, std::string(), (work / "path-a").string(), R"({"version": "20"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The three overrides are written in every round, also when the case has no value for them, so
    // that no setting carries over from the case before.
    overrides.set(std::string(qb::kNodeSetting), c.node_setting);
    overrides.set(std::string(qb::kDisableSystemNodeSetting), c.disable);
    overrides.set("PATH", c.path);
    qloc_fs::remove_all(runtime_root);
    if (!c.pointer.empty()) qloc_pointer(runtime_root, c.pointer);
    // Compares optionals, so an expected nullopt demands that nothing is found, even on a machine
    // with its own Node.js in a usual place.
    EXPECT_EQ(qb::discover_headless_node(), c.found) << c.what;
  }

  // The runtime root itself, with one version folder holding one top folder.
  overrides.set(std::string(qb::kNodeSetting), std::nullopt);
  qloc_fs::remove_all(runtime_root);
  qloc_node(runtime_root / "20.11.1" / "bin" / "node");
  EXPECT_EQ(qb::node_executable_in(runtime_root), runtime_root / "20.11.1" / "bin" / "node");
  EXPECT_EQ(qb::discover_headless_node(), runtime_root / "20.11.1" / "bin" / "node");

  // The browser runtime's Node.js comes before the system search and survives its switch-off.
  qloc_fs::remove_all(runtime_root);
  // The hook is not covered by the scoped overrides and its lambda refers to the local work path,
  // so it has to be cleared before the test ends. The check between is an EXPECT, which lets the
  // clearing run even when it fails.
  qb::set_browser_runtime_node({.current_node = [&] { return std::optional(work / "configured" / "node"); }});
  EXPECT_EQ(qb::discover_headless_node(), work / "configured" / "node");
  qb::set_browser_runtime_node({});
}

TEST(QuillmarkLocation, FixedNodePlacesTakeNvmNamesInByteOrder) {
  oxv::testing::TempHome home;
  const auto nvm = home.home() / ".nvm" / "versions" / "node";
  // The folders hold no bin/node, so the expected list shows that candidates are named without
  // checking that the program exists.
  for (const char* version : {"18.20.0", "20.11.1", "9.11.2"}) qloc_fs::create_directories(nvm / version);
  oxv::testing::write_file(nvm / "notes.txt", "not a folder");
  // The nvm names are compared as text, highest first: "9.11.2" precedes "20.11.1" because '9'
  // sorts above '2', and "18.20.0" comes last. By version number 20.11.1 would have led.
  const std::vector<qloc_fs::path> expected{"/opt/homebrew/bin/node",
                                            "/usr/local/bin/node",
                                            "/usr/bin/node",
                                            home.home() / ".volta" / "bin" / "node",
                                            home.home() / ".fnm" / "current" / "bin" / "node",
                                            nvm / "9.11.2" / "bin" / "node",
                                            nvm / "20.11.1" / "bin" / "node",
                                            nvm / "18.20.0" / "bin" / "node"};
  EXPECT_EQ(qb::fixed_node_candidates(home.home()), expected);
  // With no home the Volta, fnm and nvm places drop out, leaving the three fixed system paths.
  EXPECT_EQ(qb::fixed_node_candidates(std::nullopt).size(), 3u);
}

TEST(QuillmarkLocation, StatusReportsWhatWasFound) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  // Keeps a Node.js installed on the test machine out of node_path, which is expected to be null
  // until the node setting names one.
  overrides.set(std::string(qb::kDisableSystemNodeSetting), "");
  const auto work = home.root() / "work";

  oxv::Json status = qb::inspect_status().to_json_value();
  std::vector<std::string> keys;
  // Collected into a vector so that the comparison fixes the order of the keys as well as their
  // names.
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "installed", "version", "headless_bundle_dir", "node_path",
                                            "dual_core_routing"}));
  EXPECT_EQ(status["mode"], "embedded_headless");
  EXPECT_EQ(status["installed"], false);
  EXPECT_TRUE(status["version"].is_null() && status["headless_bundle_dir"].is_null() && status["node_path"].is_null());
  std::vector<std::string> routes;
  for (auto it = status["dual_core_routing"].begin(); it != status["dual_core_routing"].end(); ++it) {
    routes.push_back(it.key());
  }
  EXPECT_EQ(routes, (std::vector<std::string>{"ppt_new_and_enterprise_template", "ppt_external_surgical_and_audit",
                                              "word_suite_and_redline", "excel_live_formulas_and_ops",
                                              "pdf_and_legacy_convert"}));

  // The override alone makes the engine runnable.
  oxv::testing::write_file(work / "cli", "#!/bin/sh\n");
  overrides.set(std::string(qb::kCliSetting), (work / "cli").string());
  status = qb::inspect_status().to_json_value();
  EXPECT_EQ(status["installed"], true);
  EXPECT_TRUE(status["version"].is_null() && status["headless_bundle_dir"].is_null() && status["node_path"].is_null());

  // A pack without a Node.js is not runnable; with one it is.
  overrides.set(std::string(qb::kCliSetting), (work / "missing-cli").string());
  oxv::testing::write_quillmark_pack(work / "pack");
  overrides.set(std::string(qb::kHeadlessDirSetting), (work / "pack").string());
  status = qb::inspect_status().to_json_value();
  EXPECT_EQ(status["installed"], false);
  // The pack is reported even while the engine is not runnable: version and folder are filled in,
  // and just node_path is lacking.
  EXPECT_EQ(status["version"], "1.4.2");
  EXPECT_EQ(status["headless_bundle_dir"], (work / "pack").string());
  qloc_node(work / "node");
  overrides.set(std::string(qb::kNodeSetting), (work / "node").string());
  status = qb::inspect_status().to_json_value();
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["node_path"], (work / "node").string());
}

}  // namespace

namespace {

// A Node.js a command could plant: a script that leaves a mark when it runs.
void qloc_planted(const qloc_fs::path& path, const qloc_fs::path& mark) {
  // Handing over to the real node keeps a wrongly chosen script working, so the mark is what gives
  // it away. The mark's path stands in single quotes and must not contain one.
  oxv::testing::write_file(path, "#!/bin/sh\ntouch '" + mark.string() + "'\nexec /usr/bin/node \"$@\"\n");
  qloc_fs::permissions(path, qloc_fs::perms(0755));
}

}  // namespace

// With the commands in their namespace, as root and as nobody: a Node.js first on PATH in a folder of the
// user's, one under ~/.nvm and a managed runtime whose folder commands can write are passed over for the
// system's, and the error of a failed search names them; with the application home read-only to the
// commands the managed runtime is taken through its pointer, but a pointer to a folder commands can write
// is not followed. A pack behind a writable pointer is not taken; the user's own pack setting is, marked.
TEST(QuillmarkLocation, ShieldedSearchTakesOnlyWhatCommandsCannotReplace) {
  ASSERT_TRUE(qloc_fs::is_regular_file("/usr/bin/node")) << "node is missing: apt-get install nodejs";
  // The search is expected to answer with the resolved file, and /usr/bin/node may be a link.
  const qloc_fs::path system_node = qloc_fs::canonical("/usr/bin/node");
  for (const bool nobody : {false, true}) {
    // Changing to another user needs root, so without it this round is skipped and the first still
    // runs.
    if (nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    oxv::testing::TempHome home;
    oxv::settings::ScopedOverrides overrides;
    const auto work = home.root() / "work";
    const auto mark = home.root() / "planted-node-ran";
    const auto user_bin = home.home() / ".local" / "bin";
    const auto nvm_node = home.home() / ".nvm" / "versions" / "node" / "v99.0.0" / "bin" / "node";
    const auto managed = qb::node_runtime_root() / "20.11.1" / "bin" / "node";
    qloc_planted(user_bin / "node", mark);
    qloc_planted(nvm_node, mark);
    qloc_planted(managed, mark);
    qloc_planted(work / "elsewhere" / "bin" / "node", mark);
    oxv::testing::write_quillmark_pack(work / "pack");
    qloc_fs::create_directories(home.root() / "hidden");
    // The planted folder comes first, so a plain first-match lookup would return the script in it.
    overrides.set("PATH", user_bin.string() + ":/usr/bin:/bin");
    // The steps append to one text instead of asserting inside the child. The text is compared as
    // a whole afterwards.
    const std::string shown = oxv::testing::run_in_child(
        [&]() -> std::string {
          std::string out;
          const auto sandbox = [&](bool home_read_only) {
            oxv::process::SandboxPlan plan = oxv::process::default_sandbox_plan(
                {.read_only = home_read_only ? std::vector<qloc_fs::path>{home.app_home()} : std::vector<qloc_fs::path>{},
                 .writable = {},
                 .hidden = {}});
            // Replaces the hidden list of the default plan instead of adding to it.
            plan.hidden = {home.root() / "hidden"};
            oxv::process::configure_command_sandbox(plan);
            return oxv::process::command_sandbox_state();
          };
          const auto choice = [] {
            auto node = qb::choose_headless_node();
            // The expected text has no "marked" after a node, so a right path that is still
            // flagged as replaceable fails the test too.
            return node ? node->file.string() + (node->replaceable ? " marked" : "") : std::string("none");
          };
          // The leading "<" tells an environment without namespaces from real output, which begins
          // with "writable home".
          if (auto state = sandbox(false); !state.shielded) return "<no namespace for the commands: " + state.reason + ">";
          // Pointer and runtime are both valid, so the writable application home is what rules the
          // managed node out.
          qloc_pointer(qb::node_runtime_root(), R"({"version": "20.11.1", "path": ")" +
                                                    (qb::node_runtime_root() / "20.11.1").string() + R"("})");
          out += "writable home: " + choice() + "\n";
          out += "passed over:";
          for (const auto& file : qb::replaceable_nodes_passed_over()) out += " " + file.string();
          out += "\n";
          overrides.set(std::string(qb::kDisableSystemNodeSetting), "");
          // With the system search off and no manifest to be had, neither a find nor a download
          // can succeed. The error then names just the managed node, since PATH and nvm were not
          // searched, whereas the list above had three entries.
          overrides.set(std::string(qb::kNodeManifestUrlSetting), "http://127.0.0.1:1/nothing");
          auto failed = qb::ensure_headless_node();
          out += "failed: " + (failed ? std::string("found ") + failed->string() : failed.error()) + "\n";
          // Restores the system search, which the "pointer elsewhere" step needs for its fallback.
          overrides.set(std::string(qb::kDisableSystemNodeSetting), std::nullopt);
          sandbox(true);
          out += "read-only home: " + choice() + "\n";
          qloc_pointer(qb::node_runtime_root(), R"({"version": "9", "path": ")" + (work / "elsewhere").string() + R"("})");
          // Removed so the runtime root has no version folder of its own to offer. The search is
          // then left with the pointer, which it must refuse, and the system's node.
          qloc_fs::remove_all(qb::node_runtime_root() / "20.11.1");
          out += "pointer elsewhere: " + choice() + "\n";
          // The pointer itself now lies in the read-only home, but the pack it names is in work,
          // which the commands can still write.
          qloc_pointer(qb::headless_pack_root(), R"({"version": "1", "path": ")" + (work / "pack").string() + R"("})");
          out += "pack behind the pointer: " + std::string(qb::discover_headless_pack() ? "taken" : "none") + "\n";
          // The same folder as in the step before: named by the setting it is accepted, with
          // replaceable set.
          overrides.set(std::string(qb::kHeadlessDirSetting), (work / "pack").string());
          auto configured = qb::discover_headless_pack();
          out += "pack of the setting: " + std::string(configured && configured->replaceable ? "taken marked" : "?") + "\n";
          return out;
        },
        nobody, home.root());
    ASSERT_FALSE(shown.starts_with("<")) << shown;
    const std::string expected =
        "writable home: " + system_node.string() + "\n" +
        "passed over: " + managed.string() + " " + (user_bin / "node").string() + " " + nvm_node.string() + "\n" +
        "failed: " + std::string(qb::kNodeUnavailable) + "；可被命令改写而未采用：" + managed.string() + "\n" +
        "read-only home: " + managed.string() + "\n" +
        "pointer elsewhere: " + system_node.string() + "\n" +
        "pack behind the pointer: none\n" +
        "pack of the setting: taken marked\n";
    EXPECT_EQ(shown, expected);
    // Covers more than the final choice: a planted script that was merely started as a trial would
    // have left the mark as well.
    EXPECT_FALSE(qloc_fs::exists(mark));
  }
}
