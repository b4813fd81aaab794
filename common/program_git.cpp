#include "common/program_git.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/child_environment.h"
#include "common/command_sandbox.h"
#include "common/fs.h"
#include "common/settings.h"

namespace oxv::git {

namespace {

namespace stdfs = std::filesystem;

using Setting = std::pair<std::string, std::string>;

// What every call runs with, whatever a repository's own configuration says. Hooks and fsmonitor would
// run a program of the configuration's choice; signing and signature checks run gpg.program; automatic
// maintenance starts more git below the call; submodules are neither entered by checkout and merge nor
// asked for their own status, as their configuration is not listed below.
const std::vector<Setting>& fixed_settings() {
  static const std::vector<Setting> settings = {
      {"core.hooksPath", "/dev/null"},     {"core.fsmonitor", "false"},
      {"core.attributesFile", "/dev/null"}, {"commit.gpgSign", "false"},
      {"tag.gpgSign", "false"},            {"merge.verifySignatures", "false"},
      {"maintenance.auto", "false"},       {"submodule.recurse", "false"},
      {"diff.ignoreSubmodules", "dirty"},
  };
  return settings;
}

// Variables of this process that are replaced, beside every GIT_* one.
bool pg_replaced_variable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return name.starts_with("GIT_") || name == "HOME" || name == "XDG_CONFIG_HOME" || name == "PATH" ||
         name == "PAGER";
}

std::string pg_name_of(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

std::vector<std::string> pg_environment(const stdfs::path& git, const std::vector<Setting>& extra) {
  std::vector<std::string> out;
  for (std::string& entry : oxv::process::own_child_environment())
    if (!pg_replaced_variable(entry)) out.push_back(std::move(entry));
  // A HOME and an XDG folder that hold nothing: neither ~/.gitconfig, nor ~/.config/git/attributes or
  // ignore, nor anything else under the user's home reaches the call.
  out.emplace_back("HOME=/dev/null");
  out.emplace_back("XDG_CONFIG_HOME=/dev/null");
  out.emplace_back("GIT_CONFIG_NOSYSTEM=1");
  out.emplace_back("GIT_CONFIG_SYSTEM=/dev/null");
  out.emplace_back("GIT_CONFIG_GLOBAL=/dev/null");
  out.emplace_back("GIT_ATTR_NOSYSTEM=1");
  out.emplace_back("GIT_TERMINAL_PROMPT=0");
  out.emplace_back("GIT_PAGER=cat");
  // No call of the program reaches a remote; a repository made to fetch missing objects lazily (a
  // promisor remote) would otherwise run its transport, ssh command or credential helper. An empty
  // allow-list overrides every protocol.* setting.
  out.emplace_back("GIT_ALLOW_PROTOCOL=");
  out.emplace_back("GIT_PROTOCOL_FROM_USER=0");
  // What git starts by name (its own programs come from its exec path): only folders of the system.
  std::string path = git.parent_path().string();
  for (const char* folder : {"/usr/bin", "/bin"})
    if (git.parent_path() != folder) path += std::string(":") + folder;
  out.push_back("PATH=" + path);
  // Command-line configuration, which git hands on to the git it starts itself; unlike -c, key and value
  // are taken as they are, whatever a driver's name holds.
  std::vector<Setting> all = fixed_settings();
  all.insert(all.end(), extra.begin(), extra.end());
  out.push_back(fmt::format("GIT_CONFIG_COUNT={}", all.size()));
  for (std::size_t i = 0; i < all.size(); ++i) {
    out.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, all[i].first));
    out.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, all[i].second));
  }
  return out;
}

// The leading options of `args` that choose the repository and the folder (-C, --git-dir, -c …), so the
// listing of the configuration reads what the call itself will read.
std::vector<std::string> pg_global_options(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool with_value = arg == "-C" || arg == "-c" || arg == "--git-dir" || arg == "--work-tree" ||
                            arg == "--namespace";
    if (with_value) {
      if (i + 1 >= args.size()) break;
      out.push_back(arg);
      out.push_back(args[++i]);
      continue;
    }
    if (arg.starts_with("--git-dir=") || arg.starts_with("--work-tree=") || arg == "--no-optional-locks" ||
        arg == "--bare" || arg == "--literal-pathspecs" || arg == "--no-replace-objects") {
      out.push_back(arg);
      continue;
    }
    break;
  }
  return out;
}

// The folder a relative origin or -C of the call is taken from.
stdfs::path pg_call_folder(const std::vector<std::string>& global, const process::RunOptions& options) {
  std::error_code ec;
  stdfs::path folder = options.working_dir ? *options.working_dir : stdfs::current_path(ec);
  for (std::size_t i = 0; i + 1 < global.size(); ++i)
    if (global[i] == "-C") folder = stdfs::path(global[i + 1]).is_absolute() ? stdfs::path(global[i + 1]) : folder / global[i + 1];
  return folder;
}

// Drivers defined anywhere in the listed configuration, and the files it includes (under a condition or
// not: the call may meet a condition the listing did not, such as the branch of a new worktree).
struct Listing {
  std::set<std::string> filters, merges, diffs;
  std::vector<stdfs::path> includes;
};

void pg_read_listing(const std::string& bytes, const stdfs::path& folder, Listing& listing) {
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0; start < bytes.size();) {
    const auto end = bytes.find('\0', start);
    tokens.emplace_back(std::string_view(bytes).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i + 1 < tokens.size(); i += 2) {
    const std::string_view origin = tokens[i];
    const std::string_view entry = tokens[i + 1];
    if (!origin.starts_with("file:")) continue;  // our own settings, on the command line
    const auto newline = entry.find('\n');
    const std::string_view key = entry.substr(0, newline);
    const std::string_view value = newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
    const auto first = key.find('.');
    const auto last = key.rfind('.');
    if (first == std::string_view::npos) continue;
    const std::string_view section = key.substr(0, first);
    const std::string_view name = last > first ? key.substr(first + 1, last - first - 1) : std::string_view();
    const std::string_view variable = key.substr(last + 1);
    if (last > first && section == "filter") listing.filters.emplace(name);
    if (last > first && section == "merge") listing.merges.emplace(name);
    if (last > first && section == "diff") listing.diffs.emplace(name);
    if ((section == "include" || section == "includeif") && variable == "path" && !value.empty()) {
      // git's rules: "~/" is the home (which holds nothing here), a relative path is taken from the
      // folder of the file that names it.
      if (value.starts_with("~")) continue;
      stdfs::path file(value);
      if (file.is_relative()) {
        stdfs::path from(origin.substr(5));
        if (from.is_relative()) from = folder / from;
        file = from.parent_path() / file;
      }
      listing.includes.push_back(std::move(file));
    }
  }
}

std::vector<Setting> pg_blanks(const Listing& listing) {
  std::vector<Setting> out;
  for (const std::string& name : listing.filters) {
    for (const char* command : {"clean", "smudge", "process"}) out.emplace_back("filter." + name + "." + command, "");
    out.emplace_back("filter." + name + ".required", "false");
  }
  for (const std::string& name : listing.merges) out.emplace_back("merge." + name + ".driver", "");
  for (const std::string& name : listing.diffs) {
    out.emplace_back("diff." + name + ".command", "");
    out.emplace_back("diff." + name + ".textconv", "");
  }
  return out;
}

constexpr std::size_t kMaxIncludedFiles = 64;

// Whether the call reads only a configuration the program wrote itself: its repository is named by
// GIT_DIR, in a folder no command can change (the shadow repositories in the application home), chosen
// by no leading option, and its configuration includes no other file. Such a configuration defines no
// driver, and none can appear in it, so there is nothing to list before the call.
bool pg_configuration_is_the_programs(const std::vector<std::string>& added, const std::vector<std::string>& global) {
  for (const std::string& option : global)
    if (option == "-C" || option == "-c" || option == "--git-dir" || option.starts_with("--git-dir=")) return false;
  for (const std::string& entry : added) {
    if (!entry.starts_with("GIT_DIR=")) continue;
    const stdfs::path repository = entry.substr(8);
    if (repository.is_relative() || process::commands_can_replace(repository)) return false;
    auto config = oxv::fs::read_file(repository / "config");
    if (!config) return false;
    std::string lower(*config);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("include") == std::string::npos;
  }
  return false;
}

}  // namespace

Result<stdfs::path> program() {
  if (auto git = process::unreplaceable_on_path("git")) return *git;
  const std::optional<stdfs::path> any = process::find_in_path("git");
  if (!any) return fail("PATH 中没有 git");
  if (!process::command_sandbox_state().shielded) return *any;
  return fail(fmt::format("PATH 中没有命令无法改写的 git（{} 可被命令替换），不运行它", any->string()));
}

Result<process::RunOutput> run(const std::vector<std::string>& args, process::RunOptions options) {
  OXV_TRY(const stdfs::path git, program());
  const std::vector<std::string> added = options.environment.value_or(std::vector<std::string>());
  auto with_added = [&](std::vector<std::string> env) {
    for (const std::string& entry : added) {
      const std::string name = pg_name_of(entry);
      std::erase_if(env, [&](const std::string& have) { return pg_name_of(have) == name; });
      env.push_back(entry);
    }
    return env;
  };

  // The drivers the call's configuration defines, listed with the call's own repository and folder.
  const std::vector<std::string> global = pg_global_options(args);
  const stdfs::path folder = pg_call_folder(global, options);
  process::RunOptions listing_options = options;
  listing_options.environment = with_added(pg_environment(git, {}));
  listing_options.stdin_data.reset();
  listing_options.stdout_limit = 4u << 20;
  Listing listing;
  if (!pg_configuration_is_the_programs(added, global)) {
    std::vector<std::string> argv{git.string()};
    argv.insert(argv.end(), global.begin(), global.end());
    argv.insert(argv.end(), {"config", "--list", "--show-origin", "--null"});
    OXV_TRY(process::RunOutput listed, process::run(argv, listing_options));
    // A configuration git cannot read fails the call itself the same way; what it would run is not known,
    // so the call is not made and the listing's failure is its answer.
    if (listed.success() && listed.out_truncated) {
      listed.status = process::ExitStatus{128, std::nullopt};
      listed.out.clear();
      listed.err = fmt::format("the configuration of this repository lists more than {} bytes", listing_options.stdout_limit);
    }
    if (!listed.success()) return listed;
    pg_read_listing(listed.out, folder, listing);
  }
  std::set<stdfs::path> seen;
  for (std::size_t next = 0; next < listing.includes.size() && seen.size() < kMaxIncludedFiles; ++next) {
    const stdfs::path file = oxv::fs::normalize_lexical(listing.includes[next]);
    if (!seen.insert(file).second) continue;
    std::error_code ec;
    if (!stdfs::is_regular_file(file, ec)) continue;  // git passes over a missing file too
    std::vector<std::string> argv{git.string()};
    argv.insert(argv.end(), global.begin(), global.end());
    argv.insert(argv.end(), {"config", "--file", file.string(), "--list", "--show-origin", "--null"});
    auto listed = process::run(argv, listing_options);
    if (listed && listed->success()) pg_read_listing(listed->out, folder, listing);
  }

  std::vector<std::string> argv{git.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  options.environment = with_added(pg_environment(git, pg_blanks(listing)));
  return process::run(argv, options);
}

}  // namespace oxv::git
