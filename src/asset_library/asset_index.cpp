/*
 * Turns research manifests and stored inspections from JSON into checked records, keeps the
 * inspection index on disk, and ranks catalog assets for a request. Inspection results enter
 * through persist_inspection_results, which loads the index, merges the new entries under a
 * process-wide lock and replaces the file by a rename. apply_inspection_index later lays the
 * stored entries over catalog records by path key, and select filters and scores the records so
 * enriched. Throughout the merge and the overlay, protected evidence stays protected and is held
 * to preserve and contain.
 */
#include "asset_library/asset_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "common/fs.h"
#include "common/text.h"

namespace asset_library {

namespace fsys = std::filesystem;

namespace {

// The wording completes the "invalid type" messages. Signed and unsigned integers both fall to the
// default case.
std::string index_kind_name(const oxv::Json& value) {
  switch (value.type()) {
    case oxv::Json::value_t::null: return "null";
    case oxv::Json::value_t::boolean: return "a boolean";
    case oxv::Json::value_t::string: return "a string";
    case oxv::Json::value_t::array: return "a sequence";
    case oxv::Json::value_t::object: return "a map";
    case oxv::Json::value_t::number_float: return "a floating point number";
    default: return "an integer";
  }
}

oxv::Status index_invalid_type(const oxv::Json& value, std::string_view expected) {
  return std::unexpected("invalid type: " + index_kind_name(value) + ", expected " + std::string(expected));
}

oxv::Status index_read_text(const oxv::Json& value, std::string& out) {
  if (!value.is_string()) return index_invalid_type(value, "a string");
  out = value.get<std::string>();
  return {};
}

// Accepts an integer held as signed as long as it is not negative, since JSON built in code may
// hold it that way. The range is checked before the cast: with a 32-bit T, 4294967296 is refused
// rather than wrapped to 0. A float such as 3.0 is an invalid type, and -1 gets its own message.
template <typename T>
oxv::Status index_read_unsigned(const oxv::Json& value, T& out) {
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max())
      return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " +
                             std::to_string(sizeof(T) * 8) + "-bit unsigned integer");
    out = static_cast<T>(n);
    return {};
  }
  if (value.is_number_integer())
    return std::unexpected("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) +
                           "`, expected an unsigned integer");
  return index_invalid_type(value, "an unsigned integer");
}

// One member of a record read from text: its name and how its value is read.
template <typename Record>
struct IndexMember {
  std::string_view name;
  std::function<oxv::Status(const oxv::Json&, Record&)> read;
};

// Reads a record from either of two shapes. An array is positional, so its elements follow the
// order of `members`, and a short one leaves the remaining fields at their defaults: ["p1", "u"]
// read as a page sets id and url only. An object is matched by name, where unknown keys are
// ignored and absent ones keep their defaults. The first member that fails ends the reading.
template <typename Record>
oxv::Result<Record> index_read_record(const oxv::Json& value, const std::vector<IndexMember<Record>>& members,
                                      std::string_view record_name) {
  Record out;
  if (value.is_array()) {
    if (value.size() > members.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(record_name) + " with " + std::to_string(members.size()) + " elements");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto status = members[i].read(value[i], out); !status) return std::unexpected(status.error());
    return out;
  }
  if (!value.is_object()) return std::unexpected(index_invalid_type(value, "struct " + std::string(record_name)).error());
  for (const auto& [key, member] : value.items()) {
    for (const auto& known : members) {
      if (known.name != key) continue;
      if (auto status = known.read(member, out); !status) return std::unexpected(status.error());
    }
  }
  return out;
}

// The order is part of the format, because a record written as an array is read by position.
// Inserting a member anywhere but at the end shifts the meaning of such arrays.
const std::vector<IndexMember<ResearchPageIndex>>& page_members() {
  static const std::vector<IndexMember<ResearchPageIndex>> members{
      {"id", [](const oxv::Json& v, ResearchPageIndex& r) { return index_read_text(v, r.id); }},
      {"url", [](const oxv::Json& v, ResearchPageIndex& r) { return index_read_text(v, r.url); }},
      {"source_role", [](const oxv::Json& v, ResearchPageIndex& r) { return index_read_text(v, r.source_role); }},
  };
  return members;
}

// Positional like page_members, so width and height are elements 6 and 7 counted from 0. Text
// members are stored as read; a path or hash is not checked for form here.
const std::vector<IndexMember<ResearchAssetIndex>>& asset_members() {
  static const std::vector<IndexMember<ResearchAssetIndex>> members{
      {"id", [](const oxv::Json& v, ResearchAssetIndex& r) { return index_read_text(v, r.id); }},
      {"url", [](const oxv::Json& v, ResearchAssetIndex& r) { return index_read_text(v, r.url); }},
      {"local_path", [](const oxv::Json& v, ResearchAssetIndex& r) { return index_read_text(v, r.local_path); }},
      {"source_page", [](const oxv::Json& v, ResearchAssetIndex& r) { return index_read_text(v, r.source_page); }},
      {"alt", [](const oxv::Json& v, ResearchAssetIndex& r) { return index_read_text(v, r.alt); }},
      {"mime", [](const oxv::Json& v, ResearchAssetIndex& r) { return index_read_text(v, r.mime); }},
      {"width", [](const oxv::Json& v, ResearchAssetIndex& r) { return index_read_unsigned(v, r.width); }},
      {"height", [](const oxv::Json& v, ResearchAssetIndex& r) { return index_read_unsigned(v, r.height); }},
      {"sha256", [](const oxv::Json& v, ResearchAssetIndex& r) { return index_read_text(v, r.sha256); }},
      {"asset_role", [](const oxv::Json& v, ResearchAssetIndex& r) { return index_read_text(v, r.asset_role); }},
  };
  return members;
}

// Replaces whatever `out` held. One bad element fails the whole list, and the elements read before
// it stay in `out`, which matters little because the callers drop the record on an error.
template <typename Item>
oxv::Status index_read_list(const oxv::Json& value, std::vector<Item>& out,
                            const std::vector<IndexMember<Item>>& members, std::string_view name) {
  if (!value.is_array()) return index_invalid_type(value, "a sequence");
  out.clear();
  for (const auto& element : value) {
    auto item = index_read_record<Item>(element, members, name);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return {};
}

// The nested lists are read through the member tables of their own item types, so a manifest error
// carries the text of the innermost failure without saying which element it came from.
const std::vector<IndexMember<ResearchManifestIndex>>& manifest_members() {
  static const std::vector<IndexMember<ResearchManifestIndex>> members{
      {"schema_version",
       [](const oxv::Json& v, ResearchManifestIndex& r) { return index_read_unsigned(v, r.schema_version); }},
      {"seed_url", [](const oxv::Json& v, ResearchManifestIndex& r) { return index_read_text(v, r.seed_url); }},
      {"retrieved_at_epoch_ms",
       [](const oxv::Json& v, ResearchManifestIndex& r) { return index_read_unsigned(v, r.retrieved_at_epoch_ms); }},
      {"pages",
       [](const oxv::Json& v, ResearchManifestIndex& r) {
         return index_read_list(v, r.pages, page_members(), "ResearchPageIndex");
       }},
      {"assets",
       [](const oxv::Json& v, ResearchManifestIndex& r) {
         return index_read_list(v, r.assets, asset_members(), "ResearchAssetIndex");
       }},
  };
  return members;
}

template <typename Record>
oxv::Result<Record> index_read_text_record(std::string_view text, const std::vector<IndexMember<Record>>& members,
                                           std::string_view name) {
  // A repeated key is refused at parsing, so no member reader has to decide which of two values
  // counts.
  auto parsed = oxv::json::parse(text, {.repeated = oxv::json::RepeatedKeys::kRefuse});
  if (!parsed) return std::unexpected(parsed.error());
  return index_read_record<Record>(*parsed, members, name);
}

// Accepts a name as a plain string or as an object with that name as its single key and null as
// its value, so "crop" and {"crop": null} read the same. The position in `names` is cast straight
// to the enumerator, hence the table has to list the names in the order the enum declares them.
template <typename Enum, std::size_t N>
oxv::Result<Enum> index_read_enum(const oxv::Json& value, const std::array<std::string_view, N>& names) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(std::string("invalid type: map, expected map with a single key"));
    const auto it = value.begin();
    if (!it.value().is_null()) return std::unexpected(index_invalid_type(it.value(), "unit variant").error());
    name = it.key();
  } else {
    return std::unexpected(index_invalid_type(value, "string or map").error());
  }
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<Enum>(i);
  // The message lists the accepted names, for example "unknown variant `fill`, expected one of
  // `contain`, `cover`".
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) expected += (i == 0 ? "`" : ", `") + std::string(names[i]) + "`";
  return std::unexpected("unknown variant `" + name + "`, expected one of " + expected);
}

std::uint64_t index_now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Either sign is enough: an entry whose flag is false still counts as protected when its role is a
// protected one.
bool index_entry_protected(const StoredAssetInspection& entry) {
  return entry.protected_evidence || (entry.role && is_protected(*entry.role));
}

// Makes one line of text from a string or a list of strings; any other kind gives an empty text.
// ["a", 3, " b "] becomes "a | b". The 2000-character cap applies to the joined result, separators
// included.
std::string index_bounded_text(const oxv::Json& value) {
  std::string out;
  if (value.is_string()) {
    out = std::string(oxv::text::trim(value.get_ref<const std::string&>()));
  } else if (value.is_array()) {
    std::size_t taken = 0;
    for (const auto& element : value) {
      // Skipped elements count too, so the limit bounds the elements looked at and not just those
      // kept.
      if (taken++ >= 32) break;
      if (!element.is_string()) continue;
      const auto text = oxv::text::trim(element.get_ref<const std::string&>());
      if (text.empty()) continue;
      if (!out.empty()) out += " | ";
      out += text;
    }
  }
  return std::string(oxv::text::first_chars(out, 2000));
}

// Unlike index_bounded_text, this keeps the lines apart and caps each at 500 characters. A lone
// string becomes a list of one, and blank lines are left out.
std::vector<std::string> index_visible_text(const oxv::Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    const auto text = oxv::text::first_chars(oxv::text::trim(value.get_ref<const std::string&>()), 500);
    if (!text.empty()) out.emplace_back(text);
  } else if (value.is_array()) {
    std::size_t taken = 0;
    for (const auto& element : value) {
      if (taken++ >= 32) break;
      if (!element.is_string()) continue;
      const auto text = oxv::text::trim(element.get_ref<const std::string&>());
      if (!text.empty()) out.emplace_back(oxv::text::first_chars(text, 500));
    }
  }
  return out;
}

// Lets callers read optional members without checking first: a non-object or a missing name gives
// a shared null, which then fails the caller's type test. The result refers into `object`, so the
// object has to outlive it.
const oxv::Json& index_member(const oxv::Json& object, std::string_view name) {
  static const oxv::Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

std::string index_errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

const fsys::path& inspection_index_relative() {
  static const fsys::path relative = fsys::path(".oxvantis") / "assets" / "inspection-index.json";
  return relative;
}

// What a failed act on the index below the workspace met, with the path it concerns: a link (planted or
// swapped in) is named where it is.
std::string index_workspace_refusal(const WorkspaceDir& workspace, const fsys::path& relative,
                                    const oxv::fs::BeneathError& error) {
  // The link is looked up again by name to report it. It may have vanished since the failure, and
  // then the whole path is named instead.
  if (error.link_met())
    return "symlink ignored: " + workspace.shown(workspace.first_link(relative).value_or(relative)).string();
  return workspace.shown(relative).string() + ": " + error.cause();
}

// The index written as a temporary sibling in its folder (made, and reached, without following a link)
// and renamed over the old one, every step relative to that folder's descriptor and answered with its
// own text. A reader sees the old or the new whole file; a link at the index's name is replaced, never
// written through; on failure the temporary file goes and the index stays as it was.
oxv::Status index_write(const WorkspaceDir& ws, const std::string& text) {
  const fsys::path& relative = inspection_index_relative();
  const fsys::path parent = relative.parent_path();
  auto folder = ws.dir.make_dirs(parent);
  if (!folder) return std::unexpected("asset inspection dir: " + index_workspace_refusal(ws, parent, folder.error()));
  const std::string name = relative.filename().string();
  const std::string temp = oxv::fs::temp_sibling_name(name);
  // O_EXCL makes an entry already present under the temporary name an error, so nothing that
  // exists is opened or truncated.
  auto created = folder->open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!created) {
    const std::string refusal = index_workspace_refusal(ws, parent / temp, created.error());
    return std::unexpected("asset inspection temp create: " + refusal);
  }
  int fd = *created;
  const std::string shown = ws.shown(parent / temp).string();
  // Every failure after the temporary file exists leaves through here. Callers build the message,
  // errno included, before the call, so the close and the removal cannot change the reported
  // cause.
  const auto discard = [&](std::string message) -> oxv::Status {
    if (fd >= 0) ::close(fd);
    (void)folder->remove(temp);
    return std::unexpected(std::move(message));
  };
  // A write may take only part of the text, so the loop goes on from `done`. An interrupted call
  // is simply repeated.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard("asset inspection temp write: " + shown + ": " + index_errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  // The content has to reach the disk before the rename; otherwise a crash could leave the index
  // name pointing at a file that was never fully stored.
  if (::fsync(fd) != 0) return discard("asset inspection temp sync: " + shown + ": " + index_errno_text(errno));
  // Setting fd to -1 first keeps discard from closing the same descriptor twice if this close
  // reports an error. By then the number could belong to a file opened by another thread.
  const int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) return discard("asset inspection temp write: " + shown + ": " + index_errno_text(errno));
  if (auto renamed = folder->rename(temp, *folder, name); !renamed)
    return discard("asset inspection replace: " + index_workspace_refusal(ws, relative, renamed.error()));
  (void)::fsync(folder->fd());
  return {};
}

}  // namespace

oxv::Result<ResearchManifestIndex> read_research_manifest_index(std::string_view text) {
  return index_read_text_record(text, manifest_members(), "ResearchManifestIndex");
}
oxv::Result<ResearchPageIndex> read_research_page_index(std::string_view text) {
  return index_read_text_record(text, page_members(), "ResearchPageIndex");
}
oxv::Result<ResearchAssetIndex> read_research_asset_index(std::string_view text) {
  return index_read_text_record(text, asset_members(), "ResearchAssetIndex");
}

// The table below is in enumerator order, as index_read_enum needs. Names are matched exactly,
// including case; the looser parse_role is used for inspection results instead.
oxv::Result<AssetRole> read_asset_role(const oxv::Json& value) {
  static constexpr std::array<std::string_view, 9> names{"logo",  "certificate", "screenshot", "product-render", "photo",
                                                        "evidence", "diagram",  "concept-visual", "unknown"};
  return index_read_enum<AssetRole>(value, names);
}
oxv::Result<AssetTreatment> read_asset_treatment(const oxv::Json& value) {
  static constexpr std::array<std::string_view, 3> names{"preserve", "crop", "regenerate"};
  return index_read_enum<AssetTreatment>(value, names);
}
oxv::Result<AssetFit> read_asset_fit(const oxv::Json& value) {
  static constexpr std::array<std::string_view, 2> names{"contain", "cover"};
  return index_read_enum<AssetFit>(value, names);
}

// Names in `keep` without an entry have no effect; an empty set clears the index.
void AssetInspectionIndex::retain(const std::set<std::string>& keep) {
  std::erase_if(assets, [&](const auto& entry) { return !keep.contains(entry.first); });
}

// Every member is optional and unknown ones are ignored, but a known member of the wrong type
// fails the record. Unlike the research records, the array shape is not accepted.
oxv::Result<AssetInspection> read_asset_inspection(const oxv::Json& value) {
  if (!value.is_object()) return std::unexpected(index_invalid_type(value, "struct AssetInspection").error());
  AssetInspection out;
  for (const auto& [key, member] : value.items()) {
    oxv::Status status;
    if (key == "subject") status = index_read_text(member, out.subject);
    else if (key == "prompt_seed") status = index_read_text(member, out.prompt_seed);
    else if (key == "reason") status = index_read_text(member, out.reason);
    else if (key == "crop_safe") {
      // Null means unknown, which is not the same as false: a false crop_safe changes treatment
      // and fit when results are stored.
      if (member.is_null()) out.crop_safe.reset();
      else if (member.is_boolean()) out.crop_safe = member.get<bool>();
      else status = index_invalid_type(member, "a boolean");
    } else if (key == "visible_text") {
      if (!member.is_array()) {
        status = index_invalid_type(member, "a sequence");
      } else {
        out.visible_text.clear();
        for (const auto& line : member) {
          std::string text;
          status = index_read_text(line, text);
          if (!status) break;
          out.visible_text.push_back(std::move(text));
        }
      }
    }
    if (!status) return std::unexpected("visible_text/" + key + ": " + status.error());
  }
  return out;
}

// Four members are required: path, updated_at_epoch_ms, protected_evidence and inspection. The
// rest may be absent, and role, treatment and fit may also be null, which leaves them unset. The
// flags are needed because a default value such as time 0 cannot be told from one that was read.
oxv::Result<StoredAssetInspection> read_stored_asset_inspection(const oxv::Json& value) {
  if (!value.is_object()) return std::unexpected(index_invalid_type(value, "struct StoredAssetInspection").error());
  StoredAssetInspection out;
  bool has_path = false, has_time = false, has_protected = false, has_inspection = false;
  for (const auto& [key, member] : value.items()) {
    oxv::Status status;
    if (key == "path") {
      status = index_read_text(member, out.path);
      has_path = true;
    } else if (key == "updated_at_epoch_ms") {
      status = index_read_unsigned(member, out.updated_at_epoch_ms);
      has_time = true;
    } else if (key == "role") {
      if (!member.is_null()) {
        auto role = read_asset_role(member);
        if (!role) status = std::unexpected(role.error());
        else out.role = *role;
      }
    } else if (key == "protected_evidence") {
      if (member.is_boolean()) out.protected_evidence = member.get<bool>();
      else status = index_invalid_type(member, "a boolean");
      has_protected = true;
    } else if (key == "treatment") {
      if (!member.is_null()) {
        auto treatment = read_asset_treatment(member);
        if (!treatment) status = std::unexpected(treatment.error());
        else out.treatment = *treatment;
      }
    } else if (key == "fit") {
      if (!member.is_null()) {
        auto fit = read_asset_fit(member);
        if (!fit) status = std::unexpected(fit.error());
        else out.fit = *fit;
      }
    } else if (key == "focal_point") {
      status = index_read_text(member, out.focal_point);
    } else if (key == "inspection") {
      auto inspection = read_asset_inspection(member);
      if (!inspection) status = std::unexpected(inspection.error());
      else out.inspection = std::move(*inspection);
      has_inspection = true;
    }
    // The member name is put before the message at each level, so a bad role inside the index
    // reads "assets: role: unknown variant ...".
    if (!status) return std::unexpected(key + ": " + status.error());
  }
  if (!has_path) return std::unexpected(std::string("missing field `path`"));
  if (!has_time) return std::unexpected(std::string("missing field `updated_at_epoch_ms`"));
  if (!has_protected) return std::unexpected(std::string("missing field `protected_evidence`"));
  if (!has_inspection) return std::unexpected(std::string("missing field `inspection`"));
  return out;
}

// Strict as a whole: one unreadable entry fails the index instead of being dropped. The schema
// number is only read here; load_inspection_index decides which one is accepted.
oxv::Result<AssetInspectionIndex> read_asset_inspection_index(const oxv::Json& value) {
  if (!value.is_object()) return std::unexpected(index_invalid_type(value, "struct AssetInspectionIndex").error());
  AssetInspectionIndex out;
  bool has_schema = false, has_time = false, has_assets = false;
  for (const auto& [key, member] : value.items()) {
    oxv::Status status;
    if (key == "schema_version") {
      status = index_read_unsigned(member, out.schema_version);
      has_schema = true;
    } else if (key == "updated_at_epoch_ms") {
      status = index_read_unsigned(member, out.updated_at_epoch_ms);
      has_time = true;
    } else if (key == "assets") {
      has_assets = true;
      if (!member.is_object()) {
        status = index_invalid_type(member, "a map");
      } else {
        for (const auto& [path, entry] : member.items()) {
          auto stored = read_stored_asset_inspection(entry);
          if (!stored) {
            status = std::unexpected(stored.error());
            break;
          }
          out.assets[path] = std::move(*stored);
        }
      }
    }
    if (!status) return std::unexpected(key + ": " + status.error());
  }
  if (!has_schema) return std::unexpected(std::string("missing field `schema_version`"));
  if (!has_time) return std::unexpected(std::string("missing field `updated_at_epoch_ms`"));
  if (!has_assets) return std::unexpected(std::string("missing field `assets`"));
  return out;
}

// The counterpart of read_stored_asset_inspection. Unset optional members and an empty focal point
// are left out, and the reader gives them back as unset or empty. The four required members are
// written even when they hold defaults, or the next load would fail.
oxv::Json stored_inspection_to_json(const StoredAssetInspection& entry) {
  oxv::Json out = oxv::Json::object();
  out["path"] = entry.path;
  out["updated_at_epoch_ms"] = entry.updated_at_epoch_ms;
  if (entry.role) out["role"] = role_name(*entry.role);
  out["protected_evidence"] = entry.protected_evidence;
  if (entry.treatment) out["treatment"] = treatment_name(*entry.treatment);
  if (entry.fit) out["fit"] = fit_name(*entry.fit);
  if (!entry.focal_point.empty()) out["focal_point"] = entry.focal_point;
  out["inspection"] = inspection_to_json(entry.inspection);
  return out;
}

oxv::Json inspection_index_to_json(const AssetInspectionIndex& index) {
  oxv::Json out = oxv::Json::object();
  out["schema_version"] = index.schema_version;
  out["updated_at_epoch_ms"] = index.updated_at_epoch_ms;
  oxv::Json assets = oxv::Json::object();
  for (const auto& [key, entry] : index.assets) assets[key] = stored_inspection_to_json(entry);
  out["assets"] = std::move(assets);
  return out;
}

fsys::path inspection_index_path(const fsys::path& workspace) { return workspace / inspection_index_relative(); }

// One mutex for the whole process, whichever workspace is meant. It is not recursive and
// load_inspection_index does not take it, which is what lets persist_inspection_results load while
// holding it.
std::mutex& inspection_index_lock() {
  static std::mutex lock;
  return lock;
}

// A file that does not exist is a success with an empty optional; unreadable or malformed content
// is an error. Callers can so start a new index in the first case without overwriting a damaged
// one in the second.
oxv::Result<std::optional<AssetInspectionIndex>> load_inspection_index(const WorkspaceDir& workspace) {
  const fsys::path& relative = inspection_index_relative();
  auto bytes = workspace.dir.read_file(relative);
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<AssetInspectionIndex>();
    return std::unexpected("asset inspection read: " + index_workspace_refusal(workspace, relative, bytes.error()));
  }
  auto parsed = oxv::json::parse(*bytes);
  if (!parsed) return std::unexpected("asset inspection decode: " + parsed.error());
  // The version is checked before the full read, so a file of another schema is reported as
  // unsupported and not as a list of missing or mistyped fields.
  const auto& schema = index_member(*parsed, "schema_version");
  if (!schema.is_number_integer() || (!schema.is_number_unsigned() && schema.get<std::int64_t>() < 0)) return std::unexpected(std::string("asset inspection schema_version missing"));
  const auto version = schema.get<std::uint64_t>();
  if (version != 1)
    return std::unexpected("asset inspection schema unsupported: " + std::to_string(version) + ", expected 1");
  auto index = read_asset_inspection_index(*parsed);
  if (!index) return std::unexpected("asset inspection schema invalid: " + index.error());
  return std::optional<AssetInspectionIndex>(std::move(*index));
}

// Overlays each record that has an entry under its path key and leaves the others as they were.
// Protection can only be added: an entry cannot lift it from a record that already has it.
void apply_inspection_index(const AssetInspectionIndex& index, std::vector<AssetRecord>& records) {
  for (auto& record : records) {
    const auto it = index.assets.find(path_key(record.path));
    if (it == index.assets.end()) continue;
    const auto& entry = it->second;
    auto make_protected = [&] {
      record.protected_evidence = true;
      record.treatment = AssetTreatment::preserve;
      record.fit = AssetFit::contain;
    };
    // For a protected record, the stored role is taken only if it is protected as well, so an
    // entry saying otherwise leaves the role alone. The entry's treatment and fit are ignored in
    // favour of preserve and contain.
    if (record.protected_evidence || is_protected(record.role)) {
      if (entry.role && is_protected(*entry.role)) record.role = *entry.role;
      make_protected();
    } else {
      if (entry.role) record.role = *entry.role;
      // The role may just have been replaced, so protection is judged on the new role and the
      // entry's flag together. Only when neither protects do the stored treatment and fit apply,
      // and unset ones leave the record's own values.
      if (entry.protected_evidence || (entry.role && is_protected(*entry.role)) || is_protected(record.role)) {
        make_protected();
      } else {
        record.protected_evidence = false;
        if (entry.treatment) record.treatment = *entry.treatment;
        if (entry.fit) record.fit = *entry.fit;
      }
    }
    // A blank focal point does not erase the record's own, whereas the inspection is replaced as a
    // whole.
    if (!oxv::text::trim(entry.focal_point).empty()) record.focal_point = entry.focal_point;
    record.inspection = entry.inspection;
  }
}

// Returns how many results were stored. Each result names its input by a 1-based "index", and
// results that cannot be matched to a regular file are skipped. All changes are made on a copy in
// memory and written once at the end, so an error on the way leaves the file untouched.
oxv::Result<std::size_t> persist_inspection_results(const fsys::path& workspace, const std::vector<oxv::Json>& inputs,
                                                    const oxv::Json& results) {
  if (!results.is_array()) return std::size_t{0};
  // Taken before loading, because load, merge and write form one step: two calls loading the same
  // old index would lose the entries of whichever wrote first.
  std::lock_guard guard(inspection_index_lock());
  auto opened = open_workspace_dir(workspace);
  if (!opened) return std::unexpected("asset inspection dir: " + opened.error());
  const WorkspaceDir& ws = *opened;
  auto loaded = load_inspection_index(ws);
  if (!loaded) return std::unexpected(loaded.error());
  AssetInspectionIndex index = loaded->value_or(AssetInspectionIndex::empty());
  const std::uint64_t now = index_now_ms();
  std::size_t stored = 0;
  std::size_t taken = 0;
  for (const auto& item : results) {
    // The count includes results that are skipped below, so a long list ends here even if few of
    // them were stored.
    if (taken++ >= kMaxInspectionEntries) break;
    const auto& number = index_member(item, "index");
    // Values built in code hold small positive numbers as signed integers; parsed text holds them unsigned.
    if (!number.is_number_integer() || (!number.is_number_unsigned() && number.get<std::int64_t>() < 0)) continue;
    const auto position = number.get<std::uint64_t>();
    // With 4 inputs, 1 to 4 are valid and refer to inputs[0] to inputs[3]; 0 and 5 are skipped.
    // Testing for less than 1 first also keeps `position - 1` from wrapping around.
    if (position < 1 || position > inputs.size()) continue;
    const auto& path_value = index_member(inputs[position - 1], "path");
    if (!path_value.is_string()) continue;
    const std::string raw_path = path_value.get<std::string>();
    // The canonical path is the key, so different spellings of one file share an entry. A path
    // that cannot be resolved ends the whole call, while one that resolves to something other than
    // a regular file is merely skipped.
    const auto canonical = oxv::fs::canonical(raw_path);
    if (!canonical) return std::unexpected("asset inspection path inaccessible " + raw_path + ": " + canonical.error());
    std::error_code ec;
    if (!fsys::is_regular_file(*canonical, ec)) continue;
    const std::string key = canonical->string();
    const auto earlier_it = index.assets.find(key);
    // This points into the index and is used only until the new entry is assigned below, which may
    // overwrite the very entry it refers to. If two results name the same file, the second sees
    // the first as its earlier entry.
    const StoredAssetInspection* earlier = earlier_it == index.assets.end() ? nullptr : &earlier_it->second;
    const bool earlier_protected = earlier != nullptr && index_entry_protected(*earlier);

    // The entry starts empty and replaces the earlier one entirely. Only role and protection can
    // carry over; an earlier treatment, fit, focal point or inspection is gone unless the new
    // result states it again.
    StoredAssetInspection entry;
    entry.path = key;
    entry.updated_at_epoch_ms = now;
    const auto& type_value = index_member(item, "asset_type");
    const auto parsed_role =
        type_value.is_string() ? parse_role(type_value.get_ref<const std::string&>()) : std::optional<AssetRole>();
    // Protection survives a later result. A new role is accepted only if it is protected too; a
    // missing, unknown or unprotected one keeps the earlier role, and a false "protected_evidence"
    // is not consulted.
    if (earlier_protected) {
      entry.role = parsed_role && is_protected(*parsed_role) ? parsed_role : earlier->role;
      entry.protected_evidence = true;
    } else {
      // Without earlier protection, a recognised role wins, then the earlier role, then none. The
      // flag is set by the result itself or by a protected role.
      entry.role = parsed_role ? parsed_role : (earlier != nullptr ? earlier->role : std::nullopt);
      const auto& flag = index_member(item, "protected_evidence");
      entry.protected_evidence = (flag.is_boolean() && flag.get<bool>()) || (entry.role && is_protected(*entry.role));
    }
    const auto& treatment_value = index_member(item, "recommended_treatment");
    // Words are compared trimmed and in lower case, so " Crop " counts as crop. An unknown word
    // leaves the treatment unset, and apply_inspection_index then keeps the record's own.
    if (treatment_value.is_string()) {
      const auto word = oxv::text::ascii_lower(oxv::text::trim(treatment_value.get_ref<const std::string&>()));
      if (word == "preserve") entry.treatment = AssetTreatment::preserve;
      else if (word == "crop") entry.treatment = AssetTreatment::crop;
      else if (word == "regenerate") entry.treatment = AssetTreatment::regenerate;
    }
    const auto& fit_value = index_member(item, "fit");
    if (fit_value.is_string()) {
      const auto word = oxv::text::ascii_lower(oxv::text::trim(fit_value.get_ref<const std::string&>()));
      if (word == "contain") entry.fit = AssetFit::contain;
      else if (word == "cover") entry.fit = AssetFit::cover;
    }
    const auto& crop_value = index_member(item, "crop_safe");
    if (crop_value.is_boolean()) entry.inspection.crop_safe = crop_value.get<bool>();
    // Only an explicit false matches; an unset crop_safe does not. It overrides the recommended
    // treatment and fit read above.
    if (entry.inspection.crop_safe == false) {
      entry.treatment = AssetTreatment::regenerate;
      entry.fit = AssetFit::cover;
    }
    // This has to come after the crop_safe rule. A protected asset with crop_safe false first gets
    // regenerate and cover, and ends with preserve and contain.
    if (entry.protected_evidence) {
      entry.treatment = AssetTreatment::preserve;
      entry.fit = AssetFit::contain;
    }
    entry.inspection.subject = index_bounded_text(index_member(item, "subject"));
    entry.inspection.prompt_seed = index_bounded_text(index_member(item, "prompt_seed"));
    entry.inspection.reason = index_bounded_text(index_member(item, "reason"));
    entry.focal_point = index_bounded_text(index_member(item, "focal_point"));
    entry.inspection.visible_text = index_visible_text(index_member(item, "visible_text"));
    index.assets[key] = std::move(entry);
    ++stored;
  }
  // Nothing accepted means no write, so the file and its time stay as they were, and no index is
  // created.
  if (stored == 0) return std::size_t{0};
  index.schema_version = 1;
  index.updated_at_epoch_ms = now;
  // Past the limit, the newest entries are kept. Entries stored by one call share the same time,
  // so the path decides between them and the choice does not depend on map order. The size test
  // guarantees that `order` has enough elements for the loop that fills `keep`.
  if (index.assets.size() > kMaxInspectionEntries) {
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const auto& [key, entry] : index.assets) order.emplace_back(entry.updated_at_epoch_ms, key);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    });
    std::set<std::string> keep;
    for (std::size_t i = 0; i < kMaxInspectionEntries; ++i) keep.insert(order[i].second);
    index.retain(keep);
  }
  OXV_TRY_VOID(index_write(ws, oxv::json::pretty(inspection_index_to_json(index))));
  return stored;
}

// score_asset looks for keywords as plain substrings, and a single character would be found in
// almost any text.
bool is_keyword_token(std::string_view word) { return oxv::text::char_count(word) >= 2; }

// Gives points to one asset, or nothing if it does not fit the intent. An unprotected asset
// matching the inferred role and two keywords, 1920 by 1080 for "hero", gets 100 + 70 + 45 = 215;
// protection would add 10. The result keeps a pointer to `asset`, so the record has to outlive it.
std::optional<ScoredAsset> score_asset(const AssetSelectRequest& request, const std::vector<std::string>& keywords,
                                       AssetRole intent_role, const AssetRecord& asset) {
  std::uint32_t score = asset.protected_evidence ? 10 : 0;
  if (request.role && *request.role == asset.role) score += 160;
  std::string search = asset.label;
  auto add = [&](std::string_view text) {
    search += ' ';
    search += text;
  };
  add(role_variant_name(asset.role));
  for (const auto& tag : asset.tags) add(tag);
  if (asset.source_url) add(*asset.source_url);
  if (asset.source_page) add(*asset.source_page);
  if (asset.inspection) {
    add(asset.inspection->subject);
    for (const auto& line : asset.inspection->visible_text) add(line);
    add(asset.inspection->prompt_seed);
  }
  // Only the collected text is lowered here. Keywords are compared as given, so one with capitals
  // would never match.
  search = oxv::text::ascii_lower(search);
  std::size_t matches = 0;
  // A keyword counts once however often it occurs, and it may match inside a longer word.
  for (const auto& keyword : keywords)
    if (search.find(keyword) != std::string::npos) {
      score += 35;
      ++matches;
    }
  const bool role_match = intent_role != AssetRole::unknown && intent_role == asset.role;
  if (role_match) score += 100;
  // An intent with usable keywords drops an asset that matches none of them, unless its role was
  // inferred from the intent or a role was asked for. Without keywords nothing is dropped here.
  if (!keywords.empty() && matches == 0 && !role_match && !request.role) return std::nullopt;
  if (request.placement) {
    const std::string placement = oxv::text::ascii_lower(oxv::text::trim(*request.placement));
    // A height of 0 gives an aspect of 0, which avoids the division and earns no shape bonus: even
    // "portrait" asks for more than 0. A placement not listed below adds nothing, and no placement
    // excludes an asset.
    const double aspect = asset.height == 0 ? 0.0 : double(asset.width) / double(asset.height);
    if (placement == "hero" || placement == "background" || placement == "full-bleed") {
      if (aspect >= 1.45) score += 45;
    } else if (placement == "image-left" || placement == "image-right" || placement == "split") {
      if (aspect >= 0.8 && aspect <= 1.7) score += 30;
    } else if (placement == "portrait") {
      if (aspect > 0 && aspect < 0.9) score += 35;
    } else if (placement == "contain") {
      if (asset.fit == AssetFit::contain) score += 30;
    }
  }
  return ScoredAsset{score, source_priority(asset.source), &asset};
}

// The protected, source and role conditions exclude records outright; scoring then ranks the rest.
// Since a requested role leaves only records of that role, its 160 points are the same for all of
// them and do not change their order here.
std::vector<AssetRecord> select(const AssetCatalog& catalog, const AssetSelectRequest& request) {
  std::vector<std::string> keywords;
  for (auto& token : tokens(request.intent))
    if (is_keyword_token(token)) keywords.push_back(std::move(token));
  // When no role can be told from the intent, the fallback is unknown, which score_asset does not
  // count as a match, even for assets whose role is unknown.
  const AssetRole intent_role = infer_role(request.intent, AssetRole::unknown);
  std::vector<ScoredAsset> scored;
  for (const auto& record : catalog.assets) {
    if (request.protected_only && !record.protected_evidence) continue;
    if (!request.sources.empty() &&
        std::find(request.sources.begin(), request.sources.end(), record.source) == request.sources.end())
      continue;
    if (request.role && *request.role != record.role) continue;
    if (auto entry = score_asset(request, keywords, intent_role, record)) scored.push_back(*entry);
  }
  // Source priority comes before the score, so a record with priority 2 and score 10 precedes one
  // with priority 1 and score 300. Then the wider picture wins, then the smaller id; records equal
  // in all four keep their catalog order.
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredAsset& a, const ScoredAsset& b) {
    if (a.source_priority != b.source_priority) return a.source_priority > b.source_priority;
    if (a.score != b.score) return a.score > b.score;
    if (a.asset->width != b.asset->width) return a.asset->width > b.asset->width;
    return a.asset->id < b.asset->id;
  });
  // A limit of 0 is raised to 1 and one of 200 is cut to 50. The chosen records are copied, so the
  // result does not depend on the catalog staying alive.
  const std::size_t limit = std::min<std::size_t>(std::max<std::size_t>(request.limit, 1), 50);
  std::vector<AssetRecord> out;
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(*scored[i].asset);
  return out;
}

}  // namespace asset_library
