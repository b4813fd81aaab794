/*
 * Adds and removes skill folders under the market skill root, in an order that keeps a half-done
 * change from passing for a finished one. An install downloads and checks its files in memory,
 * writes them to a staging folder, renames that to the version folder and then switches
 * ".active-version" to it. Creating a skill writes its version folder directly and activates it
 * last. Removal runs the other way and deletes the files that mark a skill as installed at the
 * end. Installing, creating and removing all refuse to work through a linked market folder or
 * skill root, and no lock is taken here against calls running at the same time.
 */
#include "skills_market/skill_install.h"

#include <fmt/format.h>
#include <algorithm>
#include <initializer_list>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "skills_market/paths.h"
#include "updates/bundle_mirror.h"

namespace skills_market {

namespace {

// Whole seconds, rounded down: 1999 ms gives 1. This is the unit of the marker's installed_at.
uint64_t ski_now_secs() { return oxv::clock::now_ms() / 1000; }

// Accepts a relative path with "/" between its parts, so that joining it to the staging folder
// cannot lead out of it. A leading slash would make the join drop the staging folder altogether.
bool ski_valid_file_path(std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.find('\\') != std::string_view::npos ||
      path.find(':') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty piece comes from a doubled or a trailing slash: "docs/guide.md" passes,
    // "docs//guide.md" and "docs/" fail, and so does "docs/../x".
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// `error_prefix` is put straight before the cause, so it must bring its own colon and space.
oxv::Status ski_write_file(const std::filesystem::path& path, std::string_view bytes, std::string_view error_prefix) {
  oxv::fs::WriteOptions options;
  options.sync = false;
  auto written = oxv::fs::write_atomic(path, bytes, options);
  if (!written) return oxv::fail(std::string(error_prefix) + written.error().cause);
  return {};
}

// Removes every entry of `dir` but those named in `keep`.
oxv::Status ski_remove_children_except(const std::filesystem::path& dir,
                                       std::initializer_list<std::filesystem::path> keep) {
  std::error_code ec;
  // The paths are gathered first and removed afterwards, because whether a directory iterator
  // notices entries deleted while it runs is unspecified. A listing that fails part way therefore
  // removes nothing.
  std::vector<std::filesystem::path> doomed;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) doomed.push_back(it->path());
  }
  if (ec) return oxv::fail("failed to remove skill: " + ec.message());
  for (const auto& path : doomed) {
    if (auto removed = oxv::fs::remove_all(path); !removed) return oxv::fail("failed to remove skill: " + removed.error());
  }
  return {};
}

// Puts the marker beside the skill's files in `folder`; read_skill_marker reads it back for the
// catalog.
oxv::Status ski_write_marker(const std::filesystem::path& folder, const SkillMarker& marker) {
  return ski_write_file(folder / kSkillMarkerFile, marker_text(marker), "failed to write skill marker: ");
}

}  // namespace

oxv::Json SkillInstallResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["skill_id"] = skill_id;
  out["version"] = version;
  out["installed_path"] = installed_path;
  out["file_count"] = file_count;
  return out;
}

oxv::Json SkillCreateResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["skill_id"] = skill_id;
  out["path"] = path;
  return out;
}

oxv::Result<SkillInstallResult> skill_install(std::string_view skill_id) {
  OXV_TRY_VOID(validate_skill_id(skill_id));
  // install_listed_skill repeats both checks, since it can also be called directly with another
  // allowlist.
  if (!is_allowed_market_skill(skill_id, MARKET_SKILL_ALLOWLIST)) return oxv::fail("skill_not_found");
  return install_listed_skill(skill_id, MARKET_SKILL_ALLOWLIST);
}

oxv::Result<SkillInstallResult> install_listed_skill(std::string_view skill_id, std::span<const std::string_view> allowlist) {
  // The id names a folder under the skill root, so it is checked here too.
  OXV_TRY_VOID(validate_skill_id(skill_id));
  if (!is_allowed_market_skill(skill_id, allowlist)) return oxv::fail("skill_not_found");
  // Refused before anything is fetched: the install could only land in the link's target.
  if (auto refusal = linked_market_refusal("failed to create skills dir: ", "written")) return oxv::fail(std::move(*refusal));
  OXV_TRY(const SkillsManifest manifest, fetch_skills_manifest());
  const auto kept = filter_allowed_skills(manifest.skills, allowlist);
  // Points into `kept`, which must stay alive and unchanged until the result is built. If the
  // manifest lists an id twice, the first entry is used.
  const SkillManifestEntry* entry = nullptr;
  for (const auto& candidate : kept) {
    if (candidate.id == skill_id) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) return oxv::fail("skill_not_found");
  // The version becomes a folder name below, so a bad one is refused before any file is
  // downloaded.
  OXV_TRY_VOID(validate_skill_version(entry->version));

  const oxv::http::Request agent = download_agent();
  const std::string prefix = updates::bundle_mirror::bundle_mirror_base();
  // Holds the path and bytes of the files until all have passed. One bad address, path or checksum
  // therefore ends the install with the disk untouched, at the cost of keeping the whole skill in
  // memory.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& file : entry->files) {
    // The manifest's own address can be changed by a setting, but the files it lists must still
    // lie under the mirror's base address.
    if (!file.url.starts_with(prefix)) return oxv::fail("uncontrolled_source");
    if (!ski_valid_file_path(file.path)) return oxv::fail("invalid_file_path");
    // The limit is 8388608 bytes (8 MiB) for each file, not for the skill as a whole.
    OXV_TRY(std::string bytes, http_get_limited(agent, file.url, kSkillFileByteLimit, "skill file"));
    // The manifest may give the digest in upper case or with blanks around it, and neither should
    // count as a mismatch.
    const std::string expected = oxv::text::ascii_lower(oxv::text::trim(file.sha256));
    if (oxv::crypto::sha256_hex(bytes) != expected) return oxv::fail("checksum_mismatch");
    files.emplace_back(file.path, std::move(bytes));
  }

  std::error_code ec;
  const auto root = market_skill_root();
  std::filesystem::create_directories(root, ec);
  if (ec) return oxv::fail("failed to create skills dir: " + ec.message());
  const auto skill_dir = root / std::string(skill_id);
  // True when this call made the folder, false when it was already there. `failed` relies on this:
  // it deletes the folder after a failed first install, but keeps one that may hold an earlier
  // version.
  const bool first_install = std::filesystem::create_directory(skill_dir, ec);
  if (ec) return oxv::fail("failed to create skill module dir: " + ec.message());
  // A first install that fails leaves no skill folder behind: one without an active version is a
  // broken skill to every reader of the skill root.
  auto failed = [&](std::string error) -> oxv::Result<SkillInstallResult> {
    if (first_install) (void)oxv::fs::remove_all(skill_dir);
    return oxv::fail(std::move(error));
  };
  // The version was checked above; it is used trimmed, as it names the folder.
  const std::string version(oxv::text::trim(entry->version));
  // For version "1.2.0" this is "1.2.0.tmp-install". It lies beside the version folder, so the
  // later rename stays within one directory. is_skill_folder knows the ending, so a staging folder
  // left by a killed process still shows the folder as a skill's.
  const auto staging = skill_dir / (version + ".tmp-install");
  // create_directory accepts a folder that already exists, so without this step files from an
  // interrupted install would end up in the new version.
  if (std::filesystem::exists(std::filesystem::symlink_status(staging, ec))) {
    if (auto removed = oxv::fs::remove_all(staging); !removed) {
      return failed("failed to clear stale staging dir: " + removed.error());
    }
  }
  std::filesystem::create_directory(staging, ec);
  if (ec) return failed("failed to create staging dir: " + ec.message());

  // The lambda is called on the spot. OXV_TRY_VOID returns from the lambda alone, so every staging
  // error reaches the cleanup below instead of leaving the function at once.
  auto staged = [&]() -> oxv::Status {
    for (const auto& [path, bytes] : files) {
      const auto target = staging / path;
      std::error_code dir_ec;
      // A path such as "docs/guide.md" needs its "docs" folder made first; for a file at the top
      // level this is the staging folder itself.
      std::filesystem::create_directories(target.parent_path(), dir_ec);
      if (dir_ec) return oxv::fail("failed to create skill subdir: " + dir_ec.message());
      OXV_TRY_VOID(ski_write_file(target, bytes, "failed to write skill file: "));
    }
    return ski_write_marker(staging, SkillMarker{std::string(skill_id), entry->version, entry->origin, ski_now_secs()});
  }();
  if (!staged) {
    (void)oxv::fs::remove_all(staging);
    return failed(staged.error());
  }

  const auto version_dir = skill_dir / version;
  // A rename cannot replace a folder that has files in it, so an earlier copy of the same version
  // goes first. Other versions stay: moving from 1.1.0 to 1.2.0 leaves the 1.1.0 folder in place.
  if (std::filesystem::exists(std::filesystem::symlink_status(version_dir, ec))) {
    if (auto removed = oxv::fs::remove_all(version_dir); !removed) {
      (void)oxv::fs::remove_all(staging);
      return failed("failed to remove previous install: " + removed.error());
    }
  }
  std::filesystem::rename(staging, version_dir, ec);
  if (ec) {
    (void)oxv::fs::remove_all(staging);
    return failed("failed to finalize install: " + ec.message());
  }
  // Comes after the rename because ".active-version" has to name a folder that exists. During an
  // upgrade it names the old version until this point.
  if (auto activated = set_active_skill_version(skill_dir, version); !activated) return failed(activated.error());
  // The count covers the manifest's files and leaves out the marker.
  return SkillInstallResult{entry->id, entry->version, version_dir.string(), files.size()};
}

// Lowers ASCII letters, keeps digits and turns each run of other characters into one "-". The
// result is empty or passes validate_skill_id. "My  Skill!" gives "my-skill"; a name without ASCII
// letters or digits gives "".
std::string skill_id_from_name(std::string_view name) {
  std::string id;
  bool separated = false;
  for (unsigned char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) {
      separated = true;
      continue;
    }
    // The dash is written when the next letter or digit arrives, not when the separator is seen,
    // so separators at the start or end of the name leave none.
    if (separated && !id.empty()) id += '-';
    separated = false;
    id += letter ? oxv::text::ascii_lower(static_cast<char>(c)) : static_cast<char>(c);
  }
  // Cutting at 64 can leave a dash as the last character, which the loop after it drops.
  if (id.size() > 64) id.resize(64);
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id;
}

oxv::Result<SkillCreateResult> skill_create(std::string_view name, std::string_view summary, std::string_view instructions) {
  if (oxv::text::trim(instructions).empty()) return oxv::fail("empty_instructions");
  if (auto refusal = linked_market_refusal("failed to create skills dir: ", "written")) return oxv::fail(std::move(*refusal));
  std::error_code ec;
  const auto root = market_skill_root();
  std::filesystem::create_directories(root, ec);
  if (ec) return oxv::fail("failed to create skills dir: " + ec.message());
  std::string id = skill_id_from_name(name);
  if (id.empty()) {
    // Takes the first free number: with custom-skill-1 and custom-skill-2 present, the id is
    // "custom-skill-3".
    for (uint64_t n = 1;; ++n) {
      id = fmt::format("custom-skill-{}", n);
      if (!std::filesystem::exists(std::filesystem::symlink_status(root / id, ec))) break;
    }
  }
  const auto skill_dir = root / id;
  // An existing skill is never overwritten. This also lets the cleanup below delete the whole
  // folder, as everything in it then comes from this call.
  if (std::filesystem::exists(std::filesystem::symlink_status(skill_dir, ec))) return oxv::fail("skill_exists");
  const auto version_dir = skill_dir / "0.1.0";
  std::string summary_line(summary);
  // The description must stay on one line, as skm_front_matter reads line by line. A summary of
  // "Reads\nname: x" would otherwise add a second name line, and the later one wins.
  for (char& c : summary_line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // The front matter's name is the id, not the text the user typed, so the catalog shows
  // "my-skill" for "My Skill!".
  const std::string text = "---\nname: " + id + "\ndescription: " + std::string(oxv::text::trim(summary_line)) +
                           "\n---\n\n" + std::string(oxv::text::trim_end(instructions)) + "\n";
  auto made = [&]() -> oxv::Status {
    std::error_code dir_ec;
    std::filesystem::create_directories(version_dir, dir_ec);
    if (dir_ec) return oxv::fail("failed to create skill dir: " + dir_ec.message());
    OXV_TRY_VOID(ski_write_file(version_dir / "SKILL.md", text, "failed to write SKILL.md: "));
    // The origin "user" keeps the skill in the catalog although its id is not on the allowlist.
    OXV_TRY_VOID(ski_write_marker(version_dir, SkillMarker{id, "0.1.0", "user", ski_now_secs()}));
    return set_active_skill_version(skill_dir, "0.1.0");
  }();
  if (!made) {
    // The folder did not exist before this call: nothing half-made (a skill without its active
    // version, or without its instructions) is left behind.
    (void)oxv::fs::remove_all(skill_dir);
    return oxv::fail(made.error());
  }
  return SkillCreateResult{id, version_dir.string()};
}

oxv::Status skill_uninstall(std::string_view skill_id) {
  OXV_TRY_VOID(validate_skill_id(skill_id));
  const auto root = market_skill_root();
  const auto skill_dir = root / std::string(skill_id);
  std::error_code ec;
  // A link in place of the skill root, or of the market folder above it, would carry the removal into
  // whatever folder it names.
  if (auto refusal = linked_market_refusal("failed to remove skill: ", "removed")) return oxv::fail(std::move(*refusal));
  const auto status = std::filesystem::symlink_status(skill_dir, ec);
  // Removing a skill that is not there succeeds, so a removal can be repeated.
  if (!std::filesystem::exists(status)) return {};
  auto remove = [](const std::filesystem::path& path) -> oxv::Status {
    if (auto removed = oxv::fs::remove_all(path); !removed) return oxv::fail("failed to remove skill: " + removed.error());
    return {};
  };
  // A link (or a file) in the skill root is removed itself, never what it points at.
  if (!std::filesystem::is_directory(status)) return remove(skill_dir);
  // A linked version folder is removed as the link (with the rest of the skill folder), never emptied.
  // What makes the skill count as installed goes last: the active version's SKILL.md and then
  // ".active-version". A removal that fails part way leaves a skill that still lists as installed,
  // and one that succeeds leaves nothing.
  const auto active = active_skill_version_dir(skill_dir);
  // Without a usable active version this is an empty path, which matches no entry, so everything
  // but ".active-version" goes in the next step.
  const auto active_name = active ? active->filename() : std::filesystem::path();
  OXV_TRY_VOID(ski_remove_children_except(skill_dir, {".active-version", active_name}));
  if (active) {
    // Empties the version folder around SKILL.md, since active_skill_version_dir needs that file
    // to count the skill as installed. The folder itself follows once the rest is gone.
    OXV_TRY_VOID(ski_remove_children_except(*active, {"SKILL.md"}));
    OXV_TRY_VOID(remove(*active));
  }
  OXV_TRY_VOID(remove(skill_dir / ".active-version"));
  return remove(skill_dir);
}

}  // namespace skills_market
