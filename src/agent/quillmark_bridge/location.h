// Finds the headless Quillmark office engine already on the machine, without downloading anything: the
// engine pack (an entry script, a spreadsheet sidecar and two WebAssembly modules) and a Node.js
// executable to run it, and reports the engine's status to the front end. The installer and the command
// runner start from these lookups. Nothing is cached: every call reads the settings and the disk again,
// so an install or a changed PATH is seen by the next call.
//
// The engine runs outside the commands' namespace, so a program or script a command of a run could put
// in its place would run there with the program's reach. A place the search finds counts only when no
// command could change or replace what is there (oxv::process::commands_can_replace, links resolved),
// and the executable is handed on as the absolute file it resolves to; an install pointer
// ("current.json") is followed only when commands could not have written it. A place the user names in
// a setting is honoured wherever it is and carries why commands could change it. When the commands do
// not run in a namespace at all, and nothing is out of their reach, the first place found is taken as it
// always was, with that reason: the engine then gives them nothing they do not have already.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace agent::quillmark_bridge {

inline constexpr std::string_view kHeadlessDirSetting = "OXVANTIS_QUILLMARK_HEADLESS_DIR";
inline constexpr std::string_view kNodeSetting = "OXVANTIS_QUILLMARK_NODE";
inline constexpr std::string_view kDisableSystemNodeSetting = "OXVANTIS_DISABLE_SYSTEM_NODE";
inline constexpr std::string_view kCliSetting = "OXVANTIS_QUILLMARK_CLI";

// A located engine pack. The four paths were regular files (links followed) when it was located.
struct HeadlessPack {
  std::filesystem::path bundle_dir;
  std::filesystem::path cli_path;          // "quillmark-headless.cjs"
  std::filesystem::path sidecar_path;      // "xlsx-sidecar-wasi.cjs"
  std::filesystem::path xlsx_wasm_path;    // "wasm/xlsx-sidecar.wasm"
  std::filesystem::path pdfium_wasm_path;  // "wasm/pdfium.wasm"
  // The string "version" of "manifest.json"; absent when that file is missing or says none.
  std::optional<std::string> version;
  // Why a command could change the pack's folder or one of its four files (one line); none when none can.
  std::optional<std::string> replaceable{};
};

// A Node.js executable to run the engine: the absolute file (links resolved) and why a command could
// change or replace it, when one could.
struct NodeChoice {
  std::filesystem::path file;
  std::optional<std::string> replaceable;
};

// "current.json" of an install root: which installed version is current and where its folder is.
struct RuntimePointer {
  std::string version;
  std::string path;
};

// The pointer of `root`; none when it is missing, unreadable, not JSON or lacks a text "version" or
// "path" (other members are ignored).
std::optional<RuntimePointer> read_runtime_pointer(const std::filesystem::path& root);

// The engine's state as the front end shows it.
struct QuillmarkStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> headless_bundle_dir;
  std::optional<std::string> node_path;
  // While the commands run in their namespace: why the engine found would run something they could
  // change (the override, the pack or Node.js). Written last as "review_not_shielded", only when present.
  std::optional<std::string> review_not_shielded;

  // "mode", "installed", "version", "headless_bundle_dir", "node_path", "dual_core_routing" in this
  // order; absent values are written as null.
  oxv::Json to_json_value() const;
};

// The fixed table of which engine serves which kind of office work.
oxv::Json dual_core_routing();

// The pack in `folder`, or none when one of its four files is not a regular file.
std::optional<HeadlessPack> headless_pack_at(const std::filesystem::path& folder);
// folder/bin/node, folder/node, then the same inside each subfolder in listing order: archives often
// unpack into one top folder.
std::optional<std::filesystem::path> node_executable_in(const std::filesystem::path& folder);

// <application home>/office/quillmark-headless and <application home>/office/node-runtime.
std::filesystem::path headless_pack_root();
std::filesystem::path node_runtime_root();

// The first pack of: OXVANTIS_QUILLMARK_HEADLESS_DIR, the tool packs among the program's resources, the
// pack root's pointer, the pack root itself.
std::optional<HeadlessPack> discover_headless_pack();
// The first Node.js of: OXVANTIS_QUILLMARK_NODE, the managed runtime (pointer, then root), the browser
// runtime's Node.js, and unless OXVANTIS_DISABLE_SYSTEM_NODE is set (to anything), the absolute PATH
// folders and the usual install places; each but the setting only where commands cannot replace it. No
// candidate is run.
std::optional<NodeChoice> choose_headless_node();
std::optional<std::filesystem::path> discover_headless_node();
// The Node.js executables the search passes over because a command could replace them, for the error
// that says why none was taken.
std::vector<std::filesystem::path> replaceable_nodes_passed_over();
// The fixed places of the last search step, in order: the usual system folders, then below `home` (when
// known) Volta, fnm and every nvm install, nvm's newest-named first (names compared as bytes).
std::vector<std::filesystem::path> fixed_node_candidates(const std::optional<std::filesystem::path>& home);

// The command-line override: OXVANTIS_QUILLMARK_CLI when it names a regular file.
std::optional<std::filesystem::path> cli_override();
// Why a command could change the file the override names; none when none can.
std::optional<std::string> cli_override_replaceable(const std::filesystem::path& cli);

// Whether the commands of this instance run in their own namespace: only then does a replaceable engine
// give them more than they have, and only then is it marked.
bool commands_shielded();

// Never fails.
QuillmarkStatus inspect_status();

// What the office engine uses of the browser runtime: the Node.js executable of the installed runtime
// (none when there is none), and an install of the runtime giving its Node.js executable. The browser
// runtime registers them; until it does, both are absent and count as "no runtime".
struct BrowserRuntimeNode {
  std::function<std::optional<std::filesystem::path>()> current_node{};
  std::function<oxv::Result<std::filesystem::path>()> install_node{};
};
void set_browser_runtime_node(BrowserRuntimeNode hooks);
BrowserRuntimeNode browser_runtime_node();

// The display form of a path in statuses and pointers (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);

}  // namespace agent::quillmark_bridge
