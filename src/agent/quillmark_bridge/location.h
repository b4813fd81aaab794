// Finds the headless Quillmark office engine already on the machine, without downloading anything: the
// engine pack (an entry script, a spreadsheet sidecar and two WebAssembly modules) and a Node.js
// executable to run it, and reports the engine's status to the front end. The installer and the command
// runner start from these lookups. Nothing is cached: every call reads the settings and the disk again,
// so an install or a changed PATH is seen by the next call.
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
// runtime's Node.js, and unless OXVANTIS_DISABLE_SYSTEM_NODE is set (to anything), PATH and the usual
// install places. No candidate is run.
std::optional<std::filesystem::path> discover_headless_node();
// The fixed places of the last search step, in order: the usual system folders, then below `home` (when
// known) Volta, fnm and every nvm install, nvm's newest-named first (names compared as bytes).
std::vector<std::filesystem::path> fixed_node_candidates(const std::optional<std::filesystem::path>& home);

// The command-line override: OXVANTIS_QUILLMARK_CLI when it names a regular file.
std::optional<std::filesystem::path> cli_override();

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
