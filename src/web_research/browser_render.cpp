#include "web_research/browser_render.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "common/child_environment.h"
#include "common/command_sandbox.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/text.h"

namespace web_research {
namespace {

constexpr std::size_t kBrCaptureLimit = 12u * 1024 * 1024;

RuntimeProvider br_unwired_provider() {
  return {[] { return std::optional<ManagedRuntime>(); },
          []() -> oxv::Result<ManagedRuntime> { return oxv::fail("no browser runtime manager"); }};
}

std::mutex& br_provider_mutex() {
  static std::mutex mutex;
  return mutex;
}

RuntimeProvider& br_provider_slot() {
  static RuntimeProvider provider = br_unwired_provider();
  return provider;
}

RuntimeProvider br_current_provider() {
  std::lock_guard lock(br_provider_mutex());
  return br_provider_slot();
}

bool br_is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

bool br_is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

std::string br_origin_text(const oxv::url::Url& url) {
  std::string text = url.scheme() + "://" + (url.has_host() ? url.host().text : std::string());
  if (url.port()) text += ":" + std::to_string(*url.port());
  return text;
}

// "host:port=address,address" for a domain host; empty for an address literal, which needs no pin.
std::string br_pinned_host(const AdmittedUrl& admission) {
  if (admission.addresses.empty() || admission.url.host().kind != oxv::url::HostKind::domain) return {};
  std::string text = admission.url.host().text + ":" + std::to_string(admission.url.port_or_default().value_or(0)) + "=";
  for (std::size_t i = 0; i < admission.addresses.size(); ++i) {
    if (i > 0) text += ",";
    text += admission.addresses[i].text();
  }
  return text;
}

std::atomic<std::uint64_t>& br_start_failures() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// The worker says what kept it from rendering at all in the first line of its standard error.
bool br_could_not_start(std::string_view said) {
  const std::string_view first = oxv::text::trim(said.substr(0, said.find('\n')));
  return first.starts_with("playwright-core is not installed") || first.starts_with("Chromium is missing") ||
         first.starts_with("Chromium could not be started");
}

// $NAME and ${NAME} replaced by the script's values; none when a reference is unknown or the word
// holds shell that this does not read (command substitution).
std::optional<std::string> br_expand(std::string_view word, const std::map<std::string, std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '`') return std::nullopt;
    if (c != '$') {
      out += c;
      continue;
    }
    std::size_t start = i + 1;
    const bool braced = start < word.size() && word[start] == '{';
    if (braced) ++start;
    std::size_t end = start;
    while (end < word.size() && (std::isalnum(static_cast<unsigned char>(word[end])) || word[end] == '_')) ++end;
    if (end == start) return std::nullopt;
    if (braced) {
      if (end >= word.size() || word[end] != '}') return std::nullopt;
    }
    const auto found = values.find(std::string(word.substr(start, end - start)));
    if (found == values.end()) return std::nullopt;
    out += found->second;
    i = braced ? end : end - 1;
  }
  return out;
}

// One shell word without its surrounding quotes.
std::string_view br_unquote(std::string_view word) {
  if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') && word.back() == word.front()) {
    return word.substr(1, word.size() - 2);
  }
  return word;
}

// The program the first readable `exec` line of a "#!" script runs; none for anything else.
std::optional<std::filesystem::path> br_script_exec_target(const std::filesystem::path& script) {
  constexpr std::size_t kScriptLimit = 256 * 1024;
  // Only a regular file is opened: a named pipe would hold the caller until someone writes to it.
  if (!br_is_file(script)) return std::nullopt;
  std::ifstream in(script, std::ios::binary);
  char magic[2] = {};
  if (!in.read(magic, 2) || magic[0] != '#' || magic[1] != '!') return std::nullopt;
  // A browser program itself is hundreds of megabytes; only a script is read on, and only its head.
  std::string text(kScriptLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::map<std::string, std::string> values;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = oxv::text::trim(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    const std::string_view name = equals == std::string_view::npos ? std::string_view() : line.substr(0, equals);
    const bool assignment = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    }) && !std::isdigit(static_cast<unsigned char>(name.front()));
    if (assignment) {
      const std::string_view value = line.substr(equals + 1);
      if (value.find_first_of(" \t;") != std::string_view::npos) continue;
      if (auto expanded = br_expand(br_unquote(value), values)) values[std::string(name)] = *expanded;
      continue;
    }
    if (!line.starts_with("exec ") && !line.starts_with("exec\t")) continue;
    std::string_view rest = oxv::text::trim(line.substr(5));
    const std::string_view word = br_unquote(rest.substr(0, rest.find_first_of(" \t")));
    auto program = br_expand(word, values);
    if (program && !program->empty() && program->front() == '/') return std::filesystem::path(*program);
  }
  return std::nullopt;
}

}  // namespace

void set_runtime_provider(RuntimeProvider provider) {
  std::lock_guard lock(br_provider_mutex());
  br_provider_slot() = std::move(provider);
}

void reset_runtime_provider() { set_runtime_provider(br_unwired_provider()); }

std::optional<ManagedRuntime> runtime_in_folder(const std::filesystem::path& folder, std::string version) {
  ManagedRuntime runtime;
  runtime.version = std::move(version);
  for (const char* name : {"bin/node", "node"}) {
    if (br_is_file(folder / name)) {
      runtime.node = folder / name;
      break;
    }
  }
  for (const char* name : {"web_render_worker.mjs", "worker.mjs"}) {
    if (br_is_file(folder / name)) {
      runtime.worker = folder / name;
      break;
    }
  }
  if (runtime.node.empty() || runtime.worker.empty()) return std::nullopt;
  for (const char* name : {"browsers", "ms-playwright"}) {
    if (br_is_folder(folder / name)) {
      runtime.browsers = folder / name;
      break;
    }
  }
  return runtime;
}

std::uint64_t render_timeout_secs() {
  return oxv::settings::get_u64("OXVANTIS_BROWSER_RENDER_TIMEOUT_SECS", 120, 1, 3600);
}

std::optional<WorkerChoice> resolve_worker(const std::optional<ManagedRuntime>& managed) {
  if (auto worker = oxv::settings::get("OXVANTIS_PLAYWRIGHT_WORKER"); worker && br_is_file(*worker)) {
    // The user's worker runs on the Node.js they name, else on the first "node" of the search path that
    // no command could replace while the commands run in their namespace: the worker runs outside it.
    std::string program = "node";
    if (auto node = oxv::settings::get("OXVANTIS_PLAYWRIGHT_NODE")) {
      program = *node;
    } else if (oxv::process::command_sandbox_state().shielded) {
      if (auto found = oxv::process::unreplaceable_on_path("node")) program = found->string();
    }
    return WorkerChoice{program, *worker, "env", std::nullopt};
  }
  if (!managed) return std::nullopt;
  return WorkerChoice{managed->node.string(), managed->worker, "managed", managed->browsers};
}

oxv::Result<WorkerChoice> choose_worker() {
  const RuntimeProvider provider = br_current_provider();
  // The env worker wins without asking the runtime manager anything.
  if (auto env = resolve_worker(std::nullopt)) return *env;
  if (auto current = resolve_worker(provider.current_runtime ? provider.current_runtime() : std::nullopt)) {
    return *current;
  }
  auto installed = provider.ensure_installed ? provider.ensure_installed() : oxv::fail("no installer");
  // The installer's own message is not passed on.
  if (!installed) return oxv::fail("browser_runtime_unavailable");
  WorkerChoice choice = *resolve_worker(*installed);
  choice.label = "managed-installed";
  return choice;
}

std::vector<std::string> worker_environment(const WorkerChoice& choice) {
  // The program's own list for its children and the settings the worker reads; no NODE_* option (an
  // inspector, a preloaded script), no PLAYWRIGHT_*, browser flag or loader variable of the user's.
  std::vector<std::string> environment = oxv::process::own_child_environment(
      {.settings = {"OXVANTIS_WEB_ALLOW_PRIVATE", "OXVANTIS_WEB_ALLOW_HOSTS", "OXVANTIS_CHROMIUM",
                    "OXVANTIS_RENDER_WORKER_BUDGET_MS"}});
  // The browsers the program chose: the runtime's folder, or for a worker of the user's the folder the
  // program itself looks for its browser in (chosen_browser).
  std::optional<std::string> browsers;
  if (choice.browsers) browsers = choice.browsers->string();
  else if (auto named = oxv::settings::get("PLAYWRIGHT_BROWSERS_PATH"); named && !named->empty()) browsers = *named;
  if (browsers) oxv::process::set_environment_value(environment, "PLAYWRIGHT_BROWSERS_PATH", *browsers);
  return environment;
}

std::filesystem::path chosen_browser(const WorkerChoice& choice) {
  if (auto named = oxv::settings::get("OXVANTIS_CHROMIUM"); named && !named->empty()) return *named;
  std::optional<std::filesystem::path> browsers = choice.browsers;
  if (!browsers) {
    if (auto inherited = oxv::settings::get("PLAYWRIGHT_BROWSERS_PATH"); inherited && !inherited->empty()) {
      browsers = *inherited;
    }
  }
  if (browsers) return br_is_file(*browsers / "chromium") ? *browsers / "chromium" : *browsers;
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    std::error_code error;
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return {};
}

std::optional<std::filesystem::path> launcher_target(const std::filesystem::path& launcher) {
  std::filesystem::path current = launcher;
  std::optional<std::filesystem::path> target;
  // A launcher that execs another launcher is followed a few steps, never round in a circle.
  for (int depth = 0; depth < 4; ++depth) {
    auto next = br_script_exec_target(current);
    if (!next || *next == current) break;
    target = *next;
    current = *next;
  }
  return target;
}

std::uint64_t browser_start_failures() { return br_start_failures().load(); }

std::filesystem::path RenderFolder::path() const { return within->path() / relative; }

namespace {

std::string br_display(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// The text of a render folder that could not be made or filled: the refusal naming the path for a link
// or a swapped folder met, else the system's text (with what failed for a file).
std::string br_folder_failure(const RenderFolder& folder, const oxv::fs::BeneathError& error, std::string_view what) {
  const std::filesystem::path at = error.relative.empty() ? folder.path() : folder.within->path() / error.relative;
  if (error.link_met()) return "web-render-dir: " + oxv::fs::beneath_refusal_text(folder.workspace, at, error, what);
  if (what.empty()) return "web-render-dir: " + error.cause();
  return "web-render-dir: " + oxv::fs::beneath_refusal_text(folder.workspace, at, error, what);
}

// Copies the worker's folder (private, `from` opened as a top) into the render's folder below
// `folder.within`, each file through the destination's descriptor, a folder's files before its
// subfolders'; records every file published, so what a failure halfway leaves is known too. The
// published files by their relative path in the worker's folder.
oxv::Result<std::set<std::filesystem::path>> br_publish(const oxv::fs::BeneathDir& from, const RenderFolder& folder) {
  std::set<std::filesystem::path> published;
  std::vector<std::filesystem::path> pending{std::filesystem::path()};
  while (!pending.empty()) {
    const std::filesystem::path at = std::move(pending.back());
    pending.pop_back();
    auto entries = from.list(at);
    if (!entries) return oxv::fail("web-render-dir: " + entries.error().cause());
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    if (auto made = folder.within->make_dirs(at.empty() ? folder.relative : folder.relative / at); !made) {
      return oxv::fail(br_folder_failure(folder, made.error(), "建目录失败"));
    }
    std::vector<std::filesystem::path> below;
    for (const auto& entry : *entries) {
      const std::filesystem::path relative = at / entry.name;
      if (S_ISDIR(entry.st.st_mode)) {
        below.push_back(relative);
        continue;
      }
      if (!S_ISREG(entry.st.st_mode)) continue;
      auto fd = from.open_file(relative, O_RDONLY);
      if (!fd) continue;
      auto copied = folder.within->copy_in(*fd, folder.relative / relative, {.sync = false});
      ::close(*fd);
      if (!copied) return oxv::fail(br_folder_failure(folder, copied.error(), "写入失败"));
      published.insert(relative);
      if (folder.published) folder.published->push_back(folder.path() / relative);
    }
    // Taken from the back: reversed, so subfolders are copied in name order.
    pending.insert(pending.end(), below.rbegin(), below.rend());
  }
  return published;
}

// Where a path the worker reported lies in its folder, when it names a file that was published.
std::optional<std::filesystem::path> br_published_entry(std::string_view reported, const std::filesystem::path& scratch,
                                                        const std::set<std::filesystem::path>& published) {
  const std::filesystem::path path(reported);
  if (!path.is_absolute()) return std::nullopt;
  auto relative = oxv::fs::relative_below(path.lexically_normal(), scratch.lexically_normal());
  if (!relative || relative->empty() || !published.contains(*relative)) return std::nullopt;
  return relative;
}

// ---- Confinement ---------------------------------------------------------------------------------------
//
// The worker and its browser take in whatever a page sends. They run in a network namespace of their
// own, which holds only its loopback: what they listen on there (the browser's proxy port, its debugging
// pipe's helpers) no other process of the machine reaches, the commands of a run included. Their egress
// is the relay, the worker script started again in the machine's network with --egress-relay, serving
// the proxy on a Unix socket in a folder of this instance's private area. Both run in a mount namespace
// with a /tmp of their own (the browser's profile lands there), where the program's folders are
// read-only and every instance's private area is hidden but for what each needs.

inline constexpr std::string_view kEgressSocketVariable = "OXVANTIS_RENDER_EGRESS_SOCKET";
inline constexpr std::string_view kEgressCredentialVariable = "OXVANTIS_RENDER_EGRESS_CREDENTIAL";
constexpr std::size_t kBrRelayErrorLimit = 64 * 1024;

// Why no child can have a network namespace of its own here (with its loopback up); none when it can.
// Tried once for each user this process runs as, by starting a program of the system that does nothing.
std::optional<std::string> br_private_network_refusal() {
  static std::mutex lock;
  static std::unordered_map<uid_t, std::optional<std::string>> known;
  const uid_t uid = ::geteuid();
  std::lock_guard guard(lock);
  if (auto it = known.find(uid); it != known.end()) return it->second;
  std::optional<std::string> refusal;
  std::string program;
  for (const char* candidate : {"/usr/bin/true", "/bin/true"})
    if (br_is_file(candidate)) {
      program = candidate;
      break;
    }
  if (program.empty()) {
    refusal = "no /usr/bin/true to try it with";
  } else {
    oxv::process::RunOptions options;
    options.private_network = true;
    options.timeout = std::chrono::seconds(30);
    auto ran = oxv::process::run({program}, options);
    if (!ran) refusal = ran.error();
    else if (!ran->success()) refusal = program + " ended without success";
  }
  known.emplace(uid, refusal);
  return refusal;
}

// What of the confinement the kernel grants the worker here, and the note naming the rest.
struct BrConfinement {
  bool network = false;
  bool mounts = false;
  std::optional<std::string> not_shielded;
};

BrConfinement br_confinement() {
  BrConfinement out;
  const auto network = br_private_network_refusal();
  const auto mounts = oxv::process::private_tmp_refusal();
  out.network = !network;
  out.mounts = !mounts;
  std::vector<std::string> said;
  if (network) {
    said.push_back("网页渲染的 render worker 及其浏览器无法在独立的网络命名空间中运行（" + *network +
                   "），其出口代理监听在命令共享的 127.0.0.1 上");
  }
  if (mounts) {
    said.push_back("网页渲染的 render worker 及其浏览器无法在独立的挂载命名空间中运行（" + *mounts +
                   "），程序目录与各实例的私有区域对它们不受保护，浏览器配置目录位于共享的临时目录中");
  }
  for (auto& text : said) out.not_shielded = out.not_shielded ? *out.not_shielded + "；" + text : text;
  return out;
}

// A credential of random letters and digits for one render's relay and browser.
std::string br_random_token() {
  unsigned char bytes[24];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// TMPDIR and HOME of a child with a /tmp of its own: that folder, where it lies (the child sees it there too).
void br_shield_environment(std::vector<std::string>& environment, const std::filesystem::path& tmp) {
  oxv::process::set_environment_value(environment, "TMPDIR", "/tmp");
  oxv::process::set_environment_value(environment, "HOME", "/tmp");
  (void)tmp;
}

// The value of NAME in an environment; empty when it is not there.
std::string br_environment_value(const std::vector<std::string>& environment, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const auto& entry : environment)
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  return {};
}

// What a confined worker reads where it is, whatever would hide it: the Node.js program's folder (as
// named, and where its links lead), the worker script's folder, the browsers folder it is given and the
// browser OXVANTIS_CHROMIUM names. Only what exists, each once.
std::vector<std::filesystem::path> br_worker_reads(const WorkerChoice& choice,
                                                   const std::vector<std::string>& environment) {
  std::vector<std::filesystem::path> candidates;
  if (auto program = oxv::process::find_in_path(choice.program)) {
    candidates.push_back(program->parent_path());
    std::error_code ec;
    if (auto real = std::filesystem::canonical(*program, ec); !ec) candidates.push_back(real.parent_path());
  }
  candidates.push_back(choice.worker.parent_path());
  if (auto browsers = br_environment_value(environment, "PLAYWRIGHT_BROWSERS_PATH"); !browsers.empty())
    candidates.emplace_back(browsers);
  if (auto browser = br_environment_value(environment, "OXVANTIS_CHROMIUM"); !browser.empty())
    candidates.emplace_back(browser);
  std::vector<std::filesystem::path> reads;
  for (auto& candidate : candidates) {
    std::error_code ec;
    if (!candidate.is_absolute() || !std::filesystem::exists(candidate, ec)) continue;
    if (std::find(reads.begin(), reads.end(), candidate) == reads.end()) reads.push_back(std::move(candidate));
  }
  return reads;
}

// The egress relay of one render, running while its worker does. Ended with the worker whatever the
// outcome; its standard error goes to a file of the render's own private folder.
class BrRelay {
 public:
  BrRelay(oxv::process::Child child, int error_fd) : child_(std::move(child)), error_fd_(error_fd) {}
  BrRelay(const BrRelay&) = delete;
  BrRelay& operator=(const BrRelay&) = delete;
  ~BrRelay() {
    (void)finish();
    if (error_fd_ >= 0) ::close(error_fd_);
  }

  // Ends the relay. What it said when it failed by itself (ended before it was ended, or wrote to its
  // standard error), for the render's error; empty when it served until the end.
  std::string finish() {
    if (finished_) return {};
    finished_ = true;
    auto early = child_.try_wait();
    const bool ended = early && *early;
    child_.kill();
    auto status = child_.wait();
    std::string said;
    if (error_fd_ >= 0) {
      said.resize(kBrRelayErrorLimit);
      const ssize_t got = ::pread(error_fd_, said.data(), said.size(), 0);
      said.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    said = oxv::text::trim(without_terminal_escapes(oxv::text::to_valid_utf8(said)));
    if (!said.empty() || !ended) return said;
    if (status && status->code) return "ended with status " + std::to_string(*status->code) + " before the worker";
    return "ended before the worker";
  }

 private:
  oxv::process::Child child_;
  int error_fd_ = -1;
  bool finished_ = false;
};

}  // namespace

oxv::Result<RenderedPage> render_page(std::string_view url, const RenderFolder& folder,
                                      const std::optional<oxv::url::Url>& allowed_origin, const Resolver& resolver,
                                      const RenderCancelled& cancelled) {
  OXV_TRY(const AdmittedUrl admission, admit_public_url(url, resolver));
  const oxv::url::Url& admitted = admission.url;
  if (allowed_origin && !web_research::same_origin(admitted, *allowed_origin)) {
    return oxv::fail("web-origin-not-authorized: " + br_origin_text(admitted));
  }
  if (auto made = folder.within->make_dirs(folder.relative); !made) {
    return oxv::fail(br_folder_failure(folder, made.error(), ""));
  }
  OXV_TRY(const WorkerChoice choice, choose_worker());
  // The worker writes wherever its arguments and the page lead it, by path: it gets a folder no command
  // can reach, and only what it left there as regular files is ever copied in.
  auto scratch = oxv::fs::PrivateScratch::make("web-render");
  if (!scratch) return oxv::fail("web-render-dir: " + scratch.error());
  auto worker_dir = oxv::fs::BeneathDir::open(scratch->path());
  if (!worker_dir) return oxv::fail("web-render-dir: " + worker_dir.error());

  std::vector<std::string> argv{choice.program, choice.worker.string(), "--url", admitted.href(), "--output-dir",
                                scratch->path().string()};
  if (allowed_origin) {
    argv.push_back("--allowed-origin");
    argv.push_back(br_origin_text(*allowed_origin));
  }
  oxv::process::RunOptions options;
  const std::uint64_t timeout_secs = render_timeout_secs();
  options.timeout = std::chrono::seconds(timeout_secs);
  options.stdout_limit = kRenderStdoutLimit;
  options.stderr_limit = kRenderStderrLimit;
  // The pinned host is this render's own: a value in the program's environment is never passed on.
  const std::string pinned_prefix = std::string(kRenderPinnedHostVariable) + "=";
  const std::string pinned = br_pinned_host(admission);
  std::vector<std::string> environment = worker_environment(choice);
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(pinned_prefix); });
  if (!pinned.empty()) environment.push_back(pinned_prefix + pinned);
  options.cancelled = cancelled;

  const BrConfinement confinement = br_confinement();
  const std::vector<std::filesystem::path> reads = br_worker_reads(choice, environment);
  std::optional<oxv::fs::PrivateScratch> worker_tmp, relay_tmp, egress;
  if (confinement.mounts) {
    auto made = oxv::fs::PrivateScratch::make("web-render-tmp");
    if (!made) return oxv::fail("web-render-dir: " + made.error());
    worker_tmp.emplace(std::move(*made));
    options.private_tmp = worker_tmp->path();
    options.private_tmp_keep = {scratch->path()};
    options.private_tmp_read = reads;
  }
  std::optional<BrRelay> relay;
  if (confinement.network) {
    auto made = oxv::fs::PrivateScratch::make("web-egress");
    if (!made) return oxv::fail("web-render-dir: " + made.error());
    egress.emplace(std::move(*made));
    const std::filesystem::path socket = egress->path() / "relay.sock";
    const std::string credential = br_random_token() + ":" + br_random_token();
    oxv::process::set_environment_value(environment, kEgressSocketVariable, socket.string());
    oxv::process::set_environment_value(environment, kEgressCredentialVariable, credential);
    oxv::process::SpawnOptions relay_options;
    relay_options.working_dir = egress->path();
    relay_options.environment = environment;
    relay_options.stdout_mode = oxv::process::Stdio::null;
    if (confinement.mounts) {
      auto tmp = oxv::fs::PrivateScratch::make("web-relay-tmp");
      if (!tmp) return oxv::fail("web-render-dir: " + tmp.error());
      relay_tmp.emplace(std::move(*tmp));
      relay_options.private_tmp = relay_tmp->path();
      relay_options.private_tmp_keep = {egress->path()};
      relay_options.private_tmp_read = reads;
      br_shield_environment(*relay_options.environment, relay_tmp->path());
    }
    const int error_fd = ::open((egress->path() / "relay.err").c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (error_fd < 0) return oxv::fail("web-render-dir: " + std::system_category().message(errno));
    relay_options.stderr_fd = error_fd;
    // Started and not waited for: the worker tries the relay's socket until it is there.
    auto started = oxv::process::spawn({choice.program, choice.worker.string(), "--egress-relay", socket.string()},
                                       relay_options);
    if (!started) {
      ::close(error_fd);
      ++br_start_failures();
      return oxv::fail("browser_runtime_launch_failed: " + started.error());
    }
    relay.emplace(std::move(*started), error_fd);
    options.private_network = true;
    options.working_dir = egress->path();
    if (confinement.mounts) options.private_tmp_keep.push_back(egress->path());
  }
  if (confinement.mounts) br_shield_environment(environment, worker_tmp->path());
  options.environment = std::move(environment);
  auto ran = oxv::process::run(argv, options);
  const std::string relay_said = relay ? relay->finish() : std::string();
  if (!ran) {
    ++br_start_failures();
    return oxv::fail("browser_runtime_launch_failed: " + ran.error());
  }
  // What the worker wrote stays with the caller whatever the outcome, as it would in a folder of its own;
  // a failed render keeps its own reason before one of publishing.
  auto published = br_publish(*worker_dir, folder);
  if (ran->cancelled) return oxv::fail(std::string(kRenderCancelled));
  // A hung worker is killed with its whole process group at the limit.
  if (ran->timed_out) {
    return oxv::fail("browser_render_failed: worker timed out after " + std::to_string(timeout_secs) + " s");
  }
  if (!ran->status.success()) {
    const std::string said(oxv::text::trim(without_terminal_escapes(oxv::text::to_valid_utf8(ran->err))));
    if (br_could_not_start(said)) ++br_start_failures();
    // A worker cut off from the network by a relay that failed says so; the relay says why.
    if (!relay_said.empty()) return oxv::fail("browser_render_failed: " + said + "; egress relay: " + relay_said);
    return oxv::fail("browser_render_failed: " + said);
  }
  if (!published) return oxv::fail(std::move(published).error());
  if (ran->out_truncated) {
    return oxv::fail("browser_render_parse_failed: output exceeds " + std::to_string(kRenderStdoutLimit) + " bytes");
  }
  auto result = read_browser_render_result(ran->out);
  if (!result) return oxv::fail("browser_render_parse_failed: " + result.error());
  if (result->status && (*result->status < 200 || *result->status > 299)) {
    return oxv::fail("browser_render_http_error: " + std::to_string(*result->status));
  }
  // The page may have been redirected or scripted its way elsewhere: where it ends is admitted and kept
  // to the allowed origin like the first request.
  OXV_TRY(const oxv::url::Url final_url, validate_public_url(result->url, resolver));
  if (allowed_origin && !web_research::same_origin(final_url, *allowed_origin)) {
    return oxv::fail("web-cross-origin-redirect-blocked: " + final_url.origin());
  }
  result->runtime = choice.label + ":" + result->runtime;
  result->review_not_shielded = confinement.not_shielded;

  // The worker named its files in its own folder; the result names where they were published.
  RenderedPage page;
  std::vector<std::string> captures;
  for (const std::string& reported : result->canvas_screenshots) {
    const auto entry = br_published_entry(reported, scratch->path(), *published);
    if (!entry) continue;
    captures.push_back(br_display(folder.path() / *entry));
    auto bytes = worker_dir->read_file(*entry, kBrCaptureLimit);
    page.canvas_bytes.push_back(bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt);
  }
  result->canvas_screenshots = std::move(captures);
  if (result->diagnostic_screenshot) {
    const auto entry = br_published_entry(*result->diagnostic_screenshot, scratch->path(), *published);
    result->diagnostic_screenshot = entry ? std::optional<std::string>(br_display(folder.path() / *entry)) : std::nullopt;
  }
  page.result = std::move(*result);
  return page;
}

oxv::Result<BrowserRenderResult> web_render(std::string_view url, const RenderFolder& folder, const Resolver& resolver,
                                            const RenderCancelled& cancelled) {
  OXV_TRY(RenderedPage page, render_page(url, folder, std::nullopt, resolver, cancelled));
  return std::move(page.result);
}

oxv::Result<BrowserRenderResult> web_render_from_origin(std::string_view url, const RenderFolder& folder,
                                                        std::string_view origin, const Resolver& resolver,
                                                        const RenderCancelled& cancelled) {
  OXV_TRY(oxv::url::Url allowed, validate_public_url(origin, resolver));
  OXV_TRY(RenderedPage page, render_page(url, folder, allowed, resolver, cancelled));
  return std::move(page.result);
}

std::string without_terminal_escapes(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\x1b') {
      plain += c;
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char kind = text[i + 1];
    std::size_t end = i + 2;
    if (kind == '[') {
      // CSI: parameter and intermediate bytes up to one final byte in @ to ~.
      while (end < text.size() && !(text[end] >= '@' && text[end] <= '~')) ++end;
    } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
      // OSC and the other strings: up to BEL or ESC backslash.
      while (end < text.size() && text[end] != '\a' && !(text[end] == '\x1b' && end + 1 < text.size() && text[end + 1] == '\\')) {
        ++end;
      }
      if (end < text.size() && text[end] == '\x1b') ++end;
    } else {
      // Other escapes: intermediate bytes, then one final byte.
      end = i + 1;
      while (end < text.size() && text[end] >= ' ' && text[end] <= '/') ++end;
    }
    i = end;
  }
  return plain;
}

}  // namespace web_research
