/*
 * Stores browser data folders per project and keeps a JSON index beside them that says which ones
 * exist. The public operations share one path: check the ids, take the lock, walk the folders from
 * the root down, read the index from disk, and only then act on it. No index is cached between
 * calls, so the file is the sole record and the lock must be held from reading it to writing it
 * back. Creating makes the folder before its entry and removing deletes the folder before its
 * entry, which decides what a failure halfway leaves behind.
 */
#include "browser_profile/browser_profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/clock.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"

namespace browser_profile {
namespace {

namespace fsys = std::filesystem;

// Compares plain ASCII ranges, so the locale plays no part and bytes of multi-byte UTF-8
// characters are refused. The stricter rule for the first character keeps out names such as
// ".hidden" or "-x".
bool bp_is_name_char(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (first) return alnum;
  return alnum || c == '-' || c == '.' || c == ':' || c == '_';
}

// Only a missing entry counts; a permission error or a file in a folder's place stays a real
// failure for the callers.
bool bp_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// A plain, relative component: names only, no root, no "." or "..".
bool bp_plain_component(const std::string& component) {
  // An empty path has no parts, so the loop below would run zero times and accept it.
  if (component.empty()) return false;
  const fsys::path path(component);
  // Joining a rooted path with "/" discards the left side: "base" / "/etc" is "/etc", which would
  // leave the folder being walked.
  if (path.has_root_name() || path.has_root_directory()) return false;
  for (const auto& part : path) {
    // A trailing separator shows up as an empty last part, so "a/" is refused as well.
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return false;
  }
  return true;
}

// Returns a copy, so the result does not depend on `object` staying alive. A key holding null
// counts as present and fails only at the caller's type check.
oxv::Result<oxv::Json> bp_required(const oxv::Json& object, const char* key) {
  if (!object.is_object()) return oxv::fail("expected an object");
  auto it = object.find(key);
  if (it == object.end()) return oxv::fail(std::string("missing field `") + key + "`");
  return *it;
}

oxv::Result<std::string> bp_text(const oxv::Json& object, const char* key) {
  OXV_TRY(const oxv::Json value, bp_required(object, key));
  if (!value.is_string()) return oxv::fail(std::string("invalid type for `") + key + "`, expected a string");
  return value.get<std::string>();
}

// Strict about the fields it reads and silent about unknown ones; one bad entry fails the whole
// index instead of being dropped. Version and project are only read here, load_index compares
// them.
oxv::Result<BrowserProfileIndex> bp_decode_index(const oxv::Json& value) {
  BrowserProfileIndex index;
  OXV_TRY(index.schema_version, bp_text(value, "schema_version"));
  OXV_TRY(index.project_id, bp_text(value, "project_id"));
  OXV_TRY(const oxv::Json entries, bp_required(value, "entries"));
  if (!entries.is_array()) return oxv::fail("invalid type for `entries`, expected an array");
  for (const auto& item : entries) {
    BrowserProfileEntry entry;
    OXV_TRY(entry.profile_id, bp_text(item, "profile_id"));
    OXV_TRY(entry.display_name, bp_text(item, "display_name"));
    OXV_TRY(const oxv::Json created, bp_required(item, "created_at_ms"));
    // Refuses -1 and 1.5 before get<uint64_t>, which would convert them without an error. The
    // second half admits a non-negative number that is stored as signed.
    if (!created.is_number_unsigned() && !(created.is_number_integer() && created.get<int64_t>() >= 0)) {
      return oxv::fail("invalid type for `created_at_ms`: " + oxv::json::compact(created) + ", expected u64");
    }
    entry.created_at_ms = created.get<uint64_t>();
    index.entries.push_back(std::move(entry));
  }
  return index;
}

uint64_t bp_now_ms() { return oxv::clock::now_ms(); }

}  // namespace

// The keys must match those bp_decode_index requires, or an index written here could not be read
// back.
oxv::Json BrowserProfileEntry::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["profile_id"] = profile_id;
  out["display_name"] = display_name;
  out["created_at_ms"] = created_at_ms;
  return out;
}

oxv::Json BrowserProfileIndex::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["schema_version"] = schema_version;
  out["project_id"] = project_id;
  oxv::Json list = oxv::Json::array();
  for (const auto& entry : entries) list.push_back(entry.to_json());
  out["entries"] = std::move(list);
  return out;
}

// The id becomes a folder name, and no path separator is among the permitted characters. The ".."
// test also refuses harmless-looking names: "a.b" passes, "a..b" does not. The limit counts bytes.
oxv::Status validate_id(std::string_view label, std::string_view value) {
  bool ok = !value.empty() && value.size() <= kMaxIdBytes && value.find("..") == std::string_view::npos;
  for (std::size_t i = 0; ok && i < value.size(); ++i) ok = bp_is_name_char(value[i], i == 0);
  if (!ok) return oxv::fail(std::string(label) + " is invalid");
  return {};
}

// Unlike the mode given to mkdir, the one set by chmod is not reduced by the process's umask, so
// the result is exactly 0700.
oxv::Status restrict_dir_permissions(const fsys::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0)
    return oxv::fail(std::string("failed to restrict directory permissions: ") + std::strerror(errno));
  return {};
}

std::shared_ptr<ProfileStore> ProfileStore::make_default() {
  namespace s = oxv::settings;
  if (auto app_home = s::get("OXVANTIS_HOME")) return std::make_shared<ProfileStore>(fsys::path(*app_home) / "office");
  // With neither variable set the root stays relative, and locate resolves it against the current
  // folder at each call.
  fsys::path home = ".";
  if (auto value = s::get("HOME")) {
    home = *value;
  } else if (auto profile = s::get("USERPROFILE")) {
    home = *profile;
  }
  return std::make_shared<ProfileStore>(home / ".oxvantis" / "office");
}

std::shared_ptr<ProfileStore> shared_store() {
  // Built once, even when threads race for the first call; settings changed later do not move the
  // root. Sharing one object matters because the lock belongs to the object: two stores on the
  // same root would not exclude each other.
  static const std::shared_ptr<ProfileStore> store = ProfileStore::make_default();
  return store;
}

// Walks down one component at a time, checking each folder before stepping into it. Without
// `create` the walk ends at the first missing part and changes nothing on disk.
oxv::Result<ProfileStore::Located> ProfileStore::locate(const std::vector<std::string>& components,
                                                        bool create) const {
  std::error_code ec;
  // The root's own path may pass through links, since it is resolved here; the components below it
  // may not be links.
  fsys::path root = fsys::canonical(root_, ec);
  if (ec) {
    if (!bp_not_found(ec)) return oxv::fail("failed to resolve office root: " + ec.message());
    if (!create) {
      fsys::path unchecked = root_;
      for (const auto& component : components) unchecked /= component;
      return Located{unchecked, false};
    }
    fsys::create_directories(root_, ec);
    if (ec) return oxv::fail("failed to create browser profile office root: " + ec.message());
    // Only a root made by this call gets its mode set; one that already exists keeps its own.
    OXV_TRY_VOID(restrict_dir_permissions(root_));
    root = fsys::canonical(root_, ec);
    if (ec) return oxv::fail("failed to resolve office root: " + ec.message());
  }
  if (!fsys::is_directory(root, ec)) return oxv::fail("office root is not a directory");

  fsys::path current = root;
  bool created_last = false;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (!bp_plain_component(components[i])) return oxv::fail("invalid browser profile storage component");
    const fsys::path next = current / components[i];
    // Reset at each step, so the final value speaks of the last component alone.
    created_last = false;
    // Does not follow links, so a link is refused by the type check below even when it points to a
    // folder.
    const auto status = fsys::symlink_status(next, ec);
    if (ec && !bp_not_found(ec)) return oxv::fail("failed to inspect browser profile directory: " + ec.message());
    // A missing entry can show as an error code or as the type not_found, so both are tested.
    if (!ec && status.type() != fsys::file_type::not_found) {
      if (status.type() != fsys::file_type::directory)
        return oxv::fail("browser profile storage path is not a trusted directory: " + next.string());
    } else {
      if (!create) {
        // The remaining parts are joined without passing bp_plain_component, so callers should
        // validate their ids first, as the store's operations do.
        fsys::path unchecked = next;
        for (std::size_t j = i + 1; j < components.size(); ++j) unchecked /= components[j];
        return Located{unchecked, false};
      }
      if (::mkdir(next.c_str(), 0700) != 0) {
        // Another process may have made the entry since the look above, as the lock covers this
        // process only. It then does not count as created here, and create will not delete it when
        // rolling back.
        if (errno != EEXIST)
          return oxv::fail(std::string("failed to create browser profile directory: ") + std::strerror(errno));
      } else {
        created_last = true;
      }
      OXV_TRY_VOID(restrict_dir_permissions(next));
      // After EEXIST the entry could be a file or a link, so its type is looked up again.
      const auto again = fsys::symlink_status(next, ec);
      if (ec) return oxv::fail("failed to verify browser profile directory: " + ec.message());
      if (again.type() != fsys::file_type::directory) return oxv::fail("browser profile directory became untrusted");
    }
    const fsys::path resolved = fsys::canonical(next, ec);
    if (ec) return oxv::fail("failed to resolve browser profile directory: " + ec.message());
    if (!oxv::fs::is_within(resolved, root)) return oxv::fail("browser profile directory escapes office root");
    // The next step extends the resolved path, so the containment check just made holds for the
    // prefix of the next one.
    current = resolved;
  }
  return Located{current, created_last};
}

oxv::Result<fsys::path> ProfileStore::storage_dir(const std::vector<std::string>& components, bool create) const {
  OXV_TRY(Located located, locate(components, create));
  return located.path;
}

// A missing file, or a missing project folder, yields an empty index with the current schema
// version, so a new project needs no set-up.
oxv::Result<BrowserProfileIndex> ProfileStore::load_index(std::string_view project_id,
                                                          const fsys::path& project_dir) const {
  const fsys::path file = project_dir / std::string(kIndexFileName);
  std::error_code ec;
  const auto status = fsys::symlink_status(file, ec);
  if ((ec && bp_not_found(ec)) || (!ec && status.type() == fsys::file_type::not_found)) {
    BrowserProfileIndex empty;
    empty.project_id = std::string(project_id);
    return empty;
  }
  if (ec) return oxv::fail("inspect browser profile index failed: " + ec.message());
  if (status.type() != fsys::file_type::regular) return oxv::fail("browser profile index is not a trusted file");
  // Refusing links at the open as well covers an entry replaced after the type check above.
  auto fd = oxv::fs::open_regular_file(file, /*no_follow=*/true);
  if (!fd) return oxv::fail("read browser profile index failed: " + fd.error().cause);
  auto text = oxv::fs::read_open_file(*fd);
  ::close(*fd);
  if (!text) return oxv::fail("read browser profile index failed: " + text.error().cause);
  auto parsed = oxv::json::parse(*text);
  if (!parsed) return oxv::fail("decode browser profile index failed: " + parsed.error());
  auto index = bp_decode_index(*parsed);
  if (!index) return oxv::fail("decode browser profile index failed: " + index.error());
  // An exact match, not a range: "1.0.1" would be refused too.
  if (index->schema_version != kSchemaVersion) return oxv::fail("unsupported browser profile index schema version");
  // Catches an index that was copied or moved from another project's folder.
  if (index->project_id != project_id) return oxv::fail("browser profile index project_id mismatch");
  return std::move(*index);
}

// Takes no lock itself. Callers hold it from load_index up to this call, otherwise two changes
// could each write back a list lacking the other's entry.
oxv::Status ProfileStore::write_index(const fsys::path& project_dir, const BrowserProfileIndex& index) const {
  // Replaced whole through a temporary sibling: a crash mid-write must not leave an index that no
  // operation of the project can read any more.
  auto written = oxv::fs::write_atomic(project_dir / std::string(kIndexFileName), oxv::json::pretty(index.to_json()));
  if (!written) return oxv::fail("write browser profile index failed: " + written.error().cause);
  return {};
}

// Looks up without creating, so listing an unknown project returns an empty list and leaves no
// folder behind.
oxv::Result<std::vector<BrowserProfileEntry>> ProfileStore::list(std::string_view project_id) {
  OXV_TRY_VOID(validate_id("project_id", project_id));
  OXV_TRY(auto guard, lock_.lock());
  OXV_TRY(const fsys::path folder, storage_dir({"browser_profiles", std::string(project_id)}, false));
  OXV_TRY(BrowserProfileIndex index, load_index(project_id, folder));
  return std::move(index.entries);
}

oxv::Result<BrowserProfileEntry> ProfileStore::create(std::string_view project_id, std::string_view profile_id,
                                                      std::string_view display_name) {
  OXV_TRY_VOID(validate_id("project_id", project_id));
  OXV_TRY_VOID(validate_id("profile_id", profile_id));
  // This name passes validate_id, but the profile's folder would take the very path of the index
  // file in the project folder.
  if (profile_id == kIndexFileName) return oxv::fail("profile_id conflicts with the profile index file");
  // A long name is cut, not refused: of 130 characters the first 120 are kept.
  const std::string name(oxv::text::first_chars(display_name, kMaxDisplayNameChars));
  if (name.empty()) return oxv::fail("profile display_name must not be empty");
  OXV_TRY(auto guard, lock_.lock());
  const std::string project(project_id), profile(profile_id);
  OXV_TRY(const fsys::path folder, storage_dir({"browser_profiles", project}, true));
  OXV_TRY(BrowserProfileIndex index, load_index(project_id, folder));
  // Checked before the profile's folder is touched, so a duplicate id leaves the existing profile
  // as it was.
  const bool exists = std::any_of(index.entries.begin(), index.entries.end(),
                                  [&](const BrowserProfileEntry& e) { return e.profile_id == profile_id; });
  if (exists) return oxv::fail("browser profile already exists");
  // A folder already there without an entry is taken over as it is.
  OXV_TRY(const Located dir, locate({"browser_profiles", project, profile}, true));
  BrowserProfileEntry entry{profile, name, bp_now_ms()};
  index.entries.push_back(entry);
  if (auto written = write_index(folder, index); !written) {
    // Only a folder this call made is removed: one taken over may hold an earlier profile's data.
    if (dir.created_last) (void)oxv::fs::remove_all(dir.path);
    return oxv::fail(written.error());
  }
  return entry;
}

// The entry goes last. If deleting the folder fails, the profile stays listed and the call can be
// repeated; if writing the index fails, a repeat finds no folder and just drops the entry.
oxv::Status ProfileStore::remove(std::string_view project_id, std::string_view profile_id,
                                 const std::optional<fsys::path>& active_profile_dir) {
  OXV_TRY_VOID(validate_id("project_id", project_id));
  OXV_TRY_VOID(validate_id("profile_id", profile_id));
  OXV_TRY(auto guard, lock_.lock());
  const std::string project(project_id), profile(profile_id);
  OXV_TRY(const fsys::path folder, storage_dir({"browser_profiles", project}, false));
  OXV_TRY(BrowserProfileIndex index, load_index(project_id, folder));
  auto found = std::find_if(index.entries.begin(), index.entries.end(),
                            [&](const BrowserProfileEntry& e) { return e.profile_id == profile_id; });
  if (found == index.entries.end()) return oxv::fail("browser profile not found");
  OXV_TRY(const fsys::path dir, storage_dir({"browser_profiles", project, profile}, false));
  if (active_profile_dir) {
    // Both sides are resolved so that a link and its target compare equal. A path that cannot be
    // resolved, such as a missing folder, is compared by its text, where normalising makes
    // "/d/x/../p" equal "/d/p".
    std::error_code ec;
    fsys::path active = fsys::canonical(*active_profile_dir, ec);
    if (ec) active = *active_profile_dir;
    fsys::path target = fsys::canonical(dir, ec);
    if (ec) target = dir;
    if (oxv::fs::normalize_lexical(active) == oxv::fs::normalize_lexical(target))
      return oxv::fail("browser_profile_in_use");
  }
  std::error_code ec;
  // The path may be unchecked if a part was missing, so its type is looked up before deleting. A
  // missing folder is no error: only the entry remains to be removed.
  const auto status = fsys::symlink_status(dir, ec);
  if (ec && !bp_not_found(ec)) return oxv::fail("inspect browser profile directory failed: " + ec.message());
  if (!ec && status.type() == fsys::file_type::directory) {
    if (auto removed = oxv::fs::remove_all(dir); !removed)
      return oxv::fail("remove browser profile directory failed: " + removed.error());
  } else if (!ec && status.type() != fsys::file_type::not_found) {
    return oxv::fail("browser profile directory is not a trusted directory: " + dir.string());
  }
  index.entries.erase(found);
  return write_index(folder, index);
}

// The index decides, not the disk: a folder without an entry is "not found", while a listed
// profile whose folder has vanished gets a new, empty one. The project folder is made even when
// the lookup then fails.
oxv::Result<fsys::path> ProfileStore::resolve(std::string_view project_id, std::string_view profile_id) {
  OXV_TRY_VOID(validate_id("project_id", project_id));
  OXV_TRY_VOID(validate_id("profile_id", profile_id));
  OXV_TRY(auto guard, lock_.lock());
  const std::string project(project_id), profile(profile_id);
  OXV_TRY(const fsys::path folder, storage_dir({"browser_profiles", project}, true));
  OXV_TRY(BrowserProfileIndex index, load_index(project_id, folder));
  const bool listed = std::any_of(index.entries.begin(), index.entries.end(),
                                  [&](const BrowserProfileEntry& e) { return e.profile_id == profile_id; });
  if (!listed) return oxv::fail("browser profile not found");
  return storage_dir({"browser_profiles", project, profile}, true);
}

}  // namespace browser_profile
