// The browser render: a Node.js worker script drives a real browser (Playwright, private context) on one
// admitted URL, writes screenshots into an output folder and prints one JSON document describing the
// rendered page. This admits the URL, picks the worker and the runtime it runs on, runs it as a child
// process with a time limit and bounded output, and reads and checks its result. The worker writes by
// path, so it is only ever given a private folder of the program's; what it wrote is then copied in
// below the caller's open folder (a workspace, a research run folder) through that folder's descriptor,
// and the result names the published copies. The web_render tool and website research (as a fallback
// and enhancement of static fetches) call it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/beneath.h"
#include "common/result.h"
#include "common/url.h"
#include "web_research/admission.h"
#include "web_research/records.h"

namespace web_research {

// An installed browser runtime: its Node.js executable, the worker script and, optionally, the folder of
// the browsers Playwright should use.
struct ManagedRuntime {
  std::string version;
  std::filesystem::path node;
  std::filesystem::path worker;
  std::optional<std::filesystem::path> browsers;
};

// Where the managed runtime comes from: the installed one (none when there is none) and the installer.
// Until the application wires its runtime manager here, there is no installed runtime and installing
// fails, so a render without OXVANTIS_PLAYWRIGHT_WORKER answers "browser_runtime_unavailable".
struct RuntimeProvider {
  std::function<std::optional<ManagedRuntime>()> current_runtime;
  std::function<oxv::Result<ManagedRuntime>()> ensure_installed;
};
void set_runtime_provider(RuntimeProvider provider);
// Restores the unwired provider.
void reset_runtime_provider();

// Reads an installed runtime folder R: Node.js is the first file of R/bin/node and R/node, the worker the
// first of R/web_render_worker.mjs and R/worker.mjs, the browsers the first folder of R/browsers and
// R/ms-playwright; none when the executable or the worker is missing.
std::optional<ManagedRuntime> runtime_in_folder(const std::filesystem::path& folder, std::string version);

inline constexpr std::size_t kRenderStdoutLimit = 64u << 20;
inline constexpr std::size_t kRenderStderrLimit = 1u << 20;
// OXVANTIS_BROWSER_RENDER_TIMEOUT_SECS, 120 by default, 1 to 3600.
std::uint64_t render_timeout_secs();

// The worker that runs a render: the Node.js program, the worker script, the runtime label and the
// browsers folder handed to it. Renders and the browser runtime status both take it from here, so the
// status checks exactly what a render would start.
struct WorkerChoice {
  std::string program;
  std::filesystem::path worker;
  std::string label;  // "env", "managed", "managed-installed"
  std::optional<std::filesystem::path> browsers;
};
// OXVANTIS_PLAYWRIGHT_WORKER when it names a regular file (run by OXVANTIS_PLAYWRIGHT_NODE, else
// "node"), else the given managed runtime ("managed"); none when neither is there. Never installs.
std::optional<WorkerChoice> resolve_worker(const std::optional<ManagedRuntime>& managed);
// resolve_worker with the provider's installed runtime; when there is none, the provider installs one
// ("managed-installed"), and a failed install is "browser_runtime_unavailable".
oxv::Result<WorkerChoice> choose_worker();

// The environment a worker runs with: the program's own, with PLAYWRIGHT_BROWSERS_PATH set to the
// choice's browsers folder when it has one.
std::vector<std::string> worker_environment(const WorkerChoice& choice);

// The browser the worker will launch, found the way the worker finds it: OXVANTIS_CHROMIUM when set;
// else, with a browsers folder in the worker's environment, the "chromium" program in it or, without
// one, the folder itself (Playwright's own builds below it); else the system's Chromium at its usual
// places. Empty when there is none. The path may not exist: a browser named but gone is missing.
std::filesystem::path chosen_browser(const WorkerChoice& choice);

// What a launcher script runs: for a file that begins with "#!" (Debian's /usr/bin/chromium is one),
// the absolute path its first readable `exec` line names, with the script's plain NAME=value
// assignments expanded, followed through launchers that exec further launchers. None for a program
// that is not a script or a script whose target cannot be read off it.
std::optional<std::filesystem::path> launcher_target(const std::filesystem::path& launcher);

// How many renders so far ended with the worker unable to load its driver or start its browser. The
// browser runtime status probes again when this changes, so a verdict of "ready" does not outlive a
// browser that has stopped starting.
std::uint64_t browser_start_failures();

// The worker is told the addresses the admission checked for the page's host in this environment value
// of its own ("host:port=address,address"), so the browser connects to exactly those and never looks
// the name up again; the worker resolves every other host once, checks it and keeps to that answer.
inline constexpr std::string_view kRenderPinnedHostVariable = "OXVANTIS_RENDER_PINNED_HOST";

// Asked while the worker runs; true ends the worker's whole process group (Chromium and all it started
// included) at once and the render fails with kRenderCancelled. A page that stalls or a script that
// spins would otherwise hold the caller until the worker's own limits.
using RenderCancelled = std::function<bool()>;
inline constexpr std::string_view kRenderCancelled = "browser_render_cancelled";

// Where a render's files are published: the folder `relative` below the open folder `within`, made when
// missing before the worker starts and filled once it ended (whatever its outcome), its folders made and
// its regular files copied in by descriptor; links, FIFOs and sockets the worker left are not. A link or
// a swapped folder met on the way fails the render with the refusal naming the path in `workspace`.
struct RenderFolder {
  const oxv::fs::BeneathDir* within = nullptr;
  std::filesystem::path relative;
  std::filesystem::path workspace;
  // When given, the full path of each file published is appended, also when the render then fails.
  std::vector<std::filesystem::path>* published = nullptr;
  // The render's folder path, for results and messages (never to act on).
  std::filesystem::path path() const;
};

// A render with the bytes of its canvas captures, read from the program's own copy (so a capture a
// command replaced in the workspace meanwhile is never what is used): one entry per path of
// `result.canvas_screenshots`, none for a capture over 12 MiB.
struct RenderedPage {
  BrowserRenderResult result;
  std::vector<std::optional<std::string>> canvas_bytes;
};

// The URL is admitted, kept to the allowed origin when there is one, and so is the page the render ends
// on: a page that redirected or scripted its way off the origin or onto a private address is refused
// ("web-cross-origin-redirect-blocked: <origin>" or the admission's text). The result's
// canvas_screenshots and diagnostic_screenshot name the published copies; a path the worker gave outside
// its folder, or of an entry that was not published, is dropped.
oxv::Result<RenderedPage> render_page(std::string_view url, const RenderFolder& folder,
                                      const std::optional<oxv::url::Url>& allowed_origin,
                                      const Resolver& resolver = system_resolver(),
                                      const RenderCancelled& cancelled = {});
oxv::Result<BrowserRenderResult> web_render(std::string_view url, const RenderFolder& folder,
                                            const Resolver& resolver = system_resolver(),
                                            const RenderCancelled& cancelled = {});
// The origin text is admitted first and the render kept to it.
oxv::Result<BrowserRenderResult> web_render_from_origin(std::string_view url, const RenderFolder& folder,
                                                        std::string_view origin,
                                                        const Resolver& resolver = system_resolver(),
                                                        const RenderCancelled& cancelled = {});

// The text without a terminal's escape sequences (colours, cursor moves, titles): the worker's driver
// colours its messages, and whatever the worker says reaches the model and the user as plain text.
std::string without_terminal_escapes(std::string_view text);

}  // namespace web_research
