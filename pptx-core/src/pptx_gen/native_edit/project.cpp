/*
 * Imports a user's deck as a new project and later reads it back, checking that its params still
 * describe its bytes. open_existing builds everything in a staging directory, has write_version
 * write and re-read version 0, and renames the directory into place at the end, so a failure
 * before that leaves no project under its name. read_existing, upgrade_binding and verify_binding
 * rest on np_verified_fresh, which derives the params again and compares. open_existing holds the
 * process-wide IoLock throughout; write_version and publish_new_directory take no lock themselves.
 */
#include "pptx_gen/native_edit/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <set>
#include <system_error>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/recent.h"
#include "common/text.h"
#include "common/timing.h"
#include "common/zip.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/binding.h"
#include "pptx_gen/native_edit/params.h"

namespace pptx_gen::native_edit {

namespace {

using oxv::Json;

// Up to this size each whole number has its own double. Beyond it neighbours merge, as 2^53 + 1
// becomes 2^53, and equal doubles no longer prove equal numbers.
constexpr double kNpMaxExactInteger = 9007199254740991.0;  // 2^53 - 1

std::mutex& np_io_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Set when an IoLock is left by an exception. Nothing clears it, so the lock stays refused for the
// rest of the process.
std::atomic<bool> np_io_poisoned{false};
std::atomic<uint64_t> np_stage_counter{0};

std::string np_os_error(int err) { return std::system_category().message(err); }

const Json* np_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json np_member_or_null(const Json& object, std::string_view key) {
  const Json* value = np_member(object, key);
  return value != nullptr ? *value : Json(nullptr);
}

// Paths go into JSON records as text: one that is not UTF-8 could not be recorded faithfully.
oxv::Status np_require_utf8(const std::filesystem::path& path) {
  if (!oxv::text::is_valid_utf8(path.native())) return oxv::fail("native_pptx_path_not_utf8");
  return {};
}

// Every component an ordinary name: no root, ".", "..", backslash, colon or NUL.
bool np_safe_entry_name(std::string_view name) {
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (name.starts_with('/')) return false;
  std::size_t start = 0;
  // "ppt/../x" yields "ppt", then "..", and fails. Only a whole component counts, so "v1..2"
  // passes. After the last component start becomes size + 1, which ends the loop.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as taken.
// Any lstat error reads as absent; the no-replace rename settles the matter in the end.
bool np_exists_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

oxv::Status np_make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return oxv::fail(np_os_error(errno));
  return {};
}

oxv::Result<PptxDocument> np_open_document(std::string_view bytes) { return PptxDocument::from_bytes(bytes); }

// verify_binding, handing back the fresh params it built.
oxv::Result<Json> np_verified_fresh(const Json& params, const PptxDocument& document, const std::string& digest) {
  const Json* recorded = np_member(params, "pptx_sha256");
  // is_native also proves that the binding member exists, which the const lookup below relies on.
  if (!is_native(params) || recorded == nullptr || !recorded->is_string() || recorded->get_ref<const std::string&>() != digest)
    return oxv::fail("artifact_revision_conflict");
  const Json& binding = params["native_pptx_binding"];
  // The stored binding serves as context, but build_native_params replaces its part hashes with
  // fresh ones, so the comparison below sets recorded hashes against actual ones.
  OXV_TRY(Json fresh, build_native_params(document, digest, binding));
  if (np_member_or_null(fresh["native_pptx_binding"], "part_sha256") != np_member_or_null(binding, "part_sha256"))
    return oxv::fail("native_pptx_binding_conflict");
  const Json stored = np_member_or_null(params, "slide_object_manifest");
  if (json_equivalent(fresh["slide_object_manifest"], stored)) return fresh;
  // Params written before colour edits were offered lack "set_text_color": they still describe the deck.
  Json without_color = fresh["slide_object_manifest"];
  // Colour is stripped from every object of the fresh copy, never from the stored manifest. A
  // stored manifest that has it on only some of the slots that offer it matches neither form and
  // is refused.
  if (Json* slides = oxv::json::pointer(without_color, "/slides"); slides != nullptr && slides->is_array())
    for (Json& slide : *slides)
      if (Json* objects = oxv::json::pointer(slide, "/objects"); objects != nullptr && objects->is_array())
        for (Json& object : *objects)
          if (Json* ops = oxv::json::pointer(object, "/edit_ops"); ops != nullptr && ops->is_array())
            ops->erase(std::remove(ops->begin(), ops->end(), Json("set_text_color")), ops->end());
  if (json_equivalent(without_color, stored)) return fresh;
  return oxv::fail("native_pptx_binding_conflict");
}

// The params read_existing gave for the last few pairs of deck and sidecar bytes (their digests): a run
// reads the version it works on at every step, and the answer depends on those bytes alone.
oxv::RecentValues<Json>& np_read_cache() {
  static oxv::RecentValues<Json> cache(3);
  return cache;
}

// Digest and document both come from these bytes, so the three agree even if the file changes on
// disk after the read.
struct NpDeck {
  std::string bytes;
  std::string digest;
  PptxDocument document;
};

oxv::Result<NpDeck> np_read_deck(const std::filesystem::path& pptx_path) {
  OXV_TRY(std::string bytes, read_bounded(pptx_path, kMaxDeckBytes));
  OXV_TRY_VOID(validate_package(bytes));
  OXV_TRY(PptxDocument document, np_open_document(bytes));
  std::string digest = sha256_hex(bytes);
  return NpDeck{std::move(bytes), std::move(digest), std::move(document)};
}

// The import stores the source's own bytes as version 0, hence no changed parts or pages.
// write_version does the readback claimed here and fails before publication if it does not hold.
Json np_import_report(const std::string& source_digest) {
  return Json{{"operation", "import_existing"},         {"byte_identical", true},
              {"changed_parts", Json::array()},        {"changed_pages", Json::array()},
              {"source_sha256", source_digest},        {"structural_readback_verified", true}};
}

}  // namespace

oxv::Status check_cancelled(const CancelCheck& cancel) {
  if (cancel && cancel()) return oxv::fail("agent_cancelled");
  return {};
}

// The flag is tested with the mutex already held, so a waiting caller sees what the previous
// holder left. On refusal the mutex is released again as held goes out of scope.
oxv::Result<IoLock> IoLock::acquire() {
  std::unique_lock<std::mutex> held(np_io_mutex());
  if (np_io_poisoned.load()) return oxv::fail("native_pptx_io_lock_poisoned");
  return IoLock(std::move(held));
}

// A count, not a yes or no, tells an exception thrown under this lock from one already in flight:
// entered at 1 and left at 1 is a normal exit, left at 2 poisons.
IoLock::IoLock(std::unique_lock<std::mutex> held) : held_(std::move(held)), exceptions_at_entry_(std::uncaught_exceptions()) {}

IoLock::IoLock(IoLock&& other) noexcept
    : held_(std::move(other.held_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

IoLock::~IoLock() {
  // This runs before held_ is destroyed, so the flag is set while the mutex is still taken. An
  // error returned as a Result is no exception and does not poison.
  if (held_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) np_io_poisoned = true;
}

oxv::Result<std::string> read_bounded(const std::filesystem::path& path, uint64_t limit) {
  auto bytes = oxv::fs::read_regular_file(path, limit);
  if (bytes) return std::move(*bytes);
  const oxv::fs::ReadError& error = bytes.error();
  if (error.kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail("native_pptx_size_limit");
  if (error.not_regular) return oxv::fail("native_pptx_regular_file_required");
  return oxv::fail(error.cause);
}

oxv::Result<std::map<std::string, std::string>> validate_package(std::string_view bytes) {
  OXV_TRY(oxv::zip::Reader reader, oxv::zip::Reader::from_view(bytes));
  if (reader.size() > kMaxDeckEntries) return oxv::fail("native_pptx_part_limit");
  std::map<std::string, std::string> entries;
  uint64_t declared = 0;
  for (const oxv::zip::Entry& entry : reader.entries()) {
    if (!np_safe_entry_name(entry.name)) return oxv::fail("native_pptx_unsafe_part");
    // The subtraction avoids an overflowing sum and cannot go below zero, since declared never
    // exceeds the limit. With a limit of 100 and 70 declared, an entry of 30 passes and one of 31
    // fails.
    if (entry.uncompressed_size > kMaxEntryBytes || entry.uncompressed_size > kMaxExpandedBytes - declared)
      return oxv::fail("native_pptx_expanded_size_limit");
    declared += entry.uncompressed_size;
    // One byte more than allowed, so that longer data shows as over the limit in the next test;
    // the declared size checked above need not match the data.
    OXV_TRY(std::string data, reader.read(entry.index, kMaxEntryBytes + 1));
    // Two entries of one name are refused because ZIP readers may differ on which of them counts.
    if (data.size() > kMaxEntryBytes || entries.contains(entry.name))
      return oxv::fail("native_pptx_duplicate_or_oversized_part");
    entries.emplace(entry.name, std::move(data));
  }
  return entries;
}

oxv::Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes an existing name an error, even a symbolic link, so nothing is overwritten. The
  // directory must already exist.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return oxv::fail(np_os_error(errno));
  if (const int err = oxv::fs::write_all(fd, bytes); err != 0) {
    ::close(fd);
    return oxv::fail(np_os_error(err));
  }
  // Forces the data to disk before the caller can rename the finished directory into view.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return oxv::fail(np_os_error(err));
  }
  if (::close(fd) != 0) return oxv::fail(np_os_error(errno));
  return {};
}

std::string sha256_hex(std::string_view bytes) { return oxv::crypto::sha256_hex(bytes); }

// open_existing passes the target's own parent, which keeps the later rename within one directory.
// Process id, clock and counter form the name, the counter parting stages made in the same
// millisecond; if the name is taken all the same, creation fails.
oxv::Result<Stage> Stage::create(const std::filesystem::path& parent) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  const std::filesystem::path path =
      parent / fmt::format(".native-pptx-{}-{}-{}", ::getpid(), ms, np_stage_counter.fetch_add(1));
  OXV_TRY_VOID(np_make_directory(path));
  return Stage(path);
}

// A moved-from path may keep its text, so it is cleared; otherwise the emptied stage would delete
// the directory when destroyed.
Stage::Stage(Stage&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

Stage::~Stage() {
  if (!path_.empty()) (void)oxv::fs::remove_all(path_);
}

oxv::Status publish_new_directory(const std::filesystem::path& staging, const std::filesystem::path& target) {
  // System calls read a path only up to its first NUL, so a longer one would name something else.
  if (staging.native().find('\0') != std::string::npos || target.native().find('\0') != std::string::npos)
    return oxv::fail("path contains a NUL byte");
  // The refusal to replace belongs to the rename itself, so a target that appeared after the
  // earlier existence test is still not overwritten.
  if (const int err = oxv::fs::rename_no_replace(staging, target); err != 0)
    return oxv::fail("Atomic no-overwrite publication failed: " + np_os_error(err));
  return {};
}

// replace_extension adds the dot: "presentation.pptx" with "resolved.json" gives
// "presentation.resolved.json", the name write_version uses. Only the last extension is replaced.
std::filesystem::path sidecar_path(const std::filesystem::path& pptx_path, std::string_view extension) {
  std::filesystem::path out = pptx_path;
  out.replace_extension(std::filesystem::path(std::string(extension)));
  return out;
}

// Every page is marked for inspection, not just the changed ones, and both acceptance flags are
// false, so a new version inherits no earlier approval. Members missing from the inputs are
// recorded as null.
Json native_run_state(const std::filesystem::path& pptx_path, const Json& params, const Json& change_report) {
  const Json digest = np_member_or_null(params, "pptx_sha256");
  Json pages = Json::array();
  if (const Json* slides = oxv::json::pointer(params, "/slide_object_manifest/slides"); slides != nullptr && slides->is_array())
    for (const Json& slide : *slides)
      pages.push_back(Json{{"page", np_member_or_null(slide, "page")},
                           {"slide_id", np_member_or_null(slide, "slide_id")},
                           {"status", "needs_reinspect"},
                           {"qa_status", "not_run"}});
  Json state = Json::object();
  state["schema_version"] = 1;
  state["operation"] = "native_pptx_edit";
  state["artifact_revision"] = digest;
  state["artifacts"] = Json{{"pptx_path", pptx_path.string()}, {"pptx_sha256", digest}};
  state["next_step"] = "inspect_deck";
  state["native_pptx_binding"] = np_member_or_null(params, "native_pptx_binding");
  state["changed_pages"] = np_member_or_null(change_report, "changed_pages");
  state["pages"] = std::move(pages);
  state["completed_transaction"] = change_report;
  state["visual_accepted"] = false;
  state["qa_accepted"] = false;
  return state;
}

// Only composes paths and touches no file, so the caller passes the folder's final place, not the
// staging one.
Json native_result(const std::filesystem::path& version_folder, const Json& params, const Json& change_report) {
  const Json digest = np_member_or_null(params, "pptx_sha256");
  const Json* outline = np_member(params, "outline");
  Json applied = Json::array();
  if (const Json* ops = np_member(change_report, "applied"); ops != nullptr && ops->is_array())
    for (const Json& op : *ops) applied.push_back(np_member_or_null(op, "op"));
  Json result = Json::object();
  result["ok"] = true;
  result["status"] = "done";
  result["engine"] = "native-ooxml";
  result["output_path"] = (version_folder / "presentation.pptx").string();
  result["output_sha256"] = digest;
  result["artifact_revision"] = digest;
  result["artifact_hash_status"] = "verified";
  result["resolved_params"] = params;
  result["change_report"] = change_report;
  result["run_state_path"] = (version_folder / "presentation.run_state.json").string();
  result["qa_accepted"] = false;
  result["next_step"] = "inspect_deck";
  result["slide_count"] = outline != nullptr && outline->is_array() ? outline->size() : 0;
  result["input_path"] = np_member_or_null(change_report, "input_path");
  result["input_sha256"] = np_member_or_null(change_report, "input_sha256");
  result["applied_ops"] = np_member_or_null(change_report, "applied_ops");
  result["applied"] = std::move(applied);
  result["skipped"] = Json::array();
  return result;
}

// Rebuilds the run state text from a native_result alone. It uses the same native_run_state and
// printer as write_version, with output_path as the deck path, so an unchanged result gives the
// same text as the file written there.
std::optional<std::pair<std::filesystem::path, std::string>> published_run_state(const Json& result) {
  const Json* state_path = np_member(result, "run_state_path");
  const Json* deck_path = np_member(result, "output_path");
  const Json* params = np_member(result, "resolved_params");
  const Json* report = np_member(result, "change_report");
  if (state_path == nullptr || !state_path->is_string() || deck_path == nullptr || !deck_path->is_string() ||
      params == nullptr || report == nullptr)
    return std::nullopt;
  return std::pair{std::filesystem::path(state_path->get<std::string>()),
                   oxv::json::pretty(native_run_state(deck_path->get<std::string>(), *params, *report))};
}

// Writes the four files of a version, then checks the deck as read back from disk, not deck_bytes,
// against the params before it gives a result. The staging folder must exist and hold none of
// these names.
oxv::Result<Json> write_version(const std::filesystem::path& staging_version_folder,
                                const std::filesystem::path& final_version_folder, std::string_view deck_bytes,
                                const Json& params, const Json& change_report) {
  const std::filesystem::path staged_deck = staging_version_folder / "presentation.pptx";
  OXV_TRY_VOID(write_new_file(staged_deck, deck_bytes));
  OXV_TRY_VOID(write_new_file(staging_version_folder / "presentation.resolved.json", oxv::json::pretty(params)));
  // Records the final path, because the staging path is gone after the rename.
  const Json run_state = native_run_state(final_version_folder / "presentation.pptx", params, change_report);
  OXV_TRY_VOID(write_new_file(staging_version_folder / "presentation.run_state.json", oxv::json::pretty(run_state)));
  OXV_TRY_VOID(write_new_file(staging_version_folder / "change-report.json", oxv::json::pretty(change_report)));
  OXV_TRY(std::string written, read_bounded(staged_deck, kMaxDeckBytes));
  OXV_TRY(PptxDocument document, np_open_document(written));
  OXV_TRY_VOID(verify_binding(params, document, sha256_hex(written)));
  return native_result(final_version_folder, params, change_report);
}

oxv::Result<Json> open_existing(const std::filesystem::path& source_path, const std::filesystem::path& output_path,
                                const CancelCheck& cancel) {
  oxv::timing::Span span("native.open_existing");
  OXV_TRY(IoLock lock, IoLock::acquire());
  OXV_TRY_VOID(check_cancelled(cancel));
  const std::string extension = source_path.extension().string();
  if (!oxv::text::equal_ignoring_ascii_case(extension, ".pptx")) return oxv::fail("native_pptx_extension_required");
  OXV_TRY_VOID(np_require_utf8(source_path));

  // A trailing slash would leave the file name empty: "/work/out/" becomes "/work/out", with
  // parent "/work" and name "out". A lone "/" is kept and refused below.
  std::string output = output_path.native();
  while (output.size() > 1 && output.back() == '/') output.pop_back();
  const std::filesystem::path output_clean(output);
  const std::filesystem::path parent = output_clean.parent_path();
  // A bare "out" has no parent and is refused, while "./out" is accepted.
  if (parent.empty()) return oxv::fail("native_pptx_output_parent_required");
  OXV_TRY(std::filesystem::path canonical_parent, oxv::fs::canonical(parent));
  const std::filesystem::path name = output_clean.filename();
  if (name.empty() || name == "." || name == ".." || output_clean == output_clean.root_path())
    return oxv::fail("native_pptx_output_name_required");
  const std::filesystem::path root = canonical_parent / name;
  OXV_TRY_VOID(np_require_utf8(root));
  if (np_exists_no_follow(root)) return oxv::fail("native_pptx_output_exists");

  OXV_TRY(NpDeck source, np_read_deck(source_path));
  // Becomes part of the binding and survives later derivations, since build_native_params keeps
  // the members it does not set.
  Json context = Json{{"source_sha256", source.digest},
                      {"source_path", source_path.string()},
                      {"project_root", root.string()},
                      {"version", 0}};
  OXV_TRY(Json params, build_native_params(source.document, source.digest, context));

  OXV_TRY(Stage stage, Stage::create(canonical_parent));
  OXV_TRY_VOID(write_new_file(stage.path() / "source.pptx", source.bytes));
  OXV_TRY_VOID(np_make_directory(stage.path() / "version-0"));
  OXV_TRY(Json result, write_version(stage.path() / "version-0", root / "version-0", source.bytes, params,
                                     np_import_report(source.digest)));
  // Reads the source a second time to catch a change during the import; the binding would
  // otherwise name a file that no longer matches version 0.
  OXV_TRY(std::string again, read_bounded(source_path, kMaxDeckBytes));
  if (sha256_hex(again) != source.digest) return oxv::fail("artifact_revision_conflict");
  // The last look before the project appears under its name.
  OXV_TRY_VOID(check_cancelled(cancel));
  OXV_TRY_VOID(publish_new_directory(stage.path(), root));
  // Comes after the rename, so a failed publication still leaves the staging directory to the
  // destructor.
  stage.published();
  return result;
}

oxv::Result<Json> read_existing(const std::filesystem::path& pptx_path) {
  oxv::timing::Span span("native.read_existing");
  OXV_TRY(std::string bytes, read_bounded(pptx_path, kMaxDeckBytes));
  // A failed sidecar read is held back until the deck has been checked, so a damaged deck is
  // reported first.
  auto sidecar = read_bounded(sidecar_path(pptx_path, "resolved.json"), kMaxSidecarBytes);
  // What was read decides the answer: the same deck and sidecar bytes were checked before.
  const std::string digest = sha256_hex(bytes);
  // Two digests of 64 hex digits make a key of 128, and the fixed width keeps them apart. Without
  // a sidecar the key is empty and is neither looked up nor remembered.
  const std::string key = sidecar ? digest + sha256_hex(*sidecar) : std::string();
  if (sidecar)
    if (auto known = np_read_cache().find(key)) return *known;
  OXV_TRY_VOID(validate_package(bytes));
  OXV_TRY(PptxDocument document, np_open_document(bytes));
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  OXV_TRY(Json params, oxv::json::parse(*sidecar));
  OXV_TRY(Json upgraded, upgrade_binding(params, document, digest));
  // Only an answer that passed the checks is remembered, which is why a hit may skip them.
  np_read_cache().remember(key, std::make_shared<const Json>(upgraded));
  return upgraded;
}

// Takes only the binding context from the previous params and derives the rest from the deck as it
// is now. It compares nothing, so changed bytes give new params, not a conflict.
oxv::Result<Json> reload_existing(const std::filesystem::path& pptx_path, const Json& previous_params) {
  OXV_TRY(NpDeck deck, np_read_deck(pptx_path));
  return build_native_params(deck.document, deck.digest, np_member_or_null(previous_params, "native_pptx_binding"));
}

// After the check only the manifest and the capabilities are replaced: params stored without
// colour edits gain them, while the outline and other members stay as recorded.
oxv::Result<Json> upgrade_binding(const Json& params, const PptxDocument& document, const std::string& pptx_sha256) {
  OXV_TRY(Json fresh, np_verified_fresh(params, document, pptx_sha256));
  Json upgraded = params;
  upgraded["slide_object_manifest"] = std::move(fresh["slide_object_manifest"]);
  upgraded["canvas_capabilities"] = capabilities();
  return upgraded;
}

// The caller's params are not updated, even when they matched only in the form without colour.
oxv::Status verify_binding(const Json& params, const PptxDocument& document, const std::string& pptx_sha256) {
  OXV_TRY_VOID(np_verified_fresh(params, document, pptx_sha256));
  return {};
}

bool json_equivalent(const Json& a, const Json& b) {
  if (oxv::json::same_json(a, b)) return true;
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equivalent(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number() && b.is_number()) {
    // 3 and 3.0 are equal here. 2^53 and 2^53 + 1 become the same double and would pass too
    // without the size test.
    const double x = a.get<double>(), y = b.get<double>();
    return x == y && std::fabs(x) <= kNpMaxExactInteger && std::fabs(y) <= kNpMaxExactInteger;
  }
  if (a.is_object() && b.is_object()) {
    // With equal sizes and unique keys, finding every key of a in b is enough; member order does
    // not count.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equivalent(*it, *other)) return false;
    }
    return true;
  }
  return false;
}

std::string save_as_pptx_hint(const std::filesystem::path& source_path) {
  std::string extension = source_path.extension().string();
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Kind {
    std::string_view extension, kind;
    bool macros;
  };
  static constexpr Kind kKinds[] = {
      {".pptm", "启用宏的演示文稿", true},        {".ppsx", "PowerPoint 放映文件", false},
      {".ppsm", "启用宏的放映文件", true},        {".potx", "PowerPoint 模板", false},
      {".potm", "启用宏的模板", true},            {".ppt", "PowerPoint 97-2003 旧格式演示文稿", false},
      {".pps", "PowerPoint 97-2003 旧格式放映文件", false}, {".odp", "OpenDocument 演示文稿", false},
  };
  // File names can hold bytes that are not UTF-8, so the name is converted before it goes into a
  // message.
  const std::string name = oxv::text::to_valid_utf8(source_path.filename().native());
  std::string what = extension.empty() ? fmt::format("“{}”没有扩展名", name)
                                       : fmt::format("“{}”是 {} 文件", name, oxv::text::to_valid_utf8(extension));
  // "Plan.PPTM" was lowered to ".pptm", so it finds its row and gains the note about macros; an
  // extension not listed keeps the general sentence.
  for (const Kind& kind : kKinds)
    if (kind.extension == extension)
      what = fmt::format("“{}”是{}（{}）{}", name, kind.kind, extension, kind.macros ? "，另存为 .pptx 时宏不会保留" : "");
  return what + "；请先在 PowerPoint、WPS 或 LibreOffice 中打开它，用“另存为”保存成 .pptx（PowerPoint 演示文稿），再打开另存的 .pptx 文件";
}

// Begins with the code open_existing returns for a wrong extension. The hint ends without a full
// stop, so one is added here.
std::string extension_refusal_text(const std::filesystem::path& source_path) {
  return "native_pptx_extension_required: 只能接续编辑 .pptx 演示文稿。" + save_as_pptx_hint(source_path) + "。";
}

}  // namespace pptx_gen::native_edit
