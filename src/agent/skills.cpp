/*
 * Discovers skills in layered folders, decides which are on, and offers them to the model as a
 * catalog and as full texts. Discovery walks the roots from the lowest layer up, parses each
 * SKILL.md through a process-wide cache and combines the manifests with the user's saved switches
 * into a registry. The catalogs are filtered and sorted views of that registry. Rendering a skill
 * reads its file again, because the registry holds the manifest but not the body. The skill tool
 * builds a new registry for each call and answers from it.
 */
#include "agent/skills.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "agent/skill_seed.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/app_home.h"
#include "platform/shell.h"
#include "skills_market/paths.h"

namespace agent::skills {

namespace fsys = std::filesystem;

std::string_view layer_name(SkillLayer layer) {
  switch (layer) {
    case SkillLayer::builtin: return "builtin";
    case SkillLayer::market: return "market";
    case SkillLayer::workspace: return "workspace";
  }
  // Reached only by a value outside the enumeration.
  return "builtin";
}

oxv::Json SkillManifest::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["id"] = id;
  out["description"] = description;
  out["version"] = version;
  out["status"] = status;
  out["model_invocable"] = model_invocable;
  out["user_invocable"] = user_invocable;
  return out;
}

oxv::Json SkillEntry::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["manifest"] = manifest.to_json();
  out["layer"] = layer_name(layer);
  out["path"] = path.string();
  out["enabled"] = enabled;
  out["explicitly_disabled"] = explicitly_disabled;
  oxv::Json list = oxv::Json::array();
  // Each shadowed copy becomes a pair of layer name and path, in the order in which the copies
  // were replaced.
  for (const auto& [shadow_layer, shadow_path] : shadows) {
    list.push_back(oxv::Json::array({layer_name(shadow_layer), shadow_path.string()}));
  }
  out["shadows"] = std::move(list);
  return out;
}

oxv::Json SkillLoadError::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["path"] = path.string();
  out["error"] = error;
  return out;
}

oxv::Json SkillRegistry::to_json() const {
  oxv::Json list = oxv::Json::object();
  // Keyed by id, so a consumer can look a skill up without searching.
  for (const auto& [id, entry] : entries) list[id] = entry.to_json();
  oxv::Json errs = oxv::Json::array();
  for (const auto& e : errors) errs.push_back(e.to_json());
  oxv::Json out = oxv::Json::object();
  out["entries"] = std::move(list);
  out["errors"] = std::move(errs);
  return out;
}

// ---- Front matter ---------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kSkillsBom = "\xEF\xBB\xBF";
// Counted in characters, not bytes, so a Chinese description may fill about three times as many
// bytes.
constexpr std::size_t kSkillsDescriptionLimit = 1024;
constexpr std::string_view kSkillsContentClose = "</skill_content>";
// Replaces the closing tag inside a skill's body, so that the only real closing tag is the one
// render_skill adds.
constexpr std::string_view kSkillsContentCloseEscaped = "<\\/skill_content>";

// One to 32 characters, the first a digit: "1.2.0-beta+3" passes, "v1.0" does not. None of the
// allowed characters is a quote or an angle bracket, so the version fits into the attribute
// render_skill writes it to.
bool skills_valid_version(std::string_view v) {
  if (v.empty() || v.size() > 32 || !(v.front() >= '0' && v.front() <= '9')) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

// The words are matched exactly, so "True" is an error rather than a silent default.
oxv::Result<bool> skills_parse_flag(const std::string& value) {
  if (value == "true" || value == "yes") return true;
  if (value == "false" || value == "no") return false;
  return oxv::fail("invalid boolean: " + value);
}

// The lines are views into the given text, and parse_skill_md depends on that to find the start of
// the body. A final line break adds no empty line; a carriage return stays on its line until the
// caller trims it.
std::vector<std::string_view> skills_split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

// Reads simple "key: value" lines between two "---" lines, not full YAML: a nested or multi-line
// value is not understood. The first failing check decides the error.
oxv::Result<ParsedSkill> parse_skill_md(std::string_view text) {
  if (text.starts_with(kSkillsBom)) text.remove_prefix(kSkillsBom.size());
  const auto lines = skills_split_lines(text);
  if (lines.empty() || oxv::text::trim(lines[0]) != "---") return oxv::fail("missing frontmatter");

  std::map<std::string, std::string, std::less<>> keys;
  std::size_t close = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = oxv::text::trim(lines[i]);
    if (line == "---") {
      close = i;
      break;
    }
    if (line.empty() || line.starts_with('#')) continue;
    // Only the first colon separates, so a value may contain more of them.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return oxv::fail(fmt::format("invalid frontmatter line: {}", line));
    std::string key = oxv::text::ascii_lower(oxv::text::trim(line.substr(0, colon)));
    // Case and underscores do not matter in keys: "Model_Invocable" is read as "model-invocable".
    std::replace(key.begin(), key.end(), '_', '-');
    auto value = oxv::text::trim(line.substr(colon + 1));
    // Quotes are removed only as a matching pair, and escapes inside them are not interpreted. The
    // length check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A repeated key takes its last value, and a key nobody asks for below is ignored.
    keys[key] = std::string(value);
  }
  if (close == 0) return oxv::fail("unterminated frontmatter");

  // None means that the key is absent. A key with an empty value gives an empty string, so
  // "version:" fails the version check instead of falling back to "0.0.0".
  auto get = [&](std::string_view key) -> std::optional<std::string> {
    auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };

  ParsedSkill parsed;
  SkillManifest& m = parsed.manifest;
  m.id = get("name").value_or("");
  if (auto ok = skills_market::validate_skill_id(m.id); !ok) return oxv::fail("invalid skill name: " + ok.error());
  m.description = get("description").value_or("");
  if (m.description.empty()) return oxv::fail("description required");
  if (oxv::text::char_count(m.description) > kSkillsDescriptionLimit) return oxv::fail("description too long");
  m.version = get("version").value_or("0.0.0");
  if (!skills_valid_version(m.version)) return oxv::fail("invalid version: " + m.version);
  m.status = get("status").value_or("stable");
  if (m.status != "stable" && m.status != "beta" && m.status != "development-sample") {
    return oxv::fail("invalid status: " + m.status);
  }
  // Without the key the manifest keeps its default; a value that is not a known word fails the
  // whole parse.
  if (auto v = get("model-invocable")) {
    OXV_TRY(m.model_invocable, skills_parse_flag(*v));
  }
  if (auto v = get("user-invocable")) {
    OXV_TRY(m.user_invocable, skills_parse_flag(*v));
  }

  // The lines after the front matter joined again are the rest of the text itself, trimmed: taken whole,
  // rather than grown a line at a time (the skill pack's bodies come to over a hundred kilobytes a run).
  std::string_view body;
  // When the closing marker is the last line there is no next line to point at, and the body stays
  // empty.
  if (close + 1 < lines.size()) {
    const char* from = lines[close + 1].data();
    body = std::string_view(from, static_cast<std::size_t>(text.data() + text.size() - from));
  }
  parsed.body = std::string(oxv::text::trim(body));
  return parsed;
}

// ---- State ----------------------------------------------------------------------------------------------

fsys::path SkillState::path() { return platform::app_home() / "skills-state.json"; }

namespace {

// A missing key is an empty set, but a wrong type, even of one item, gives none, and load_from
// then drops the whole file.
std::optional<std::set<std::string>> skills_state_set(const oxv::Json& root, std::string_view key) {
  auto it = root.find(key);
  if (it == root.end()) return std::set<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    out.insert(item.get<std::string>());
  }
  return out;
}

}  // namespace

SkillState SkillState::load_from(const fsys::path& path) {
  // The file is the user's switches only; a damaged one must never keep the application from running,
  // so it counts as empty and the next save replaces it whole.
  auto text = oxv::fs::read_file(path, 16u << 20);
  if (!text) return {};
  auto root = oxv::json::parse(*text);
  if (!root || !root->is_object()) return {};
  auto disabled = skills_state_set(*root, "disabled");
  auto enabled = skills_state_set(*root, "enabled");
  // One damaged list discards the other too, so the state is never half loaded.
  if (!disabled || !enabled) return {};
  SkillState state;
  state.disabled = std::move(*disabled);
  state.enabled = std::move(*enabled);
  return state;
}

oxv::Status SkillState::save_to(const fsys::path& path) const {
  oxv::Json out = oxv::Json::object();
  out["disabled"] = oxv::Json::array();
  // The sets are ordered, so the same switches always give the same text.
  for (const auto& id : disabled) out["disabled"].push_back(id);
  out["enabled"] = oxv::Json::array();
  for (const auto& id : enabled) out["enabled"].push_back(id);
  auto written = oxv::fs::write_atomic(path, oxv::json::pretty(out), {.create_parents = true});
  if (written) return {};
  const auto& e = written.error();
  // The stage of the failure selects the prefix of the message; whatever is neither the folder nor
  // the rename counts as a write failure.
  switch (e.stage) {
    case oxv::fs::WriteStage::create_dir: return oxv::fail("journal dir: " + e.cause);
    case oxv::fs::WriteStage::rename: return oxv::fail("journal rename: " + e.cause);
    default: return oxv::fail("journal write: " + e.cause);
  }
}

// Puts the id into one set and takes it out of the other, so it is never in both after this call.
// Only the object in memory changes; the caller has to save it.
void SkillState::set_enabled(const std::string& id, bool on) {
  (on ? disabled : enabled).erase(id);
  (on ? enabled : disabled).insert(id);
}

// ---- Discovery ------------------------------------------------------------------------------------------

namespace {

// Folders of `root` (links followed); with `skill_folders`, only those whose names do not begin with ".",
// sorted by path, at most 200. An unreadable root, a link loop or a vanished entry contributes nothing.
std::vector<fsys::path> skills_subfolders(const fsys::path& root, bool skill_folders) {
  std::vector<fsys::path> out;
  std::error_code ec;
  fsys::directory_iterator it(root, ec);
  if (ec) return out;
  for (fsys::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (skill_folders && p.filename().string().starts_with('.')) continue;
    std::error_code dir_ec;
    if (fsys::is_directory(p, dir_ec)) out.push_back(p);
  }
  if (skill_folders) {
    std::sort(out.begin(), out.end());
    // Cut after sorting, so the same 200 folders are chosen whatever order the file system lists
    // them in.
    if (out.size() > kFoldersPerRoot) out.resize(kFoldersPerRoot);
  }
  return out;
}

// The SKILL.md of one skill folder and the folder whose name must equal the skill id.
std::optional<std::pair<fsys::path, fsys::path>> skills_locate(const fsys::path& folder, SkillLayer layer) {
  // A market skill keeps its SKILL.md in a version folder, yet its id is compared with the outer
  // folder, not with the version's name.
  if (layer == SkillLayer::market) {
    auto version = skills_market::active_skill_version_dir(folder);
    if (!version) return std::nullopt;
    return std::pair{*version / "SKILL.md", folder};
  }
  auto file = folder / "SKILL.md";
  std::error_code ec;
  // A folder without a SKILL.md is simply not a skill and leaves no error. Anything of that name
  // passes here; skills_read refuses what is not a regular file.
  if (!fsys::exists(file, ec)) return std::nullopt;
  return std::pair{file, folder};
}

// The SKILL.md files parsed so far, by path, with the stamp of the version parsed: every run discovers
// the skills again, and most files have not changed since the last run. Only successful parses are kept.
struct SkillParseCache {
  // Guards the map. It is held for a lookup or a store, never while a file is read or parsed.
  std::mutex mutex;
  std::map<fsys::path, std::pair<oxv::fs::FileStamp, ParsedSkill>> entries;
};

SkillParseCache& skills_parse_cache() {
  static SkillParseCache cache;
  return cache;
}

// Returns the cached parse while the file's stamp is unchanged, else reads, checks and parses it.
// Both discovery and render_skill come through here, so a skill just discovered is usually
// rendered without a second read.
oxv::Result<ParsedSkill> skills_read(const fsys::path& file) {
  struct stat st{};
  // Only a regular file is opened: a pipe or device of that name would block or never end.
  if (::stat(file.c_str(), &st) != 0) {
    // Saved at once, since a later library call may overwrite errno.
    const int error = errno;
    if (error != ENOENT) return oxv::fail(std::generic_category().message(error));
    return oxv::fail("not a file");
  }
  if (!S_ISREG(st.st_mode)) return oxv::fail("not a file");
  // Taken before the read: if the file changes afterwards, its next stamp differs and the cached
  // copy is not used.
  const oxv::fs::FileStamp stamp = oxv::fs::file_stamp(st);
  SkillParseCache& cache = skills_parse_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(file); it != cache.entries.end() && it->second.first == stamp) {
      // A copy, so the caller may move parts out of it without harming the cache.
      return it->second.second;
    }
  }
  auto text = oxv::fs::read_file(file, kMaxSkillFileBytes);
  if (!text) {
    if (text.error().kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail("SKILL.md too large");
    return oxv::fail(text.error().cause);
  }
  // The text ends up in JSON and in the model's prompt, so bad bytes are refused here, once for
  // all later uses.
  if (!oxv::text::is_valid_utf8(*text)) return oxv::fail("SKILL.md is not valid UTF-8");
  auto parsed = parse_skill_md(*text);
  // Kept only once the file has been left alone for a second: the file system's clock is coarse, so two
  // writes of the same length close together can leave the same stamp. A file changed while it was read
  // does not match the size taken before and is not kept.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  // Both times must be more than a second old: a file written at 10.0 s and read at 10.4 s is
  // parsed but not kept, while a read at 11.5 s keeps it. A time in the future gives a negative
  // age and is not kept either.
  const bool settled = now_ns - stamp.modified_ns > 1'000'000'000 && now_ns - stamp.changed_ns > 1'000'000'000;
  if (parsed && settled && static_cast<off_t>(text->size()) == st.st_size) {
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(file, std::pair{stamp, *parsed});
  }
  return parsed;
}

bool skills_contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// Builds the registry from the given roots. A folder that fails is noted in errors and skipped, so
// one broken skill does not hide the others.
SkillRegistry SkillRegistry::discover(const std::vector<SkillRoot>& roots, const SkillState& state) {
  std::vector<SkillRoot> ordered = roots;
  // Lower layers come first, because a later copy of an id replaces an earlier one. The sort is
  // stable, so within a layer the order of the given roots decides.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const SkillRoot& a, const SkillRoot& b) { return a.layer < b.layer; });

  SkillRegistry registry;
  for (const auto& root : ordered) {
    for (const auto& folder : skills_subfolders(root.folder, true)) {
      auto located = skills_locate(folder, root.layer);
      if (!located) continue;
      const auto& [file, named_folder] = *located;
      auto parsed = skills_read(file);
      if (!parsed) {
        // An entry already found in a lower layer stays: a broken workspace copy leaves the
        // builtin one in use.
        registry.errors.push_back({file, parsed.error()});
        continue;
      }
      SkillManifest& manifest = parsed->manifest;
      if (named_folder.filename().string() != manifest.id) {
        registry.errors.push_back({file, "directory name must equal skill name " + manifest.id});
        continue;
      }
      SkillEntry entry;
      // The new copy takes over the list of the one it replaces and adds that one at the end. With
      // an id in all three layers, the workspace copy wins and its shadows are builtin, then
      // market.
      if (auto old = registry.entries.find(manifest.id); old != registry.entries.end()) {
        entry.shadows = std::move(old->second.shadows);
        entry.shadows.emplace_back(old->second.layer, old->second.path);
        registry.entries.erase(old);
      }
      entry.explicitly_disabled = state.disabled.contains(manifest.id);
      // An explicit "off" is checked first, so it wins even if the saved state names the id in
      // both lists.
      if (entry.explicitly_disabled) {
        entry.enabled = false;
      } else if (manifest.status == "development-sample" || skill_seed::is_on_demand_pack_skill(manifest.id)) {
        // Samples and on-demand pack skills are off until the user has turned them on. The id
        // decides, not the layer, so a workspace copy of such a pack skill is off by default as
        // well.
        entry.enabled = state.enabled.contains(manifest.id);
      } else {
        entry.enabled = true;
      }
      entry.layer = root.layer;
      entry.path = file;
      entry.manifest = std::move(manifest);
      // Copied out first: the entry is moved in the same call, and the local manifest has already
      // been moved from.
      std::string id = entry.manifest.id;
      registry.entries.emplace(std::move(id), std::move(entry));
    }
  }
  return registry;
}

// Lists the roots in ascending precedence. Within the builtin layer that is the pack, then the
// configured folder, then the capabilities, so a capability's skill replaces a pack skill with the
// same id.
std::vector<SkillRoot> default_roots(const std::optional<fsys::path>& resource_dir,
                                     const std::optional<fsys::path>& workspace) {
  std::vector<SkillRoot> roots = skill_seed::builtin_pack_roots(resource_dir);
  if (auto dir = oxv::settings::get("OXVANTIS_BUILTIN_SKILLS_DIR"); dir && !dir->empty()) {
    roots.push_back({fsys::path(*dir), SkillLayer::builtin});
  }
  if (resource_dir) {
    for (const auto& base : {*resource_dir / "capabilities", *resource_dir / "_up_" / "capabilities"}) {
      // Unsorted and unlimited here, since these are capability folders, not skill folders. Two
      // capabilities with the same skill id are therefore ranked by the order of the directory
      // listing.
      for (const auto& sub : skills_subfolders(base, false)) {
        std::error_code ec;
        if (fsys::is_directory(sub / "skills", ec)) roots.push_back({sub / "skills", SkillLayer::builtin});
      }
    }
  }
  // Added without a check that it exists; an unreadable root contributes nothing to discovery.
  roots.push_back({skills_market::market_skill_root(), SkillLayer::market});
  if (workspace) roots.push_back({*workspace / ".oxvantis" / "skills", SkillLayer::workspace});
  return roots;
}

SkillRegistry discover_default(const std::optional<fsys::path>& resource_dir, const std::optional<fsys::path>& workspace) {
  // The switches are loaded from disk each time, so a saved change takes effect at the next
  // discovery.
  return SkillRegistry::discover(default_roots(resource_dir, workspace), SkillState::load_from(SkillState::path()));
}

std::optional<fsys::path> app_resource_dir(const platform::AppHandle* app) {
  if (app == nullptr) return std::nullopt;
  return app->resource_dir();
}

// ---- Catalogs -------------------------------------------------------------------------------------------

std::vector<const SkillEntry*> SkillRegistry::model_catalog(const std::set<std::string>& preferred) const {
  // The entries returned by this and the next method are pointers into the registry, which must
  // outlive them and stay unchanged.
  std::vector<const SkillEntry*> out;
  for (const auto& [id, entry] : entries) {
    if (entry.enabled && entry.manifest.model_invocable) out.push_back(&entry);
  }
  // Entries come in id order, so a stable partition keeps the id order within each group.
  std::stable_partition(out.begin(), out.end(),
                        [&](const SkillEntry* e) { return preferred.contains(e->manifest.id); });
  // Cut after the partition, so the preferred skills are the last to be lost to the limit.
  if (out.size() > kCatalogLimit) out.resize(kCatalogLimit);
  return out;
}

// The catalog for one turn. Unlike model_catalog, it can also offer a skill that is off by
// default, when the turn's text matched it.
std::vector<const SkillEntry*> SkillRegistry::model_catalog_for_turn(const std::vector<std::string>& agent_skills,
                                                                     const std::vector<std::string>& matched_ids,
                                                                     bool suppress_pack_catalog) const {
  std::vector<const SkillEntry*> out;
  for (const auto& [id, entry] : entries) {
    // The user's explicit "off" holds even against a match or the agent's own list.
    if (!entry.manifest.model_invocable || entry.explicitly_disabled) continue;
    const bool own = skills_contains(agent_skills, id);
    // Keeping the pack out spares the skills the agent itself names.
    if (suppress_pack_catalog && skill_seed::is_pack_skill(id) && !own) continue;
    // The agent's own list alone does not turn a skill on; it must be enabled or matched.
    if (entry.enabled || skills_contains(matched_ids, id)) out.push_back(&entry);
  }
  std::stable_sort(out.begin(), out.end(), [&](const SkillEntry* a, const SkillEntry* b) {
    // False sorts before true, which gives four groups: the agent's own and matched, own only,
    // matched only, the rest. Within a group the id order of the map remains.
    auto key = [&](const SkillEntry* e) {
      return std::tuple(!skills_contains(agent_skills, e->manifest.id), !skills_contains(matched_ids, e->manifest.id));
    };
    return key(a) < key(b);
  });
  if (out.size() > kCatalogLimit) out.resize(kCatalogLimit);
  return out;
}

std::string SkillRegistry::render_catalog_for_turn(const std::vector<std::string>& agent_skills,
                                                   const std::vector<std::string>& matched_ids,
                                                   bool suppress_pack_catalog) const {
  auto catalog = model_catalog_for_turn(agent_skills, matched_ids, suppress_pack_catalog);
  // Without skills there is no heading either, so the caller can leave the section out by testing
  // for an empty string.
  if (catalog.empty()) return {};
  std::string out =
      "# 可用技能\n以下技能是可按需加载的操作指南（不授予任何额外权限）。任务匹配某个技能时，先调用 skill 工具 "
      "{\"action\":\"load\",\"id\":\"…\"} 读取全文再执行。\n";
  for (const SkillEntry* e : catalog) {
    // The description may be up to 1024 characters long; the catalog line shows the first 200 to
    // keep the prompt short.
    out += fmt::format("- {} (v{})：{}\n", e->manifest.id, e->manifest.version,
                       oxv::text::first_chars(e->manifest.description, 200));
  }
  return std::string(oxv::text::trim_end(out));
}

// Gives the full text of one skill inside a skill_content element, or an error that begins with a
// fixed code.
oxv::Result<std::string> SkillRegistry::render_skill(std::string_view id) const {
  auto it = entries.find(id);
  if (it == entries.end()) return oxv::fail(fmt::format("skill_not_found: {}", id));
  const SkillEntry& entry = it->second;
  // An on-demand pack skill loads even while it is off, because the turn's catalog may have
  // offered it on a match. A sample that is off does not.
  const bool loadable =
      entry.enabled || (skill_seed::is_on_demand_pack_skill(entry.manifest.id) && !entry.explicitly_disabled);
  if (!loadable) return oxv::fail(fmt::format("skill_disabled: {}", id));
  if (!entry.manifest.model_invocable) return oxv::fail(fmt::format("skill_not_model_invocable: {}", id));

  OXV_TRY(auto parsed, skills_read(entry.path));
  // The entry may be older than the file. If the manifest differs, the checks above were made on
  // outdated values, so the load is refused. Only the manifest is compared; the body is the one
  // read just now.
  if (!(parsed.manifest == entry.manifest)) return oxv::fail("skill_changed_on_disk: 请重新列出技能");

  std::string body;
  body.reserve(parsed.body.size());
  std::string_view rest = parsed.body;
  // A literal closing tag in the body would end the element early: "a</skill_content>b" becomes
  // "a<\/skill_content>b". The search goes on after each replaced tag, so inserted text is not
  // scanned again.
  for (auto pos = rest.find(kSkillsContentClose); pos != std::string_view::npos; pos = rest.find(kSkillsContentClose)) {
    body.append(rest.substr(0, pos));
    body.append(kSkillsContentCloseEscaped);
    rest.remove_prefix(pos + kSkillsContentClose.size());
  }
  body.append(rest);
  return fmt::format("<skill_content id=\"{}\" version=\"{}\" layer=\"{}\">\n{}\n</skill_content>", entry.manifest.id,
                     entry.manifest.version, layer_name(entry.layer), body);
}

// ---- The `skill` tool -----------------------------------------------------------------------------------

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute_with(const SkillRegistry& registry, const oxv::Json& args) {
  const oxv::Json* action = nullptr;
  if (args.is_object()) {
    // A missing action, one that is not a string, and arguments that are not an object all leave
    // the pointer null and end in the final error.
    if (auto it = args.find("action"); it != args.end() && it->is_string()) action = &*it;
  }
  agent_records::tool::ToolOutput output;
  if (action != nullptr && *action == "list") {
    oxv::Json skills = oxv::Json::array();
    // Lists the enabled skills only; an on-demand skill that is off is missing here, although
    // "load" accepts its id.
    for (const SkillEntry* e : registry.model_catalog()) {
      oxv::Json item = oxv::Json::object();
      item["id"] = e->manifest.id;
      item["version"] = e->manifest.version;
      item["description"] = e->manifest.description;
      skills.push_back(std::move(item));
    }
    output.structured = oxv::Json::object();
    output.structured["ok"] = true;
    output.structured["skills"] = std::move(skills);
    return output;
  }
  if (action != nullptr && *action == "load") {
    // The arguments are known to be an object here, since an action was found in them.
    auto id = args.find("id");
    if (id == args.end() || !id->is_string()) return agent_records::tool::tool_error("id 必填");
    auto content = registry.render_skill(oxv::text::trim(id->get_ref<const std::string&>()));
    if (!content) return agent_records::tool::tool_error(content.error());
    output.structured = oxv::Json::object();
    output.structured["ok"] = true;
    output.structured["content"] = std::move(*content);
    return output;
  }
  return agent_records::tool::tool_error("action 必须是 list 或 load");
}

SkillTool::SkillTool() : tool::BuiltinTool("skill") {}

std::string SkillTool::description() const {
  return "列出或加载可用技能（操作指南，不授予权限）。params: {action: list|load, id?}";
}

// Only "action" is required by the schema; that "load" also needs an id is checked in
// execute_with.
oxv::Json SkillTool::params_schema() const {
  return oxv::Json::parse(R"({"type":"object","properties":{)"
                          R"("action":{"type":"string","enum":["list","load"]},)"
                          R"("id":{"type":"string","description":"action=load 时的技能 id"}},)"
                          R"("required":["action"]})");
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> SkillTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  std::optional<fsys::path> workspace;
  // An empty path must become none: joined with ".oxvantis/skills" it would name a folder relative
  // to the process's working directory.
  if (!context.workspace.empty()) workspace = context.workspace;
  // Discovered anew at each call, so skills installed, changed or switched during a run are seen;
  // the parse cache keeps the repetition cheap.
  auto registry = discover_default(app_resource_dir(context.app), workspace);
  return execute_with(registry, args);
}

}  // namespace agent::skills
