// The downloadable browser runtime: a Node.js executable, the web render worker and the browser
// automation driver's Chromium builds. Nothing of it ships with the application. An install fetches the
// signed manifest "latest.json" from the controlled bundle mirror, verifies it with the one key of signed
// manifests, streams the archive it names to disk while hashing it, checks the digest, unpacks it into a
// staging folder beside the version folder and switches "current.json" to the new version by one rename.
// Whether a runtime is installed is decided afresh on every call by "current.json" and the folder it
// names, else by what the machine offers: the render worker beside the program, Node.js and Chromium. One process-wide lock serialises install and uninstall; status reads never take it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "web_research/browser_render.h"

namespace browser_runtime {

inline constexpr std::string_view kModuleId = "com.oxvantis.tool.browser";
inline constexpr std::string_view kManifestUrlSetting = "OXVANTIS_BROWSER_RUNTIME_MANIFEST_URL";

// The sizes an install accepts. Only tests change them.
struct InstallLimits {
  uint64_t max_manifest_bytes = 1048576;      // 1 MiB
  uint64_t max_archive_bytes = 734003200;     // 700 MiB, announced or counted
  uint64_t max_extracted_bytes = 2147483648;  // 2 GiB declared by the archive's entries together
  std::size_t chunk_bytes = 131072;           // 128 KiB written and hashed at a time
};

// "current.json": the installed version and the display form of its folder's absolute path.
struct RuntimePointer {
  std::string version;
  std::string path;
};
const oxv::Record<RuntimePointer>& record_fields(oxv::Of<RuntimePointer>);

// The signed "latest.json". Unknown members are ignored and are not part of the signed payload.
struct BrowserRuntimeManifest {
  std::string version;
  std::string released_at;
  std::string archive_url;
  std::string sha256;
  std::string signature;
};
const oxv::Record<BrowserRuntimeManifest>& record_fields(oxv::Of<BrowserRuntimeManifest>);

// A folder that holds a runtime.
struct InstalledBrowserRuntime {
  std::filesystem::path root;
  std::string version;  // the pointer's version; empty for a folder located on its own
  std::filesystem::path node_path;
  std::filesystem::path worker_path;
  std::optional<std::filesystem::path> browsers_path;
  // The machine's own runtime (`local_runtime`): its Node.js is the system's.
  bool machine_own = false;
};

enum class BrowserInstallStage {
  fetching_manifest,
  verifying_manifest,
  downloading,
  verifying_archive,
  extracting,
  activating,
  ready,
  failed,
};
std::string_view stage_text(BrowserInstallStage stage);

// The office data root joined with "browser-runtime", computed on every call.
std::filesystem::path runtime_root();

// The manifest URL in effect: OXVANTIS_BROWSER_RUNTIME_MANIFEST_URL as given, else
// <bundle mirror base>"browser-runtime/latest.json".
std::string manifest_url();

// Whether `url` begins with the bundle mirror base, byte for byte; else
// "browser-runtime-untrusted-url: <url>".
oxv::Status require_trusted_url(std::string_view url);

// R/bin/node or R/node, R/web_render_worker.mjs or R/worker.mjs, and R/browsers or R/ms-playwright
// (optional), links followed; none unless Node.js and the worker are there.
std::optional<InstalledBrowserRuntime> locate_runtime(const std::filesystem::path& folder);

// The runtime this machine offers without a download: the page render worker beside the program
// (tool-packs/web-render/web_render_worker.mjs, or below resources/, as the build and an installation
// lay it out; its playwright-core in its own node_modules), "node" found on the search path, and as the
// browsers folder the folder of "chromium" found there (Debian's), in which the worker launches that
// file. None without the worker or Node.js; without Chromium, a runtime with no browsers folder.
std::optional<InstalledBrowserRuntime> local_runtime(const std::filesystem::path& program_dir);
// The same beside this very program.
std::optional<InstalledBrowserRuntime> local_runtime();

// The runtime "current.json" points at; when it points at none, the machine's own (`local_runtime`).
// Every failure reads as none. A downloaded runtime thus always wins over the machine's own, and
// installing does nothing while the machine offers one.
std::optional<InstalledBrowserRuntime> current_runtime();

// Records the stage of the install that is running.
void report_install_stage(BrowserInstallStage stage);
// The stage of the running install, none when no install runs.
std::optional<BrowserInstallStage> install_progress();

// The install steps proper: manifest, verification, download, digest, extraction, activation. Takes no
// lock; `install` is the entry point.
oxv::Result<InstalledBrowserRuntime> install_from_manifest(const InstallLimits& limits = {});

// The installed runtime, installed first when there is none, under the install lock.
oxv::Result<InstalledBrowserRuntime> install(const InstallLimits& limits = {});
// The same operation as install.
oxv::Result<InstalledBrowserRuntime> ensure_installed();

// Whether a worker can render at all: run as a render runs it (web_research::resolve_worker gives both
// the same program, script and environment) with "--probe", it loads playwright-core and starts and
// closes the browser. Empty `reason_code` when it can; otherwise a code ("playwright_core_missing",
// "chromium_missing", "chromium_launch_failed" or "browser_probe_failed") and the worker's own words
// on what is missing and how to install it.
struct RuntimeProbe {
  std::string reason_code;
  std::string reason;
  bool ready() const { return reason_code.empty(); }
};
// A browser that is not there (the one named, or the one a launcher script runs) is "chromium_missing"
// without starting anything. Otherwise probes once and keeps the verdict while the Node.js program, the
// worker script, the playwright-core it loaded (or the one beside it), the browser and what its launcher
// runs, and the settings that choose them stay the same files with the same sizes and times, and no
// render has failed to start its browser since; a change of any of them probes again.
RuntimeProbe probe_worker(const web_research::WorkerChoice& choice);

// The status object: "schema_version", "module_id", "state", "installed", "compatible", "health",
// "availability", "progress" (only while an install runs) and "chromium_available", in this order.
// "installed" tells the downloaded (or the machine's own) runtime; the rest tells the worker a render
// would run, OXVANTIS_PLAYWRIGHT_WORKER included. A runtime with browsers (and the env worker) answers
// "ready" only when its probe passes; otherwise "failed", with the probe's code as the health's
// "reason_code" and in "reason_codes", and its words as the availability's "reason".
oxv::Json status();

// Removes everything in the runtime root under the install lock; the root itself stays.
oxv::Status uninstall();

}  // namespace browser_runtime
