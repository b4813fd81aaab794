/*
 * Turns the manifests of a workspace into command lines and renders them as a prompt section. The
 * rendering starts from a discovery, which scans the root and then a bounded list of sub-project
 * folders, running one scanner per ecosystem in each; a scanner gives no entry when its manifest
 * is missing, unreadable or holds nothing it can use. Guideline files come afterwards in a fixed
 * order, because they share one small budget of highlights. Nothing is kept between calls, so each
 * call reads the disk again. Listings are sorted by name before a limit cuts them, so the same
 * tree gives the same result.
 */
#include "run_records/project_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "common/fs.h"
#include "common/text.h"

namespace run_records::project_commands {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxScripts = 8;
constexpr std::size_t kMaxMakeTargets = 6;
constexpr std::size_t kMaxMakeTargetBytes = 32;
// Shared by the root's "src-tauri", the sub-project folders of the three groups and the
// "src-tauri" folders inside those; the root itself is scanned besides and does not count.
constexpr std::size_t kMaxCandidates = 6;
// Compared with ">" before a candidate is scanned, so scanning stops once eight packages are
// found. One folder can add up to five, so a scan begun at seven can end at twelve.
constexpr std::size_t kScanStopAfterPackages = 7;
constexpr std::size_t kGuidelineEntriesPerFolder = 3;
constexpr std::size_t kMaxHighlights = 6;
constexpr std::size_t kMinRuleChars = 10;
constexpr std::size_t kMaxRuleChars = 140;

// A manifest or guideline file: a regular file itself (a link is never followed, so a workspace cannot
// point discovery at files outside it), small, and valid UTF-8.
std::optional<std::string> read_small_file(const fs::path& path) {
  auto fd = oxv::fs::open_regular_file(path, /*no_follow=*/true);
  if (!fd) return std::nullopt;
  // Reads through the descriptor opened above instead of the path, so what is read is the file
  // that was opened, even if the path is replaced meanwhile.
  auto bytes = oxv::fs::read_open_file(*fd, kMaxSmallFileBytes);
  ::close(*fd);
  if (!bytes || !oxv::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Examines the entry itself, so a lock file that is a dangling link still counts as present.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A link to a folder is not a real folder here, as the status is taken without following it.
bool is_real_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The entries of a folder, unsorted; an unlistable folder gives none, an unreadable entry is skipped.
std::vector<fs::directory_entry> list_dir(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

// Compares the names byte by byte, independent of locale, which makes the later cuts to the first
// few entries repeatable.
bool by_name(const fs::directory_entry& a, const fs::directory_entry& b) {
  return a.path().filename().native() < b.path().filename().native();
}

// Folders with a UTF-8 name that is not hidden, links not followed, in name order.
std::vector<fs::path> sub_project_dirs(const fs::path& dir) {
  auto entries = list_dir(dir);
  std::sort(entries.begin(), entries.end(), by_name);
  std::vector<fs::path> out;
  for (const auto& entry : entries) {
    std::error_code ec;
    // `is_directory` follows links, so a link to a folder passes it and has to be ruled out
    // separately.
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const std::string name = entry.path().filename().native();
    if (!oxv::text::is_valid_utf8(name) || name.starts_with('.')) continue;
    out.push_back(entry.path());
  }
  return out;
}

// With the workspace "/w", the path "/w/apps/web" becomes "apps/web" and "/w" itself becomes ".".
// The prefix is compared as text, so `path` has to be built by joining onto `workspace`, as
// `discover` does.
std::string relative_text(const fs::path& workspace, const fs::path& path) {
  const std::string& base = workspace.native();
  std::string rest = path.native();
  if (rest.starts_with(base)) rest.erase(0, base.size());
  while (rest.starts_with('/')) rest.erase(0, 1);
  if (rest.empty()) return ".";
  std::string out = oxv::text::to_valid_utf8(rest);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The lines are views into `text`, so the caller's string must outlive them. A final line feed
// adds no empty last line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The manifest's own declaration goes before the lock files, and the lock files are tried in a
// fixed order when several exist.
std::string node_package_manager(const fs::path& dir, const oxv::Json& manifest) {
  if (auto it = manifest.find("packageManager"); it != manifest.end() && it->is_string()) {
    const std::string& declared = it->get_ref<const std::string&>();
    for (const char* name : {"pnpm", "yarn", "bun"}) {
      // A prefix test, because the declaration usually carries a version: "pnpm@9" gives "pnpm". A
      // value that begins with none of the three falls through to the lock files.
      if (declared.starts_with(name)) return name;
    }
  }
  if (present(dir / "pnpm-lock.yaml")) return "pnpm";
  if (present(dir / "yarn.lock")) return "yarn";
  if (present(dir / "bun.lockb") || present(dir / "bun.lock")) return "bun";
  return "npm";
}

std::optional<DiscoveredPackageCommands> scan_node(const fs::path& dir, const std::string& rel) {
  auto text = read_small_file(dir / "package.json");
  if (!text) return std::nullopt;
  auto manifest = oxv::json::parse(*text);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  auto scripts = manifest->find("scripts");
  if (scripts == manifest->end() || !scripts->is_object()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [name, value] : scripts->items()) names.push_back(name);
  // Build, test and check scripts come first, then the rest, by name within both groups: "dev",
  // "lint", "build" become "build", "lint", "dev". The sort has to precede the cut to kMaxScripts,
  // or a long script list could push the useful ones out.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int ra = script_rank(a), rb = script_rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  const std::string manager = node_package_manager(dir, *manifest);
  DiscoveredPackageCommands out{rel, "node", manager, {}};
  for (std::size_t i = 0; i < names.size() && i < kMaxScripts; ++i) {
    // npm needs "run" for scripts other than "test": "npm test" but "npm run build". The other
    // managers get the bare name, as in "pnpm build".
    const bool run_form = manager == "npm" && names[i] != "test";
    out.commands.push_back((run_form ? "npm run " : manager + " ") + names[i]);
  }
  if (out.commands.empty()) return std::nullopt;
  return out;
}

// Removes the whole run of quotes at both ends, not just one pair; a text of nothing but quotes
// becomes empty.
std::string strip_both_ends(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return std::string(text);
}

// A line scan instead of a TOML parser: it finds the "[package]" header and takes the first "name"
// key below it, so `name = "core"` gives core.
std::optional<std::string> cargo_package_name(std::string_view manifest) {
  const auto lines = text_lines(manifest);
  auto header = std::find_if(lines.begin(), lines.end(),
                             [](std::string_view line) { return oxv::text::trim(line) == "[package]"; });
  if (header == lines.end()) return std::nullopt;
  for (auto it = std::next(header); it != lines.end(); ++it) {
    // The next table header ends the search, so the name of a later "[[bin]]" or dependency table
    // is not taken for the package's.
    if (oxv::text::trim(*it).starts_with('[')) return std::nullopt;
    const std::size_t eq = it->find('=');
    if (eq == std::string_view::npos || oxv::text::trim(it->substr(0, eq)) != "name") continue;
    return strip_both_ends(strip_both_ends(oxv::text::trim(it->substr(eq + 1)), '"'), '\'');
  }
  return std::nullopt;
}

// A package name wins over "[workspace]", so a root manifest that holds both tables gets the "-p"
// commands. A manifest with neither still gets the plain ones.
std::optional<DiscoveredPackageCommands> scan_cargo(const fs::path& dir, const std::string& rel) {
  auto text = read_small_file(dir / "Cargo.toml");
  if (!text) return std::nullopt;
  DiscoveredPackageCommands out{rel, "rust", "cargo", {}};
  if (auto name = cargo_package_name(*text)) {
    out.commands = {"cargo check -p " + *name, "cargo test -p " + *name};
  } else if (text->find("[workspace]") != std::string::npos) {
    out.commands = {"cargo check --workspace", "cargo test --workspace"};
  } else {
    out.commands = {"cargo check", "cargo test"};
  }
  return out;
}

// The tool names are searched in the whole text, so a "[tool.ruff]" table is enough. Python's own
// unittest runner stands in when neither is mentioned, so a readable manifest gives at least one
// command.
std::optional<DiscoveredPackageCommands> scan_python(const fs::path& dir, const std::string& rel) {
  auto text = read_small_file(dir / "pyproject.toml");
  if (!text) return std::nullopt;
  DiscoveredPackageCommands out{rel, "python", std::nullopt, {}};
  if (text->find("pytest") != std::string::npos) out.commands.push_back("pytest");
  if (text->find("ruff") != std::string::npos) out.commands.push_back("ruff check .");
  if (out.commands.empty()) out.commands.push_back("python3 -m unittest");
  return out;
}

std::optional<DiscoveredPackageCommands> scan_make(const fs::path& dir, const std::string& rel) {
  auto text = read_small_file(dir / "Makefile");
  if (!text) return std::nullopt;
  DiscoveredPackageCommands out{rel, "make", "make", {}};
  for (std::string_view line : text_lines(*text)) {
    if (out.commands.size() >= kMaxMakeTargets) break;
    // Recipe lines, comments and special targets such as ".PHONY" are not commands to offer.
    if (line.starts_with('\t') || line.starts_with('#') || line.starts_with('.')) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view target = oxv::text::trim(line.substr(0, colon));
    if (target.empty() || target.size() > kMaxMakeTargetBytes ||
        target.find_first_of(" $=") != std::string_view::npos) {
      continue;
    }
    out.commands.push_back("make " + std::string(target));
  }
  if (out.commands.empty()) return std::nullopt;
  return out;
}

// The file is listed as a guideline document even when it yields no highlight. The highlight limit
// counts over all files together, so those added earlier have the first claim on it.
void add_guideline(const fs::path& workspace, const fs::path& path, ProjectCommandDiscovery& out) {
  auto text = read_small_file(path);
  if (!text) return;
  const std::string rel = relative_text(workspace, path);
  out.contributor_docs.push_back(rel);
  for (std::string_view line : text_lines(*text)) {
    if (out.contributor_highlights.size() >= kMaxHighlights) break;
    const std::string_view trimmed = oxv::text::trim(line);
    if (!trimmed.starts_with("- ")) continue;
    const std::string_view rule = oxv::text::trim(trimmed.substr(2));
    // Counted in characters, not bytes, so that Chinese rules get the same room. "Run lint" has 8
    // and is dropped as too short to tell anything.
    const std::size_t chars = oxv::text::char_count(rule);
    if (chars < kMinRuleChars || chars > kMaxRuleChars) continue;
    out.contributor_highlights.push_back("[" + rel + "] " + std::string(rule));
  }
}

}  // namespace

oxv::Json DiscoveredPackageCommands::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["rel_dir"] = rel_dir;
  out["ecosystem"] = ecosystem;
  // The key is written even without a manager, with null as its value, as for Python.
  out["package_manager"] = package_manager ? oxv::Json(*package_manager) : oxv::Json(nullptr);
  out["commands"] = commands;
  return out;
}

oxv::Json ProjectCommandDiscovery::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["workspace"] = workspace;
  out["packages"] = oxv::Json::array();
  for (const auto& package : packages) out["packages"].push_back(package.to_json());
  out["contributor_docs"] = contributor_docs;
  out["contributor_highlights"] = contributor_highlights;
  return out;
}

// "check" and "lint" match anywhere in the name, so "typecheck" ranks 0; the other names need the
// exact word or the colon, so "tests" and "prebuild" rank 1.
int script_rank(std::string_view name) {
  const bool builds = name == "test" || name.starts_with("test:") || name == "build" || name.starts_with("build:") ||
                      name.find("check") != std::string_view::npos || name.find("lint") != std::string_view::npos ||
                      name.starts_with("rust:");
  return builds ? 0 : 1;
}

std::vector<DiscoveredPackageCommands> scan_dir(const fs::path& workspace, const fs::path& dir) {
  const std::string rel = relative_text(workspace, dir);
  std::vector<DiscoveredPackageCommands> out;
  for (auto scan : {scan_node, scan_cargo}) {
    if (auto found = scan(dir, rel)) out.push_back(std::move(*found));
  }
  // The content of go.mod is not used; that it can be read is enough. It sits between the two
  // loops to keep the documented order of ecosystems.
  if (read_small_file(dir / "go.mod")) out.push_back({rel, "go", "go", {"go build ./...", "go test ./..."}});
  for (auto scan : {scan_python, scan_make}) {
    if (auto found = scan(dir, rel)) out.push_back(std::move(*found));
  }
  return out;
}

ProjectCommandDiscovery discover(const fs::path& workspace) {
  ProjectCommandDiscovery out;
  out.workspace = oxv::text::to_valid_utf8(workspace.native());
  out.packages = scan_dir(workspace, workspace);

  std::vector<fs::path> candidates;
  if (is_real_dir(workspace / "src-tauri")) candidates.push_back(workspace / "src-tauri");
  for (const char* group : {"apps", "packages", "crates"}) {
    for (const auto& dir : sub_project_dirs(workspace / group)) {
      // Leaves the inner loop only, but the count never shrinks, so the later groups stop at their
      // first folder too.
      if (candidates.size() >= kMaxCandidates) break;
      candidates.push_back(dir);
      // A nested desktop part takes a place of its own, hence the second look at the limit: a
      // folder that fills the sixth place is kept without its "src-tauri".
      if (candidates.size() < kMaxCandidates && is_real_dir(dir / "src-tauri")) candidates.push_back(dir / "src-tauri");
    }
  }
  for (const auto& dir : candidates) {
    if (out.packages.size() > kScanStopAfterPackages) break;
    for (auto& found : scan_dir(workspace, dir)) out.packages.push_back(std::move(found));
  }

  // The root's files stand first, so their rules fill the highlights before those of sub-projects.
  std::vector<fs::path> guidelines = {workspace / "AGENTS.md", workspace / "CLAUDE.md"};
  for (const char* group : {"apps", "packages"}) {
    auto entries = list_dir(workspace / group);
    std::sort(entries.begin(), entries.end(), by_name);
    // Counts the plain listing, so files and hidden entries use up places as well as folders.
    for (std::size_t i = 0; i < entries.size() && i < kGuidelineEntriesPerFolder; ++i) {
      guidelines.push_back(entries[i].path() / "AGENTS.md");
      guidelines.push_back(entries[i].path() / "CLAUDE.md");
    }
  }
  for (const auto& path : guidelines) add_guideline(workspace, path, out);
  return out;
}

std::string render_prompt_section(const fs::path& workspace) {
  const ProjectCommandDiscovery found = discover(workspace);
  if (found.packages.empty() && found.contributor_docs.empty()) return {};
  std::string out = "# 仓库工程速览（Step-0 预发现，可直接选用无需重复探测根目录清单）\n";
  // The limit is in characters; counting bytes would charge the Chinese text about three times
  // over.
  std::size_t chars = oxv::text::char_count(out);
  // Appends when the section stays within its bound.
  auto fits = [&](const std::string& line) {
    const std::size_t line_chars = oxv::text::char_count(line);
    if (chars + line_chars > kMaxPromptSectionChars) return false;
    out += line;
    chars += line_chars;
    return true;
  };
  for (const auto& package : found.packages) {
    std::string line = "- `" + package.rel_dir + "` (" + package.ecosystem + ")：";
    for (std::size_t i = 0; i < package.commands.size(); ++i) line += (i ? " | " : "") + package.commands[i];
    // Stops at the first package that does not fit instead of trying shorter ones after it, so the
    // list is a prefix of the discovery. The lines below may still fit.
    if (!fits(line + "\n")) break;
  }
  if (!found.contributor_docs.empty()) {
    std::string line = "- 协作规范文件：";
    for (std::size_t i = 0; i < found.contributor_docs.size(); ++i) {
      line += (i ? "、`" : "`") + found.contributor_docs[i] + "`";
    }
    (void)fits(line + "\n");
  }
  for (const auto& highlight : found.contributor_highlights) {
    if (!fits("  - " + highlight + "\n")) break;
  }
  return std::string(oxv::text::trim_end(out));
}

}  // namespace run_records::project_commands
