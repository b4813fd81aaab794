/*
 * Installs, finds, checks and removes the Node.js runtime and browser that render web pages. An
 * install fetches a signed manifest, streams and hashes the archive, unpacks it into a staging
 * folder, renames that to its version folder and last writes the pointer current.json. Lookups
 * follow the pointer and fall back to a worker shipped beside the program. Three locks guard
 * separate things: installs and removals, the progress stage, and the remembered probe result.
 * Status reads the stage without the install lock, so it can answer about progress while an
 * install runs.
 */
#include "module_market/browser_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/command_sandbox.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/http.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/url.h"
#include "common/zip.h"
#include "module_market/manifest_signature.h"
#include "platform/app_home.h"
#include "updates/bundle_mirror.h"
#include "updates/signed_bundle.h"
#include "web_research/browser_render.h"

namespace browser_runtime {

namespace stdfs = std::filesystem;
namespace bundle = updates::signed_bundle;

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{10000};
constexpr std::chrono::milliseconds kManifestTimeout{60000};
// The archive gets 15 minutes in total and the manifest one minute; the connect limit of 10
// seconds applies to both.
constexpr std::chrono::milliseconds kArchiveTimeout{900000};

// The install lock. A plain mutex: a holder that ends by an exception releases it on the way out, so a
// crashed install never blocks the next one.
std::mutex& brt_install_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Separate from the install lock, which is held for a whole download, so that a reader of the
// stage does not have to wait for the install.
std::mutex& brt_progress_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Reach this with brt_progress_mutex held. Empty means that no stage is being shown, and status
// then judges by what is on disk.
std::optional<BrowserInstallStage>& brt_progress_slot() {
  static std::optional<BrowserInstallStage> stage;
  return stage;
}

void brt_clear_progress() {
  std::lock_guard lock(brt_progress_mutex());
  brt_progress_slot().reset();
}

// Used for cleaning up, where a failed removal must not replace the error or result the caller is
// about to return.
void brt_remove_quietly(const stdfs::path& path) { (void)oxv::fs::remove_all(path); }

// The error code form does not throw on a file system error; a path that cannot be examined counts
// as no file.
bool brt_is_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

bool brt_is_folder(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

// Whether the commands of this instance run in their own namespace: the worker and its browser run
// outside it, so then they are taken only from files no command could change or replace.
bool brt_shielded() { return oxv::process::command_sandbox_state().shielded; }

// A program on the search path: where the commands run in their namespace, the first copy they could
// not replace; otherwise the first copy, as any program finds it.
std::optional<stdfs::path> brt_program_on_path(std::string_view name) {
  if (brt_shielded()) return oxv::process::unreplaceable_on_path(name);
  auto found = oxv::process::find_in_path(std::string(name));
  if (!found) return std::nullopt;
  // Links are resolved so that local_runtime, which takes the parent folder of the browser, gets
  // the real one. A path that cannot be resolved is used as it was found.
  auto canonical = oxv::fs::canonical(*found);
  return canonical ? *canonical : *found;
}

// Whether a command could change what a runtime runs: its Node.js, its worker or its browsers folder.
bool brt_runtime_replaceable(const InstalledBrowserRuntime& runtime) {
  if (oxv::process::commands_can_replace(runtime.node_path) || oxv::process::commands_can_replace(runtime.worker_path))
    return true;
  // Without a browsers folder there is nothing of that kind to replace.
  return runtime.browsers_path && oxv::process::commands_can_replace(*runtime.browsers_path);
}

// A missing file, an unreadable one and one that does not decode all give no pointer, so callers
// go on as if nothing had been downloaded.
std::optional<RuntimePointer> brt_read_pointer() {
  // A pointer a command could have written names nothing the program runs.
  if (brt_shielded() && oxv::process::commands_can_replace(runtime_root() / "current.json")) return std::nullopt;
  auto bytes = oxv::fs::read_file(runtime_root() / "current.json");
  if (!bytes) return std::nullopt;
  auto pointer = oxv::decode_text<RuntimePointer>(*bytes);
  if (!pointer) return std::nullopt;
  return std::move(*pointer);
}

oxv::http::Request brt_request(std::string_view url, std::chrono::milliseconds total) {
  oxv::http::Request request;
  request.url = std::string(url);
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = total;
  return request;
}

// Steps 2 and 3: the manifest body, at most max_bytes.
oxv::Result<std::string> brt_fetch_manifest(std::string_view url, uint64_t max_bytes) {
  auto fetched = bundle::fetch_capped(brt_request(url, kManifestTimeout), max_bytes);
  if (fetched.too_large) return oxv::fail("browser-runtime-response-too-large");
  if (!fetched.error) return std::move(fetched.body);
  // A status of 400 or more is reported with its code. Other failures are told apart by whether
  // the head of the reply had come: before it the fetch failed, after it the read did.
  if (fetched.status >= 400) return oxv::fail("browser-runtime-fetch: " + bundle::status_error(fetched.status, url));
  if (fetched.error->after_head) return oxv::fail("browser-runtime-read: " + fetched.error->message);
  return oxv::fail("browser-runtime-fetch: " + fetched.error->message);
}

// Steps 5 to 11.
oxv::Status brt_verify_manifest(const BrowserRuntimeManifest& manifest) {
  // Passes the manifest encoded anew from the decoded record, so keys the record ignores are not
  // part of what is verified. The callback applies the same address rule as the rest of the
  // install.
  return bundle::verify_manifest(
      {manifest.version, manifest.released_at, manifest.archive_url, manifest.sha256, manifest.signature},
      oxv::encode(manifest),
      {.prefix = "browser-runtime",
       .public_key_base64 = module_market::market_public_key(),
       .trusted_url = [](std::string_view url) { return require_trusted_url(url); }});
}

// Steps 14 to 18: the archive streamed into `part`, hashed on the way; its digest in lower-case hex.
// A failure after the file was created leaves it on disk.
oxv::Result<std::string> brt_download(std::string_view url, const stdfs::path& part, const InstallLimits& limits) {
  auto streamed = bundle::stream_to_file(
      brt_request(url, kArchiveTimeout), part,
      {.max_bytes = limits.max_archive_bytes, .chunk_bytes = limits.chunk_bytes, .check_content_length = true},
      "browser-runtime");
  // These messages are passed on as they are; the errors below get a prefix that says which half
  // of the transfer failed.
  if (streamed.fatal) return oxv::fail(*streamed.fatal);
  if (streamed.error) {
    if (streamed.status >= 400) {
      return oxv::fail("browser-runtime-archive-fetch: " + bundle::status_error(streamed.status, url));
    }
    if (streamed.error->after_head) return oxv::fail("browser-runtime-archive-read: " + streamed.error->message);
    return oxv::fail("browser-runtime-archive-fetch: " + streamed.error->message);
  }
  // A reply without a head handler call cannot happen; an empty archive still opened the file.
  if (!streamed.opened) return oxv::fail("browser-runtime-archive-read: no response");
  return std::move(streamed.digest);
}

// The shared writer prepares the temporary file and this callback puts it in place. A rename
// replaces the old pointer in one step, so a reader finds either the old or the new one.
oxv::Status brt_write_pointer(const stdfs::path& root, const std::string& version, const stdfs::path& folder) {
  return bundle::write_pointer(root, version, folder, [](const stdfs::path& temporary, const stdfs::path& target) -> oxv::Status {
    if (::rename(temporary.c_str(), target.c_str()) != 0) return oxv::fail(bundle::os_error(errno));
    return {};
  });
}

oxv::Json brt_state(std::string_view state) { return oxv::Json{{"state", state}}; }

// probe_worker holds its lock while the worker runs, so other callers may wait this long as well.
constexpr std::chrono::seconds kProbeTimeout{90};

// A file's identity as the probe's verdict depends on it: device, inode, size and change times, links
// followed; "-" when there is none.
std::string brt_identity(const stdfs::path& path) {
  struct stat st {};
  // A missing file still gives a text, so the key changes once the file appears.
  if (::stat(path.c_str(), &st) != 0) return path.string() + "=-";
  // The change time catches a file whose content was replaced while its size and modification time
  // were kept.
  return fmt::format("{}={}:{}:{}:{}.{}:{}.{}", path.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The Node.js program as a file: a bare name is looked up on the search path as the child start does.
stdfs::path brt_program_file(const std::string& program) {
  // A slash anywhere makes it a path, which is taken as it stands and not searched for.
  if (program.find('/') != std::string::npos) return program;
  if (auto found = oxv::process::find_in_path(program)) return *found;
  return program;
}

// The "-" for an unset variable keeps it apart from one that is set but empty.
std::string brt_env_value(const std::vector<std::string>& environment, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const auto& entry : environment) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return "-";
}

// Everything the verdict rests on but the playwright-core the probe itself reports: the program, the
// worker, the playwright-core beside it, the browser and, for a launcher script, the browser it runs,
// the settings that choose them, and how many renders failed to start their browser since.
std::string brt_probe_key(const web_research::WorkerChoice& choice, const stdfs::path& browser) {
  // The key is compared as a whole and not taken apart again, so its format may change freely; a
  // new input to the verdict must be added here.
  std::string key = brt_identity(brt_program_file(choice.program)) + "\n" + brt_identity(choice.worker) + "\n" +
                    brt_identity(choice.worker.parent_path() / "node_modules" / "playwright-core" / "package.json") +
                    "\n" + brt_identity(browser) + "\n";
  if (auto target = web_research::launcher_target(browser)) key += "runs " + brt_identity(*target) + "\n";
  const std::vector<std::string> environment = web_research::worker_environment(choice);
  // Read from the environment the probe will really get, not from that of this process.
  for (const char* name : {"NODE_PATH", "OXVANTIS_CHROMIUM", "PLAYWRIGHT_BROWSERS_PATH"}) {
    key += fmt::format("{}={}\n", name, brt_env_value(environment, name));
  }
  // A render that could not start its browser changes this line, so the next call probes again
  // even though no file has changed.
  key += fmt::format("start failures={}\n", web_research::browser_start_failures());
  return key;
}

// A browser that is not there at all is told without starting anything: the one named is gone, or
// the launcher named runs a browser that is gone.
std::optional<RuntimeProbe> brt_missing_browser(const stdfs::path& browser) {
  constexpr std::string_view kInstall = "install it (Debian: apt-get install chromium) or name it in OXVANTIS_CHROMIUM";
  // An empty path means that no browser was chosen at all, so there is no name to put into the
  // message.
  if (browser.empty()) return RuntimeProbe{"chromium_missing", fmt::format("Chromium is missing: {}", kInstall)};
  std::error_code ec;
  // A path that cannot be examined also counts as missing, since the error form of exists answers
  // false.
  if (!stdfs::exists(browser, ec)) {
    return RuntimeProbe{"chromium_missing", fmt::format("Chromium is missing: {} does not exist; {}", browser.string(), kInstall)};
  }
  if (auto target = web_research::launcher_target(browser); target && !stdfs::exists(*target, ec)) {
    return RuntimeProbe{"chromium_missing", fmt::format("Chromium is missing: {} runs {}, which does not exist; {}",
                                                        browser.string(), target->string(), kInstall)};
  }
  return std::nullopt;
}

// The last probe and what it depended on. `package` is empty after a failed probe, and the verdict
// keeps its default value after a passing one.
struct BrtProbeMemo {
  std::string key;
  std::string package;  // the playwright-core package.json the passing probe loaded
  std::string package_identity;
  RuntimeProbe verdict;
};

std::mutex& brt_probe_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Holds one result: probing another worker choice replaces it. Reach it with brt_probe_mutex held.
std::optional<BrtProbeMemo>& brt_probe_memo() {
  static std::optional<BrtProbeMemo> memo;
  return memo;
}

// The worker's words, without a terminal's colour codes, its first line only.
std::string brt_first_line(std::string_view text) {
  const std::string plain = web_research::without_terminal_escapes(text);
  // Trimmed before the cut so that leading blank lines do not give an empty answer, and again
  // after it to drop a carriage return: "\n Chromium is missing\r\n at x" gives "Chromium is
  // missing".
  const std::string_view trimmed = oxv::text::trim(plain);
  return std::string(oxv::text::trim(trimmed.substr(0, trimmed.find('\n'))));
}

// Runs the worker once with --probe and turns the outcome into a code and a reason. The key was
// taken before the run, so a file that changes during the probe makes the next key differ and
// leads to a new probe.
BrtProbeMemo brt_run_probe(const web_research::WorkerChoice& choice, std::string key) {
  BrtProbeMemo memo;
  memo.key = std::move(key);
  oxv::process::RunOptions options;
  options.timeout = kProbeTimeout;
  // Each stream is limited to 64 KiB; one line of errors and a small JSON answer are what is used.
  options.stdout_limit = 64 * 1024;
  options.stderr_limit = 64 * 1024;
  // The worker runs as a render runs it: the same program, script and environment.
  options.environment = web_research::worker_environment(choice);
  auto ran = oxv::process::run({choice.program, choice.worker.string(), "--probe"}, options);
  // A failure is returned with its key like a pass, so it too is remembered until something in the
  // key changes.
  auto failed = [&](std::string code, std::string reason) {
    memo.verdict = {std::move(code), std::move(reason)};
    return memo;
  };
  if (!ran) return failed("browser_probe_failed", ran.error());
  if (ran->timed_out) return failed("browser_probe_failed", fmt::format("the worker's probe did not end within {} s", kProbeTimeout.count()));
  if (!ran->status.success()) {
    std::string said = brt_first_line(oxv::text::to_valid_utf8(ran->err));
    if (said.empty()) said = "the worker's probe failed without a word";
    // These prefixes must match the wording of the worker. A message that starts otherwise still
    // reaches the user, but under the general code browser_probe_failed.
    if (said.starts_with("playwright-core is not installed")) return failed("playwright_core_missing", said);
    if (said.starts_with("Chromium is missing")) return failed("chromium_missing", said);
    if (said.starts_with("Chromium could not be started")) return failed("chromium_launch_failed", said);
    return failed("browser_probe_failed", said);
  }
  auto answer = oxv::json::parse(ran->out);
  // A successful exit is not enough, since another script may ignore --probe and end well. The
  // test for an object comes before the lookup by key, which needs one.
  if (!answer || !answer->is_object() || !(*answer)["playwright_package"].is_string()) {
    return failed("browser_probe_failed", "the worker's probe gave no result: the worker is not a page render worker");
  }
  memo.package = (*answer)["playwright_package"].get<std::string>();
  // Taken right after the run so that probe_worker can notice later when this package is replaced.
  memo.package_identity = brt_identity(memo.package);
  return memo;
}

// Hands on the parts a render needs; the root and the machine_own mark are left out.
std::optional<web_research::ManagedRuntime> brt_managed(const std::optional<InstalledBrowserRuntime>& runtime) {
  if (!runtime) return std::nullopt;
  return web_research::ManagedRuntime{runtime->version, runtime->node_path, runtime->worker_path, runtime->browsers_path};
}

}  // namespace

// Unknown keys are ignored, so a pointer that carries further keys can still be read.
const oxv::Record<RuntimePointer>& record_fields(oxv::Of<RuntimePointer>) {
  using P = RuntimePointer;
  static const oxv::Record<P> record("RuntimePointer", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("version", &P::version), oxv::required("path", &P::path));
  return record;
}

// The five fields are required, so a manifest without a signature already fails while decoding,
// before verification starts.
const oxv::Record<BrowserRuntimeManifest>& record_fields(oxv::Of<BrowserRuntimeManifest>) {
  using M = BrowserRuntimeManifest;
  static const oxv::Record<M> record("BrowserRuntimeManifest", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("version", &M::version),
                                     oxv::required("released_at", &M::released_at),
                                     oxv::required("archive_url", &M::archive_url),
                                     oxv::required("sha256", &M::sha256), oxv::required("signature", &M::signature));
  return record;
}

std::string_view stage_text(BrowserInstallStage stage) {
  // Without a default case a compiler can warn when a stage is added but not named here. The
  // return after the switch covers values outside the enum.
  switch (stage) {
    case BrowserInstallStage::fetching_manifest: return "fetching_manifest";
    case BrowserInstallStage::verifying_manifest: return "verifying_manifest";
    case BrowserInstallStage::downloading: return "downloading";
    case BrowserInstallStage::verifying_archive: return "verifying_archive";
    case BrowserInstallStage::extracting: return "extracting";
    case BrowserInstallStage::activating: return "activating";
    case BrowserInstallStage::ready: return "ready";
    case BrowserInstallStage::failed: return "failed";
  }
  return "failed";
}

stdfs::path runtime_root() { return platform::office_root() / "browser-runtime"; }

std::string manifest_url() {
  // The setting wins over the mirror's address, but the install still holds it to
  // require_trusted_url, so it can choose another manifest under the mirror base and not another
  // host.
  if (auto value = oxv::settings::get(kManifestUrlSetting)) return *value;
  return updates::bundle_mirror::bundle_mirror_base() + "browser-runtime/latest.json";
}

// Applied to the manifest address, to the addresses checked during verification and once more to
// the archive address right before the download.
oxv::Status require_trusted_url(std::string_view url) {
  if (oxv::url::stays_under(url, updates::bundle_mirror::bundle_mirror_base())) return {};
  return oxv::fail(fmt::format("browser-runtime-untrusted-url: {}", url));
}

// Recognises a runtime by its files. Node.js and the worker are required and the browsers folder
// is optional; where two names are listed the first one found wins, so bin/node goes before node.
// The version cannot be told from the folder, so callers fill it in.
std::optional<InstalledBrowserRuntime> locate_runtime(const stdfs::path& folder) {
  InstalledBrowserRuntime runtime;
  runtime.root = folder;
  for (const char* name : {"bin/node", "node"}) {
    if (brt_is_file(folder / name)) {
      runtime.node_path = folder / name;
      break;
    }
  }
  for (const char* name : {"web_render_worker.mjs", "worker.mjs"}) {
    if (brt_is_file(folder / name)) {
      runtime.worker_path = folder / name;
      break;
    }
  }
  if (runtime.node_path.empty() || runtime.worker_path.empty()) return std::nullopt;
  for (const char* name : {"browsers", "ms-playwright"}) {
    if (brt_is_folder(folder / name)) {
      runtime.browsers_path = folder / name;
      break;
    }
  }
  return runtime;
}

// Builds a runtime from the worker shipped beside the program and the Node.js and Chromium on the
// search path. Node.js is required, while a missing Chromium leaves the browsers folder unset.
// There is no version to report.
std::optional<InstalledBrowserRuntime> local_runtime(const stdfs::path& program_dir) {
  InstalledBrowserRuntime runtime;
  runtime.machine_own = true;
  for (const char* place : {"tool-packs/web-render", "resources/tool-packs/web-render"}) {
    if (brt_is_file(program_dir / place / "web_render_worker.mjs")) {
      runtime.root = program_dir / place;
      runtime.worker_path = runtime.root / "web_render_worker.mjs";
      break;
    }
  }
  if (runtime.worker_path.empty()) return std::nullopt;
  auto node = brt_program_on_path("node");
  if (!node) return std::nullopt;
  runtime.node_path = *node;
  if (auto chromium = brt_program_on_path("chromium")) runtime.browsers_path = chromium->parent_path();
  // Comes last because it looks at the finished set of paths, among them the worker, which was not
  // taken from the search path.
  if (brt_shielded() && brt_runtime_replaceable(runtime)) return std::nullopt;
  return runtime;
}

std::optional<InstalledBrowserRuntime> local_runtime() {
  std::error_code ec;
  // On Linux this link names the running program whatever the working directory or the name it was
  // started by.
  const stdfs::path program = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return local_runtime(program.parent_path());
}

std::optional<InstalledBrowserRuntime> current_runtime() {
  if (auto pointer = brt_read_pointer()) {
    // The folder is examined again on each call, because it may have been emptied or removed since
    // the pointer was written.
    auto runtime = locate_runtime(stdfs::path(pointer->path));
    if (runtime && (!brt_shielded() || !brt_runtime_replaceable(*runtime))) {
      runtime->version = pointer->version;
      return runtime;
    }
  }
  return local_runtime();
}

void report_install_stage(BrowserInstallStage stage) {
  std::lock_guard lock(brt_progress_mutex());
  brt_progress_slot() = stage;
}

std::optional<BrowserInstallStage> install_progress() {
  std::lock_guard lock(brt_progress_mutex());
  return brt_progress_slot();
}

// Does the whole install but takes no lock and does not clear the stage; `install` does both. Two
// runs at once would collide, since their part file and staging folder are named after the version
// alone. Each stage is reported before its work starts, so the last one shown is where a failure
// happened.
oxv::Result<InstalledBrowserRuntime> install_from_manifest(const InstallLimits& limits) {
  report_install_stage(BrowserInstallStage::fetching_manifest);
  const std::string url = manifest_url();
  OXV_TRY_VOID(require_trusted_url(url));
  OXV_TRY(const std::string body, brt_fetch_manifest(url, limits.max_manifest_bytes));
  auto decoded = oxv::decode_text<BrowserRuntimeManifest>(body);
  if (!decoded) return oxv::fail("browser-runtime-manifest-json: " + decoded.error());
  const BrowserRuntimeManifest manifest = std::move(*decoded);

  report_install_stage(BrowserInstallStage::verifying_manifest);
  OXV_TRY_VOID(brt_verify_manifest(manifest));

  const stdfs::path root = runtime_root();
  std::error_code ec;
  stdfs::create_directories(root, ec);
  if (ec) return oxv::fail(ec.message());
  // The version becomes part of file names from here on, which is why the manifest is verified
  // before a path is built from it.
  const std::string& version = manifest.version;
  // Version 1.2.0 gives 1.2.0.zip.part, 1.2.0.tmp-install and finally the folder 1.2.0. They share
  // one parent folder so that the later rename need not copy across file systems.
  const stdfs::path part = root / (version + ".zip.part");

  report_install_stage(BrowserInstallStage::downloading);
  OXV_TRY_VOID(require_trusted_url(manifest.archive_url));
  OXV_TRY(const std::string digest, brt_download(manifest.archive_url, part, limits));

  report_install_stage(BrowserInstallStage::verifying_archive);
  // Upper or lower case of the hex digits does not matter. The test stands before unpacking, so an
  // archive with another digest is deleted unopened.
  if (oxv::text::ascii_lower(digest) != oxv::text::ascii_lower(manifest.sha256)) {
    brt_remove_quietly(part);
    return oxv::fail("browser-runtime-checksum-mismatch");
  }

  const stdfs::path staging = root / (version + ".tmp-install");
  const stdfs::path final_folder = root / version;
  // Clears what a stopped install left behind. create_directory reports no error for a folder that
  // is already there, so old files would otherwise mix with the new ones. Asking for the link's
  // own status also finds a link whose target is gone.
  if (stdfs::exists(stdfs::symlink_status(staging, ec))) {
    if (auto removed = oxv::fs::remove_all(staging); !removed) return oxv::fail(removed.error());
  }
  stdfs::create_directory(staging, ec);
  if (ec) return oxv::fail(ec.message());

  report_install_stage(BrowserInstallStage::extracting);
  if (auto extracted = bundle::extract_zip(part, staging, limits.max_extracted_bytes, "browser-runtime"); !extracted) {
    brt_remove_quietly(staging);
    brt_remove_quietly(part);
    return oxv::fail(extracted.error());
  }

  std::optional<stdfs::path> source;
  // Accepts two layouts: the files at the top of the archive, or inside one single folder, as in
  // runtime/bin/node. With two folders the choice would be unclear and the archive is refused;
  // loose files beside the one folder do no harm.
  if (locate_runtime(staging)) {
    source = staging;
  } else {
    std::vector<stdfs::path> folders;
    stdfs::directory_iterator it(staging, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec)) folders.push_back(it->path());
    }
    // An error while listing also ends the loop, so it has to be told apart from a normal end
    // here.
    if (ec) return oxv::fail(ec.message());
    if (folders.size() == 1 && locate_runtime(folders.front())) source = folders.front();
  }
  if (!source) {
    brt_remove_quietly(staging);
    brt_remove_quietly(part);
    return oxv::fail("browser-runtime-layout-invalid");
  }

  // A rename cannot replace a folder that has content, so an earlier copy of this version goes
  // first. This waits until the new layout is accepted, so a bad archive leaves the earlier copy
  // in place.
  if (stdfs::exists(stdfs::symlink_status(final_folder, ec))) {
    if (auto removed = oxv::fs::remove_all(final_folder); !removed) return oxv::fail(removed.error());
  }

  report_install_stage(BrowserInstallStage::activating);
  if (::rename(source->c_str(), final_folder.c_str()) != 0) return oxv::fail(bundle::os_error(errno));
  // When the runtime was in an inner folder, the outer staging folder is still there; otherwise
  // staging itself has become the final folder.
  if (*source != staging) brt_remove_quietly(staging);
  // Written after the rename, so that the new pointer names a folder that is already complete.
  OXV_TRY_VOID(brt_write_pointer(root, version, final_folder));
  brt_remove_quietly(part);

  // Located anew because the paths found earlier pointed into the staging folder, which has been
  // renamed.
  auto runtime = locate_runtime(final_folder);
  if (!runtime) return oxv::fail("browser-runtime-install-incomplete");
  runtime->version = version;
  return *runtime;
}

oxv::Result<InstalledBrowserRuntime> install(const InstallLimits& limits) {
  std::lock_guard lock(brt_install_mutex());
  // Asked with the lock held, so a caller that waited for another install finds its result and
  // does not download again. A machine's own runtime counts too, so nothing is fetched when one is
  // there.
  if (auto runtime = current_runtime()) return *runtime;
  auto result = install_from_manifest(limits);
  // The closing stage is visible just for a moment, because the slot is cleared at once and status
  // then goes by what is on disk.
  report_install_stage(result ? BrowserInstallStage::ready : BrowserInstallStage::failed);
  brt_clear_progress();
  return result;
}

oxv::Result<InstalledBrowserRuntime> ensure_installed() { return install(); }

RuntimeProbe probe_worker(const web_research::WorkerChoice& choice) {
  const stdfs::path browser = web_research::chosen_browser(choice);
  // A missing browser is not remembered, so installing one shows at the next call. This also runs
  // before the lock and so does not wait for a probe in progress.
  if (auto missing = brt_missing_browser(browser)) return *missing;
  // Held during the probe itself, so callers that arrive together start one worker and share its
  // answer when their keys agree.
  std::lock_guard lock(brt_probe_mutex());
  std::string key = brt_probe_key(choice, browser);
  auto& memo = brt_probe_memo();
  // The package file is compared separately because its path is known only from the probe's own
  // answer. After a failed probe there is no package and the key alone decides.
  if (memo && memo->key == key && (memo->package.empty() || brt_identity(memo->package) == memo->package_identity)) {
    return memo->verdict;
  }
  memo = brt_run_probe(choice, std::move(key));
  return memo->verdict;
}

// Puts together the pointer, the progress stage and the probe. It reads the pointer itself instead
// of calling current_runtime, because it has to tell a pointer whose folder no longer holds a
// runtime ("invalid") from no pointer at all ("missing"). It can take as long as a probe when
// nothing is remembered.
oxv::Json status() {
  const std::optional<BrowserInstallStage> progress = install_progress();
  const std::optional<RuntimePointer> pointer = brt_read_pointer();
  std::optional<InstalledBrowserRuntime> installed_runtime;
  if (pointer) installed_runtime = locate_runtime(stdfs::path(pointer->path));
  // A machine's own runtime has no pointer, hence no version or root to show.
  bool local = false;
  if (!installed_runtime) {
    installed_runtime = local_runtime();
    local = installed_runtime.has_value();
  }
  // What a render would run: the env worker when one is named, else the runtime above.
  const std::optional<web_research::WorkerChoice> choice = web_research::resolve_worker(brt_managed(installed_runtime));
  const bool runtime = choice.has_value();
  // A downloaded runtime without a browsers folder has no browser of its own; the env worker finds
  // its browser the way a render does.
  const bool browsers = choice && (choice->label == "env" || choice->browsers.has_value());
  // A complete-looking runtime is ready only when it can start its browser.
  const RuntimeProbe probe = browsers ? probe_worker(*choice) : RuntimeProbe{};
  // `browsers` is asked first because without it no probe ran, and the default value says nothing
  // about a browser.
  const bool chromium = browsers && probe.ready();

  oxv::Json installed;
  // Tested before the pointer: when the pointed folder is unusable and the machine's own runtime
  // steps in, the answer is "installed" without version or root.
  if (local) {
    installed = brt_state("installed");
  } else if (!pointer) {
    installed = brt_state("missing");
  } else {
    installed = brt_state(installed_runtime ? "installed" : "invalid");
    installed["version"] = pointer->version;
    installed["root"] = pointer->path;
  }
  std::string_view state;
  // A running install decides the state, whatever is on disk. Otherwise a runtime that cannot
  // start its browser reads "failed", and "not_installed" is left for no runtime at all.
  if (progress) {
    if (*progress == BrowserInstallStage::ready) {
      state = "ready";
    } else if (*progress == BrowserInstallStage::failed) {
      state = "failed";
    } else {
      state = "installing";
    }
  } else if (runtime) {
    state = chromium ? "ready" : "failed";
  } else {
    state = "not_installed";
  }

  oxv::Json out = oxv::Json::object();
  out["schema_version"] = "1.0.0";
  out["module_id"] = kModuleId;
  out["state"] = state;
  out["installed"] = std::move(installed);
  // A pointer without a usable runtime gives "incompatible"; with neither of them nothing can be
  // said, hence "unknown".
  out["compatible"] = brt_state(runtime ? "compatible" : pointer ? "incompatible" : "unknown");
  // The probe ran and found a fault, so its own code and reason are passed on in place of the
  // general ones below.
  if (browsers && !probe.ready()) {
    oxv::Json health = brt_state("unavailable");
    health["reason_code"] = probe.reason_code;
    out["health"] = std::move(health);
    out["availability"] = oxv::Json{
        {"state", "unavailable"}, {"reason_codes", oxv::Json::array({probe.reason_code})}, {"reason", probe.reason}};
  } else {
    // Reached when the probe passed or none was made. A runtime without a browser is "degraded"
    // with the code chromium_missing; no runtime at all is "unavailable" with the same code.
    out["health"] = brt_state(!runtime ? "unavailable" : chromium ? "healthy" : "degraded");
    out["availability"] = oxv::Json{{"state", chromium ? "ready" : "unavailable"},
                                    {"reason_codes", chromium ? oxv::Json::array() : oxv::Json::array({"chromium_missing"})}};
  }
  if (progress) out["progress"] = stage_text(*progress);
  out["chromium_available"] = chromium;
  return out;
}

// Empties the runtime folder but keeps the folder itself, and succeeds when there is none. It
// waits for a running install through the shared lock. A machine's own runtime that lies outside
// this folder is not touched, so status may still show one afterwards.
oxv::Status uninstall() {
  std::lock_guard lock(brt_install_mutex());
  const stdfs::path root = runtime_root();
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(root, ec))) return {};
  std::vector<stdfs::path> entries;
  stdfs::directory_iterator it(root, ec);
  // The entries are listed before the first is removed, because it is not specified what an
  // iterator sees when its folder changes under it.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return oxv::fail(ec.message());
  for (const auto& entry : entries) {
    // remove_all removes a file, a link or a whole folder without following links.
    if (auto removed = oxv::fs::remove_all(entry); !removed) return oxv::fail(removed.error());
  }
  return {};
}

}  // namespace browser_runtime
