/*
 * Builds the skills catalog by joining what the market offers with what lies on disk. The manifest
 * is fetched, or taken from the built-in copy when that fails, decoded through the record tables
 * and cut down to the allowlist. A walk over the skill root then sorts folders into installed and
 * broken ones, and each offered entry takes its match out of those two maps. What is left over is
 * listed after the offers as the user's own skills. The install code shares the download, version
 * and marker helpers defined here.
 */
#include "skills_market/skills_manifest.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <system_error>

#include "common/fs.h"
#include "common/record.h"
#include "common/settings.h"
#include "common/text.h"
#include "skills_market/paths.h"
#include "updates/bundle_mirror.h"
#include "updates/signed_bundle.h"

namespace skills_market {

// The table that decoding a manifest file entry goes by. Being a function-local static, it is
// built once, on first use, and the returned reference stays valid.
const oxv::Record<SkillManifestFile>& record_fields(oxv::Of<SkillManifestFile>) {
  using F = SkillManifestFile;
  static const oxv::Record<F> record("SkillManifestFile", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("path", &F::path), oxv::required("url", &F::url),
                                     oxv::required("sha256", &F::sha256));
  return record;
}

// The JSON key "requires" maps to requires_, because the plain word is a keyword in C++20. Unknown
// keys are ignored, so a manifest that gains new ones can still be read.
const oxv::Record<SkillManifestEntry>& record_fields(oxv::Of<SkillManifestEntry>) {
  using E = SkillManifestEntry;
  static const oxv::Record<E> record(
      "SkillManifestEntry", {.unknown = oxv::UnknownKeys::kIgnore}, oxv::required("id", &E::id),
      oxv::required("name", &E::name), oxv::required("category", &E::category), oxv::required("summary", &E::summary),
      oxv::defaulted("description", &E::description), oxv::required("version", &E::version),
      oxv::defaulted("requires", &E::requires_), oxv::required("origin", &E::origin), oxv::defaulted("files", &E::files));
  return record;
}

// "skills" has a default, so a manifest without it is an empty offer, not a parse error.
const oxv::Record<SkillsManifest>& record_fields(oxv::Of<SkillsManifest>) {
  using M = SkillsManifest;
  static const oxv::Record<M> record("SkillsManifest", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::defaulted("skills", &M::skills));
  return record;
}

// Serves both ways: marker_text encodes through it and read_skill_marker decodes through it.
// Renaming a key here would make markers already on disk unreadable.
const oxv::Record<SkillMarker>& record_fields(oxv::Of<SkillMarker>) {
  using K = SkillMarker;
  static const oxv::Record<K> record("SkillMarker", {.unknown = oxv::UnknownKeys::kIgnore}, oxv::required("id", &K::id),
                                     oxv::required("version", &K::version), oxv::required("origin", &K::origin),
                                     oxv::required("installed_at", &K::installed_at));
  return record;
}

namespace {

oxv::Json skm_entry_json(const SkillManifestEntry& entry) {
  oxv::Json out = oxv::Json::object();
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["category"] = entry.category;
  out["summary"] = entry.summary;
  out["description"] = entry.description;
  out["version"] = entry.version;
  out["requires"] = entry.requires_;
  out["origin"] = entry.origin;
  // Set to an array before the loop, so an entry without files gives [] and not null.
  out["files"] = oxv::Json::array();
  for (const auto& file : entry.files) {
    out["files"].push_back(oxv::Json{{"path", file.path}, {"url", file.url}, {"sha256", file.sha256}});
  }
  return out;
}

// A key that is absent stays none, which lets the catalog fall back to the id for the name and to
// "" for the description.
struct SkmFrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// The name and description of a SKILL.md's front matter. The file is read only when it is a regular
// file at that very path (not a link, FIFO or device), so no skill folder can hold the catalog up or
// make it read outside the skill root.
SkmFrontMatter skm_front_matter(const std::filesystem::path& skill_md) {
  SkmFrontMatter out;
  auto fd = oxv::fs::open_regular_file(skill_md, /*no_follow=*/true);
  if (!fd) return out;
  // Reads with a limit of 1 << 20 bytes (1 MiB).
  auto text = oxv::fs::read_open_file(*fd, 1 << 20);
  ::close(*fd);
  if (!text) return out;
  // A view into `text` that next_line shortens from the front, so `text` must outlive it; the
  // values kept are copied into strings.
  std::string_view rest = *text;
  auto next_line = [&rest]() -> std::optional<std::string_view> {
    // None means the text is used up. A blank line comes back as an empty view instead, so it does
    // not end the loop below.
    if (rest.empty()) return std::nullopt;
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return oxv::text::trim(line);
  };
  auto first = next_line();
  // The front matter must open on the very first line; otherwise the file is taken to have none.
  if (!first || *first != "---") return out;
  // Stops at the closing "---", or at the end of the text when there is none.
  while (auto line = next_line()) {
    if (*line == "---") break;
    // This is a plain prefix match, not a YAML parser: quotes around a value stay in it, and when
    // a key is repeated the last line wins. 5 and 12 are the lengths of "name:" and
    // "description:".
    if (line->starts_with("name:")) out.name = std::string(oxv::text::trim(line->substr(5)));
    if (line->starts_with("description:")) out.description = std::string(oxv::text::trim(line->substr(12)));
  }
  return out;
}

// Why a skill folder has no usable active version: no ".active-version" at all, or one that cannot
// be read or names no version folder holding "SKILL.md".
std::string skm_active_version_problem(const std::filesystem::path& skill_dir) {
  std::error_code ec;
  // Looks at the entry itself, so a dangling link named ".active-version" counts as invalid, not
  // missing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(skill_dir / ".active-version", ec))) {
    return "active_version_missing";
  }
  return "active_version_invalid";
}

// A linked skill root or market folder is mended by hand (the link replaced with a folder): neither an
// install nor a removal goes through it. Every other damage is mended by `action`.
std::string skm_repair_action(const std::string& problem, std::string_view action) {
  if (problem == "skill_root_linked" || problem == "market_root_linked") return "replace_link";
  return std::string(action);
}

}  // namespace

oxv::Json SkillView::to_json() const {
  oxv::Json out = skm_entry_json(entry);
  out["installed"] = installed;
  // Can be null while "installed" is true, when the skill's marker is missing or unreadable.
  out["installed_version"] = installed_version ? oxv::Json(*installed_version) : oxv::Json(nullptr);
  // The three keys appear for a damaged skill alone, so a reader must not expect "status" on a
  // working one.
  if (repair) {
    out["status"] = "needs_repair";
    out["problem"] = repair->problem;
    out["repair"] = repair->action;
  }
  return out;
}

oxv::Json SkillsCatalogResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["source"] = source;
  out["skills"] = oxv::Json::array();
  for (const auto& view : skills) out["skills"].push_back(view.to_json());
  return out;
}

// Judges the trimmed text but does not hand it back: "1.2.0 " passes, so a caller that builds a
// path from the version has to trim it first, as install_listed_skill does.
oxv::Status validate_skill_version(std::string_view version) {
  const std::string_view trimmed = oxv::text::trim(version);
  bool ok = !trimmed.empty() && trimmed.size() <= 64 && trimmed != "." && trimmed != "..";
  for (size_t i = 0; ok && i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  }
  if (!ok) return oxv::fail("invalid_skill_version");
  return {};
}

// Makes `version` the active one without checking that its folder exists, so callers put the
// folder in place first.
oxv::Status set_active_skill_version(const std::filesystem::path& skill_dir, std::string_view version) {
  OXV_TRY_VOID(validate_skill_version(version));
  const auto temporary = skill_dir / ".active-version.tmp";
  auto written = oxv::fs::write_atomic(temporary, std::string(version) + "\n");
  if (!written) return oxv::fail("failed to write skill active version: " + written.error().cause);
  std::error_code ec;
  // The rename swaps the file in one step: a reader finds the old name or the new one, never a
  // partly written one. If it fails, the old version stays active.
  std::filesystem::rename(temporary, skill_dir / ".active-version", ec);
  if (ec) return oxv::fail("failed to activate skill version: " + ec.message());
  return {};
}

std::string marker_text(const SkillMarker& marker) { return oxv::json::pretty(oxv::encode(marker)); }

// A missing, unreadable or undecodable marker gives none. The skill still counts as installed
// then; the catalog merely lacks its version and origin.
std::optional<SkillMarker> read_skill_marker(const std::filesystem::path& version_dir) {
  auto fd = oxv::fs::open_regular_file(version_dir / kSkillMarkerFile, /*no_follow=*/true);
  if (!fd) return std::nullopt;
  auto text = oxv::fs::read_open_file(*fd, 1 << 20);
  ::close(*fd);
  if (!text) return std::nullopt;
  auto marker = oxv::decode_text<SkillMarker>(*text);
  if (!marker) return std::nullopt;
  return *marker;
}

std::string skills_manifest_url() {
  // A setting with a value replaces the whole address, not just the mirror's base.
  if (auto value = oxv::settings::get_trimmed(kSkillsManifestUrlSetting)) return *value;
  // The path is appended without a separator, so the base has to end in a slash.
  return updates::bundle_mirror::bundle_mirror_base() + "skills/skills-manifest.json";
}

// A template without an address: http_get_limited copies it and fills in the method and URL, so
// one agent serves all files of an install. Connecting and reading have 8 seconds each.
oxv::http::Request download_agent() {
  oxv::http::Request request;
  request.connect_timeout = std::chrono::seconds(8);
  request.read_timeout = std::chrono::seconds(8);
  return request;
}

oxv::Result<std::string> http_get_limited(const oxv::http::Request& agent, std::string_view url, uint64_t limit,
                                          std::string_view label) {
  oxv::http::Request request = agent;
  request.method = "GET";
  request.url = std::string(url);
  auto fetched = updates::signed_bundle::fetch_capped(request, limit);
  // The status is looked at first, so an error page is reported by its HTTP code even if it was
  // also too large or broke off.
  if (fetched.status >= 400) return oxv::fail(fmt::format("{} fetch failed: HTTP {}", label, fetched.status));
  if (fetched.too_large) return oxv::fail(fmt::format("{} too large (over {} bytes)", label, limit));
  if (fetched.error) {
    // Separates a transfer that broke after the response head ("read failed") from one that never
    // got that far ("fetch failed").
    if (fetched.error->after_head) return oxv::fail(fmt::format("{} read failed: {}", label, fetched.error->message));
    return oxv::fail(fmt::format("{} fetch failed: {}", label, fetched.error->message));
  }
  // The body is a member, not a local variable, so without std::move it would be copied.
  return std::move(fetched.body);
}

oxv::Result<SkillsManifest> parse_skills_manifest(std::string_view text) { return oxv::decode_text<SkillsManifest>(text); }

oxv::Result<SkillsManifest> fetch_skills_manifest() {
  OXV_TRY(const std::string body,
          http_get_limited(download_agent(), skills_manifest_url(), kSkillsManifestByteLimit, "skills manifest"));
  auto manifest = parse_skills_manifest(body);
  if (!manifest) return oxv::fail("skills manifest parse failed: " + manifest.error());
  return *manifest;
}

bool is_allowed_market_skill(std::string_view id, std::span<const std::string_view> allowlist) {
  // An exact, case-sensitive match; an empty allowlist allows nothing.
  return std::find(allowlist.begin(), allowlist.end(), id) != allowlist.end();
}

// Keeps the manifest's order, which becomes the order of the offers in the catalog.
std::vector<SkillManifestEntry> filter_allowed_skills(const std::vector<SkillManifestEntry>& entries,
                                                      std::span<const std::string_view> allowlist) {
  std::vector<SkillManifestEntry> kept;
  for (const auto& entry : entries) {
    if (is_allowed_market_skill(entry.id, allowlist)) kept.push_back(entry);
  }
  return kept;
}

oxv::Result<SkillsCatalogResult> skills_catalog() { return skills_catalog_with_allowlist(MARKET_SKILL_ALLOWLIST); }

oxv::Result<SkillsCatalogResult> skills_catalog_with_allowlist(std::span<const std::string_view> allowlist) {
  SkillsCatalogResult result;
  SkillsManifest manifest;
  // Any failure counts as offline here: no connection, an HTTP error, too large a body or text
  // that does not parse. The cause is dropped, and "source" tells the caller which manifest was
  // used.
  if (auto remote = fetch_skills_manifest()) {
    result.source = "remote";
    manifest = std::move(*remote);
  } else {
    result.source = "offline";
    auto offline = parse_skills_manifest(kOfflineSkillsManifest);
    // The one error this function returns; trouble on disk shows up as repair entries or as skills
    // left out.
    if (!offline) return oxv::fail("offline catalog parse failed: " + offline.error());
    manifest = std::move(*offline);
  }
  const auto kept = filter_allowed_skills(manifest.skills, allowlist);

  struct Installed {
    std::filesystem::path version_dir;
    std::optional<SkillMarker> marker;
  };
  std::map<std::string, Installed> installed;
  // Skill folders without a usable active version, by id: the problem found.
  std::map<std::string, std::string> broken;
  std::error_code ec;
  const auto root = market_skill_root();
  // A skill root that does not exist yet sets `ec`, so the loop is skipped and nothing counts as
  // installed.
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Follows links on purpose: a skill folder replaced by a link to a folder must get as far as
    // linked_skill_place to be reported as damaged.
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!oxv::text::is_valid_utf8(name) || name.starts_with('.') || !validate_skill_id(name)) continue;
    // A link where the skill keeps its folders: damaged, never installed.
    if (auto linked = linked_skill_place(it->path())) {
      // The module market's folders lie in the same root, so a folder that is not a skill's is
      // passed over without a report.
      if (is_skill_folder(it->path())) broken[name] = *linked;
      continue;
    }
    auto active = active_skill_version_dir(it->path());
    if (!active) {
      if (is_skill_folder(it->path())) broken[name] = skm_active_version_problem(it->path());
      continue;
    }
    installed[name] = Installed{*active, read_skill_marker(*active)};
  }

  for (const auto& entry : kept) {
    SkillView view;
    view.entry = entry;
    if (auto found = installed.find(entry.id); found != installed.end()) {
      view.installed = true;
      if (found->second.marker) view.installed_version = found->second.marker->version;
      // Taking the match out leaves in `installed` just the skills that no offer covers, which the
      // last part lists as local.
      installed.erase(found);
    } else if (auto damaged = broken.find(entry.id); damaged != broken.end()) {
      // Entries in `kept` are all on the allowlist, so fetching the skill again is the way to mend
      // it unless the damage is a linked root.
      view.repair = SkillRepair{damaged->second, skm_repair_action(damaged->second, "reinstall")};
      broken.erase(damaged);
    }
    result.skills.push_back(std::move(view));
  }
  // The skills the market does not offer, working and broken alike, in id order.
  std::map<std::string, SkillView> local;
  for (const auto& [id, problem] : broken) {
    SkillView view;
    // No SKILL.md is read for a broken skill, so the id stands in for its name.
    view.entry.id = id;
    view.entry.name = id;
    view.entry.category = "custom";
    view.entry.origin = "user";
    // Only a skill the market may install can be fetched again; any other is mended by removing it.
    view.repair = SkillRepair{problem, skm_repair_action(problem, is_allowed_market_skill(id, allowlist) ? "reinstall" : "remove")};
    local.emplace(id, std::move(view));
  }
  for (const auto& [id, skill] : installed) {
    const auto& marker = skill.marker;
    // Hides a skill whose marker gives a market origin once its id is off the allowlist. One
    // without a marker is kept and treated as the user's own, as is an allowed one that the
    // manifest no longer lists.
    if (marker && marker->origin != "user" && !is_allowed_market_skill(id, allowlist)) continue;
    const auto front = skm_front_matter(skill.version_dir / "SKILL.md");
    SkillView view;
    view.entry.id = id;
    view.entry.name = front.name.value_or(id);
    view.entry.category = "custom";
    view.entry.summary = front.description.value_or("");
    view.entry.description = front.description.value_or("");
    view.entry.version = marker ? marker->version : "";
    view.entry.origin = "user";
    view.installed = true;
    if (marker) view.installed_version = marker->version;
    // Cannot clash with a broken skill's id, since the walk puts each folder into one of the two
    // maps at most.
    local.emplace(id, std::move(view));
  }
  // Offers come first in manifest order; these follow sorted by id, as the map keeps them.
  for (auto& [id, view] : local) result.skills.push_back(std::move(view));
  return result;
}

}  // namespace skills_market
