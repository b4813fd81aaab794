/*
 * Builds the NAME=VALUE list for a child process from an empty map, so a variable reaches the
 * child only when it is named here or by the caller. own_child_environment copies the fixed name
 * lists, works out PATH, HOME and TMPDIR, and adds the caller's settings last.
 * shield_child_environment edits a finished list and recognises the private HOME placed there, so
 * it must run afterwards. Private folders come from ce_private_folder, which callers must expect
 * to give none.
 */
#include "common/child_environment.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "common/command_sandbox.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"

namespace oxv::process {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLocaleNames[] = {
    "LANG",       "LANGUAGE",   "LC_ALL",     "LC_CTYPE",    "LC_COLLATE",       "LC_MESSAGES",      "LC_MONETARY",
    "LC_NUMERIC", "LC_TIME",    "LC_PAPER",   "LC_NAME",     "LC_ADDRESS",       "LC_TELEPHONE",     "LC_MEASUREMENT",
    "LC_IDENTIFICATION",        "LOCPATH",    "TZ",          "USER",             "LOGNAME"};

constexpr std::string_view kProxyNames[] = {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                                            "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"};

constexpr std::string_view kUserHomeNames[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                               "FONTCONFIG_FILE", "FONTCONFIG_PATH"};

constexpr std::string_view kDesktopNames[] = {"DISPLAY",           "WAYLAND_DISPLAY",  "XAUTHORITY",
                                              "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
                                              "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS"};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
constexpr std::string_view kSanitizerNames[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

constexpr std::string_view kFallbackPath = "/usr/local/bin:/usr/bin:/bin";

// A folder of this instance's private area, made 0700 when missing; none when the area cannot be had.
std::optional<stdfs::path> ce_private_folder(std::string_view name) {
  auto area = oxv::fs::instance_private_dir();
  if (!area) return std::nullopt;
  // The empty name asks for the area itself, as own_child_working_folder does.
  if (name.empty()) return *area;
  const stdfs::path folder = *area / name;
  // The folder stays between calls, so EEXIST is normal. It does not tell what is there, hence the
  // lstat below: a link or a file under that name gives none.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folder;
}

// The program's PATH as it finds programs by: the absolute folders, each once, and none a command could
// change while the commands run in their namespace (outside it they could change any).
std::string ce_search_path() {
  const auto search = oxv::settings::get("PATH");
  if (!search) return std::string(kFallbackPath);
  // Asked once before the loop. The call makes the commands' namespace when a plan is set and none
  // was tried yet, so it can start a process.
  const bool shielded = command_sandbox_state().shielded;
  std::vector<std::string> kept;
  std::string_view rest = *search;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    // Unshielded, "/usr/bin::bin:/usr/bin" keeps just "/usr/bin": the empty entry, the relative
    // "bin" and the repeat are dropped. The replaceable check comes last because it resolves the
    // folder on disk.
    if (!folder.empty() && folder.front() == '/' && std::find(kept.begin(), kept.end(), folder) == kept.end() &&
        (!shielded || !commands_can_replace(folder)))
      kept.push_back(folder);
    // Without a colon, substr above took the whole rest, so the last folder has been handled
    // before the loop ends.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (kept.empty()) return std::string(kFallbackPath);
  std::string out;
  for (const auto& folder : kept) out += (out.empty() ? "" : ":") + folder;
  return out;
}

}  // namespace

std::vector<std::string> own_child_environment(const OwnChildEnvironment& choice) {
  // The map holds one value per name, a later one replacing an earlier, and its order gives the
  // sorted result.
  std::map<std::string, std::string, std::less<>> env;
  const auto pass = [&](std::string_view name) {
    // Every copied name goes through here, so the session token is held back even when a caller
    // lists it in settings. An unset name adds no entry at all, not an empty one.
    if (name == oxv::settings::kSessionTokenName) return;
    if (auto value = oxv::settings::get(name)) env.insert_or_assign(std::string(name), std::move(*value));
  };
  for (auto name : kLocaleNames) pass(name);
  for (auto name : kProxyNames) pass(name);
  if (choice.desktop)
    for (auto name : kDesktopNames) pass(name);
  if (kSanitizerBuild)
    for (auto name : kSanitizerNames) pass(name);
  env["PATH"] = ce_search_path();
  if (choice.home == OwnChildEnvironment::Home::user) {
    for (auto name : kUserHomeNames) pass(name);
  } else {
    const auto home = ce_private_folder("home");
    // /dev/null is not a folder, so a child finds no configuration below it and can leave none
    // there.
    env["HOME"] = home ? home->string() : std::string("/dev/null");
  }
  if (const auto tmp = ce_private_folder("tmp")) env["TMPDIR"] = tmp->string();
  // Last on purpose of order: a name given here that has a value replaces what was set above.
  for (auto name : choice.settings) pass(name);
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> desktop_child_environment() {
  return own_child_environment({.home = OwnChildEnvironment::Home::user, .desktop = true, .settings = {}});
}

void set_environment_value(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  // The "=" belongs to the prefix, so setting HOME leaves an entry such as "HOMEPAGE=x" alone.
  const std::string prefix = std::string(name) + "=";
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
  environment.push_back(prefix + std::string(value));
}

// The kernel is asked only once a plan is configured; without one the answer is false.
bool children_shielded() { return command_sandbox_plan() && !private_tmp_refusal(); }

void shield_child_environment(std::vector<std::string>& environment, const std::filesystem::path& private_tmp) {
  set_environment_value(environment, "TMPDIR", private_tmp.string());
  const auto own_home = ce_private_folder("home");
  const bool own = own_home && std::any_of(environment.begin(), environment.end(), [&](const std::string& entry) {
    // 5 is the length of "HOME=". The rest must equal the private home exactly, so a user's HOME,
    // chosen for its fonts, is kept.
    return entry.starts_with("HOME=") && std::string_view(entry).substr(5) == own_home->native();
  });
  if (!own) return;
  const stdfs::path home = private_tmp / "home";
  // When the folder cannot be made, HOME keeps its earlier value.
  if (::mkdir(home.c_str(), 0700) == 0 || errno == EEXIST) set_environment_value(environment, "HOME", home.string());
}

std::filesystem::path own_child_working_folder() {
  if (auto area = ce_private_folder("")) return *area;
  return "/";
}

}  // namespace oxv::process
