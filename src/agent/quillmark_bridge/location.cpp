/*
 * Looks up an engine pack and a Node.js file by walking ordered candidate places on disk and
 * taking the first that qualifies. Both lookups share one pattern: a place named in a setting wins
 * at once, then a strict pass skips whatever commands could replace, and a lenient pass runs only
 * when that found nothing and commands are not shielded. Results carry a reason text when they are
 * replaceable, and the status report picks one of these reasons to show. The only state kept
 * between calls is the pair of browser runtime hooks, guarded by a mutex.
 */
#include "agent/quillmark_bridge/location.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/command_sandbox.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/app_home.h"

namespace agent::quillmark_bridge {

namespace stdfs = std::filesystem;

namespace {

// Pointers and pack manifests are a few lines; a larger file is not one of ours.
constexpr uint64_t kLocationSmallFileBytes = 1 << 20;

// The error_code overload keeps a missing folder or a denied lookup from throwing; both simply
// count as "no file". Symbolic links are followed, so a link to a regular file passes and a
// dangling one does not.
bool location_is_file(const stdfs::path& path) {
  std::error_code ec;
  return !path.empty() && stdfs::is_regular_file(path, ec);
}

// A failed read and a failed parse give the same empty result, so callers cannot tell a missing
// file from a damaged one and treat both as absent.
std::optional<oxv::Json> location_read_json(const stdfs::path& path) {
  auto text = oxv::fs::read_file(path, kLocationSmallFileBytes);
  if (!text) return std::nullopt;
  auto value = oxv::json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Resolves the running program through /proc, so the result does not depend on argv or the current
// folder. Where that link cannot be read, the search goes on without the places beside the
// program.
std::optional<stdfs::path> location_executable_dir() {
  std::error_code ec;
  const stdfs::path program = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty() || !program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

// HOME wins over USERPROFILE. With neither set, fixed_node_candidates offers just its system
// folders.
std::optional<stdfs::path> location_user_home() {
  if (auto home = oxv::settings::get("HOME")) return stdfs::path(*home);
  if (auto profile = oxv::settings::get("USERPROFILE")) return stdfs::path(*profile);
  return std::nullopt;
}

// The order of the list is the order of preference.
std::optional<stdfs::path> location_first_file(std::initializer_list<stdfs::path> candidates) {
  for (const auto& candidate : candidates)
    if (location_is_file(candidate)) return candidate;
  return std::nullopt;
}

// The nvm installs, newest-named first: names compared as bytes, as the version manager lists them.
std::vector<stdfs::path> location_nvm_nodes(const stdfs::path& home) {
  std::vector<std::string> names;
  std::error_code ec;
  // When the folder is missing, the constructor sets ec and the loop is never entered, so a home
  // without nvm gives an empty list.
  stdfs::directory_iterator it(home / ".nvm" / "versions" / "node", ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    // A separate error code, so that one entry whose type cannot be read is skipped without ending
    // the listing through ec.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.push_back(it->path().filename().native());
  }
  // Byte order is not numeric order: "v9.1.0" comes before "v20.1.0" because '9' is greater than
  // '2', and "v18.2.0" comes before "v18.10.0".
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<stdfs::path> out;
  for (const auto& name : names) out.push_back(home / ".nvm" / "versions" / "node" / name / "bin" / "node");
  return out;
}

// The file a candidate leads to (links resolved), when it is an existing regular file.
std::optional<stdfs::path> location_resolved(const stdfs::path& candidate) {
  if (!location_is_file(candidate)) return std::nullopt;
  // From here on the search uses the link's target, so the replaceable check and the reason text
  // concern the file that would really run, and two links to one file compare equal.
  auto canonical = oxv::fs::canonical(candidate);
  if (!canonical || !canonical->is_absolute()) return std::nullopt;
  return *canonical;
}

bool location_replaceable(const stdfs::path& path) { return oxv::process::commands_can_replace(path); }

// Why commands could change what `pack` runs: its folder or one of its four files.
std::optional<std::string> location_pack_replaceable(const HeadlessPack& pack) {
  // The first hit ends the loop, so the reason names one part even when several are replaceable;
  // the folder is tested before its files.
  for (const auto* part : {&pack.bundle_dir, &pack.cli_path, &pack.sidecar_path, &pack.xlsx_wasm_path,
                           &pack.pdfium_wasm_path}) {
    if (location_replaceable(*part))
      return fmt::format("Office 引擎资源包可被命令改写：{}", display_path(*part));
  }
  return std::nullopt;
}

// The pointer of `root`, only when no command could have written it, and only with an absolute "path".
std::optional<RuntimePointer> location_trusted_pointer(const stdfs::path& root) {
  const stdfs::path file = root / "current.json";
  if (!location_is_file(file) || location_replaceable(file)) return std::nullopt;
  auto pointer = read_runtime_pointer(root);
  // A relative path would be read against whatever the current folder is, so such a pointer counts
  // as none.
  if (!pointer || !stdfs::path(pointer->path).is_absolute()) return std::nullopt;
  return pointer;
}

// The Node.js candidates of the search after the setting, in order. `trusted_pointer` leaves out a
// pointer a command could have written.
std::vector<stdfs::path> location_node_candidates(bool trusted_pointer) {
  // Candidates are only places to try: apart from those node_executable_in found, they need not
  // exist, and duplicates are possible. The caller resolves and checks each one.
  std::vector<stdfs::path> out;
  const stdfs::path root = node_runtime_root();
  const auto pointer = trusted_pointer ? location_trusted_pointer(root) : read_runtime_pointer(root);
  if (pointer) {
    if (auto node = node_executable_in(pointer->path)) out.push_back(*node);
  }
  // This also looks one level down, so a runtime unpacked in a subfolder of the root is found even
  // when the pointer is missing or was rejected.
  if (auto node = node_executable_in(root)) out.push_back(*node);
  // The hook is copied out and tested first, because calling an empty std::function throws
  // std::bad_function_call.
  if (auto current = browser_runtime_node().current_node) {
    if (auto node = current()) out.push_back(*node);
  }
  // Returning here leaves out both PATH and the fixed places; the managed and browser runtimes
  // collected above still count.
  if (oxv::settings::get(kDisableSystemNodeSetting)) return out;
  // Only absolute PATH entries: an empty or relative one would mean a "node" in whatever the current
  // folder is.
  if (auto path = oxv::settings::get("PATH")) {
    // Splits at each colon, the last piece included. "/usr/bin::tools:/opt/n/bin" gives
    // /usr/bin/node and /opt/n/bin/node; the empty piece and "tools" are dropped.
    std::string_view rest = *path;
    while (true) {
      const size_t colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      if (!folder.empty() && folder.front() == '/') out.push_back(stdfs::path(folder) / "node");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto& candidate : fixed_node_candidates(location_user_home())) out.push_back(std::move(candidate));
  return out;
}

// Outcome of one search. passed_over holds resolved files without duplicates, and it can be filled
// even when choice is set.
struct NodeSearch {
  std::optional<NodeChoice> choice;
  std::vector<stdfs::path> passed_over;
};

// A setting that does not lead to a regular file is not an error: the search carries on as if it
// were unset. One that does ends the search at once, so passed_over stays empty.
NodeSearch location_search_node() {
  NodeSearch search;
  if (auto configured = oxv::settings::get(kNodeSetting)) {
    // The user's own choice stands wherever it is; it carries why commands could change it.
    if (auto file = location_resolved(*configured)) {
      std::optional<std::string> why;
      if (location_replaceable(*file))
        why = fmt::format("{} 指向的文件可被命令改写：{}", kNodeSetting, display_path(*file));
      search.choice = NodeChoice{*file, std::move(why)};
      return search;
    }
  }
  // Every candidate is looked at, past the one taken too, so that the replaceable ones are all known.
  for (const auto& candidate : location_node_candidates(true)) {
    auto file = location_resolved(candidate);
    if (!file) continue;
    if (location_replaceable(*file)) {
      // Different candidates often lead to one file, for instance through links in two PATH
      // folders; it is recorded once.
      if (std::find(search.passed_over.begin(), search.passed_over.end(), *file) == search.passed_over.end())
        search.passed_over.push_back(*file);
    } else if (!search.choice) {
      search.choice = NodeChoice{*file, std::nullopt};
    }
  }
  if (search.choice) return search;
  // Commands that run in no namespace reach what the engine would anyway: the first Node.js found,
  // rather than no engine at all.
  if (!commands_shielded()) {
    // The list is built anew, since without the pointer check it may hold a place the strict pass
    // never saw. Order alone decides here, and the choice always carries a reason.
    for (const auto& candidate : location_node_candidates(false)) {
      if (auto file = location_resolved(candidate)) {
        search.choice = NodeChoice{
            *file, fmt::format("没有命令无法改写的 Node.js，改用可被命令改写的 {}", display_path(*file))};
        return search;
      }
    }
  }
  return search;
}

// A function-local static is created on first use and its initialisation is thread-safe, so hooks
// may be registered at any point of program start.
std::mutex& location_browser_mutex() {
  static std::mutex mutex;
  return mutex;
}

BrowserRuntimeNode& location_browser_hooks() {
  static BrowserRuntimeNode hooks;
  return hooks;
}

}  // namespace

// Once bytes have been replaced, the text no longer names the same file, so the lookups keep
// working with the path itself.
std::string display_path(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

std::optional<RuntimePointer> read_runtime_pointer(const stdfs::path& root) {
  auto value = location_read_json(root / "current.json");
  if (!value || !value->is_object()) return std::nullopt;
  auto version = value->find("version");
  auto path = value->find("path");
  if (version == value->end() || !version->is_string() || path == value->end() || !path->is_string()) {
    return std::nullopt;
  }
  // Only the types are checked: the path may be relative or lead nowhere, which callers must
  // handle themselves.
  return RuntimePointer{version->get<std::string>(), path->get<std::string>()};
}

oxv::Json dual_core_routing() {
  return oxv::Json{
      {"ppt_new_and_enterprise_template", "oxvantis-pptx-core (office_job ppt_create / ppt_edit)"},
      {"ppt_external_surgical_and_audit", "embedded quillmark-headless (slides_read / slides_apply / slides_audit)"},
      {"word_suite_and_redline", "embedded quillmark-headless (docs_read / docs_apply / docs_compare / docs_check)"},
      {"excel_live_formulas_and_ops",
       "embedded quillmark-headless + WASI IronCalc (sheet_read / sheet_apply / sheet_check / sheet_links)"},
      {"pdf_and_legacy_convert", "embedded quillmark-headless (pdf_read / convert / merge / render)"},
  };
}

// Absent values stay as null keys, so a reader finds the same six members each time; only
// "review_not_shielded" may be missing altogether.
oxv::Json QuillmarkStatus::to_json_value() const {
  const auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? oxv::Json(*value) : oxv::Json(nullptr);
  };
  oxv::Json out = oxv::Json::object();
  out["mode"] = "embedded_headless";
  out["installed"] = installed;
  out["version"] = text_or_null(version);
  out["headless_bundle_dir"] = text_or_null(headless_bundle_dir);
  out["node_path"] = text_or_null(node_path);
  out["dual_core_routing"] = dual_core_routing();
  if (review_not_shielded) out["review_not_shielded"] = *review_not_shielded;
  return out;
}

// Completeness is judged by the four files alone. A missing or damaged manifest.json leaves
// version empty but does not reject the pack. The replaceable member is not filled here;
// discover_headless_pack does that.
std::optional<HeadlessPack> headless_pack_at(const stdfs::path& folder) {
  HeadlessPack pack;
  pack.bundle_dir = folder;
  pack.cli_path = folder / "quillmark-headless.cjs";
  pack.sidecar_path = folder / "xlsx-sidecar-wasi.cjs";
  pack.xlsx_wasm_path = folder / "wasm" / "xlsx-sidecar.wasm";
  pack.pdfium_wasm_path = folder / "wasm" / "pdfium.wasm";
  for (const auto* file : {&pack.cli_path, &pack.sidecar_path, &pack.xlsx_wasm_path, &pack.pdfium_wasm_path}) {
    if (!location_is_file(*file)) return std::nullopt;
  }
  if (auto manifest = location_read_json(folder / "manifest.json"); manifest && manifest->is_object()) {
    auto version = manifest->find("version");
    if (version != manifest->end() && version->is_string()) pack.version = version->get<std::string>();
  }
  return pack;
}

std::optional<stdfs::path> node_executable_in(const stdfs::path& folder) {
  // A node directly in the folder wins over one in a subfolder. Subfolders are searched one level
  // deep, in the order the file system lists them, so with several runtimes side by side the pick
  // is not by version.
  if (auto direct = location_first_file({folder / "bin" / "node", folder / "node"})) return direct;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    if (auto nested = location_first_file({it->path() / "bin" / "node", it->path() / "node"})) return nested;
  }
  return std::nullopt;
}

stdfs::path headless_pack_root() { return platform::app_home() / "office" / "quillmark-headless"; }

stdfs::path node_runtime_root() { return platform::app_home() / "office" / "node-runtime"; }

// A setting whose folder lacks one of the four files is passed over, and the normal search
// follows.
std::optional<HeadlessPack> discover_headless_pack() {
  if (auto dir = oxv::settings::get(kHeadlessDirSetting)) {
    // The user's own choice stands wherever it is; it carries why commands could change it.
    if (auto pack = headless_pack_at(*dir)) {
      pack->replaceable = location_pack_replaceable(*pack);
      return pack;
    }
  }
  std::vector<stdfs::path> places;
  if (auto exe_dir = location_executable_dir()) {
    places = {*exe_dir / "tool-packs" / "quillmark-headless", *exe_dir / "resources" / "tool-packs" / "quillmark-headless"};
    // The parent of "/" is "/" itself; the comparison keeps the same folder from being searched as
    // its own parent.
    if (exe_dir->has_parent_path() && exe_dir->parent_path() != *exe_dir) {
      const stdfs::path contents = exe_dir->parent_path();
      places.push_back(contents / "Resources" / "tool-packs" / "quillmark-headless");
      places.push_back(contents / "Resources" / "_up_" / "tool-packs" / "quillmark-headless");
    }
  }
  const stdfs::path root = headless_pack_root();
  // Runs one pass over the places. With true, it drops a pointer commands could have written and
  // any replaceable pack; with false, it takes the first complete pack, with its reason still
  // recorded.
  const auto found = [&](bool trusted_pointer) -> std::optional<HeadlessPack> {
    std::vector<stdfs::path> all = places;
    const auto pointer = trusted_pointer ? location_trusted_pointer(root) : read_runtime_pointer(root);
    if (pointer) all.emplace_back(pointer->path);
    // The root comes after the pointer, so a pack unpacked straight into it serves only when the
    // pointer leads to no acceptable pack.
    all.push_back(root);
    for (const auto& place : all) {
      auto pack = headless_pack_at(place);
      if (!pack) continue;
      pack->replaceable = location_pack_replaceable(*pack);
      if (trusted_pointer && pack->replaceable) continue;
      return pack;
    }
    return std::nullopt;
  };
  if (auto pack = found(true)) return pack;
  // Commands that run in no namespace reach what the engine would anyway.
  if (!commands_shielded()) return found(false);
  return std::nullopt;
}

std::optional<NodeChoice> choose_headless_node() { return location_search_node().choice; }

// Drops the reason; a caller that has to tell whether the file is replaceable needs
// choose_headless_node.
std::optional<stdfs::path> discover_headless_node() {
  auto choice = choose_headless_node();
  if (!choice) return std::nullopt;
  return choice->file;
}

// Performs the whole search again, so the answer reflects the disk now and may differ from an
// earlier choice.
std::vector<stdfs::path> replaceable_nodes_passed_over() { return location_search_node().passed_over; }

std::vector<stdfs::path> fixed_node_candidates(const std::optional<stdfs::path>& home) {
  std::vector<stdfs::path> out{"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"};
  if (home) {
    out.push_back(*home / ".volta" / "bin" / "node");
    out.push_back(*home / ".fnm" / "current" / "bin" / "node");
    for (auto& node : location_nvm_nodes(*home)) out.push_back(std::move(node));
  }
  return out;
}

// A setting that names no regular file gives the same result as no setting, so callers fall back
// to the pack.
std::optional<stdfs::path> cli_override() {
  auto cli = oxv::settings::get(kCliSetting);
  if (!cli || !location_is_file(*cli)) return std::nullopt;
  return stdfs::path(*cli);
}

std::optional<std::string> cli_override_replaceable(const stdfs::path& cli) {
  if (!location_replaceable(cli)) return std::nullopt;
  return fmt::format("{} 指向的文件可被命令改写：{}", kCliSetting, display_path(cli));
}

bool commands_shielded() { return oxv::process::command_sandbox_state().shielded; }

QuillmarkStatus inspect_status() {
  QuillmarkStatus status;
  const auto cli = cli_override();
  const auto pack = discover_headless_pack();
  const auto node = choose_headless_node();
  // The override is enough by itself; without it, both a pack and a Node.js executable are needed.
  status.installed = cli.has_value() || (pack && node);
  if (pack) {
    status.version = pack->version;
    status.headless_bundle_dir = display_path(pack->bundle_dir);
  }
  if (node) status.node_path = display_path(node->file);
  if (commands_shielded()) {
    // Only one reason is reported, in the order override, pack, Node.js. With an override set, the
    // other two are not consulted, even when the override itself has no reason.
    if (cli) {
      status.review_not_shielded = cli_override_replaceable(*cli);
    } else if (pack && pack->replaceable) {
      status.review_not_shielded = pack->replaceable;
    } else if (node && node->replaceable) {
      status.review_not_shielded = node->replaceable;
    }
  }
  return status;
}

void set_browser_runtime_node(BrowserRuntimeNode hooks) {
  std::lock_guard lock(location_browser_mutex());
  location_browser_hooks() = std::move(hooks);
}

// Returns a copy, so the hooks run after the lock is released: a slow install blocks nobody here,
// and a hook may call set_browser_runtime_node without deadlock.
BrowserRuntimeNode browser_runtime_node() {
  std::lock_guard lock(location_browser_mutex());
  return location_browser_hooks();
}

}  // namespace agent::quillmark_bridge
