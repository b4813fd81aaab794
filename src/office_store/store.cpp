/*
 * Turns ids into file paths under the office root and reads, writes and lists the JSON records
 * there. A write passes from write_json_value to write_json_atomic, which asks the optional fault
 * hook before any byte reaches the disk; a read passes through read_record_bytes and is then
 * decoded. The hook and the stripe mutexes are process-wide. Reading and writing take no stripe
 * themselves, so a caller that reads a record, changes it and writes it back must hold
 * session_lock across all three steps.
 */
#include "office_store/store.h"

#include <dirent.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/app_home.h"

namespace office_store {

namespace {
// Appends the suffix as text; replace_extension would drop whatever follows a last dot in the id.
std::filesystem::path store_json_name(std::string_view id) { return std::string(id) + ".json"; }
}  // namespace

std::filesystem::path project_dir() { return office_root() / "project"; }
// The id goes into the file name as given, without safe_path_id; validate_project_id is the check
// that refuses an unsafe one.
std::filesystem::path project_path(std::string_view project_id) { return project_dir() / store_json_name(project_id); }
std::filesystem::path session_info_dir() { return office_root() / "session" / "info"; }
std::filesystem::path session_info_path(std::string_view session_id) {
  return session_info_dir() / store_json_name(safe_path_id(session_id));
}
std::filesystem::path message_dir(std::string_view session_id) {
  return office_root() / "message" / safe_path_id(session_id);
}
std::filesystem::path task_dir(std::string_view session_id) { return office_root() / "task" / safe_path_id(session_id); }
std::filesystem::path queue_path(std::string_view session_id) {
  return office_root() / "queue" / store_json_name(safe_path_id(session_id));
}
std::filesystem::path compaction_path(std::string_view session_id) {
  return office_root() / "compaction" / store_json_name(safe_path_id(session_id));
}
std::filesystem::path reference_dir(std::string_view session_id) {
  return office_root() / "reference" / safe_path_id(session_id);
}
std::filesystem::path artifact_dir(std::string_view session_id) {
  return office_root() / "artifact" / safe_path_id(session_id);
}
std::filesystem::path artifact_state_path(std::string_view session_id) { return artifact_dir(session_id) / "active.json"; }
std::filesystem::path artifact_snapshots_dir(std::string_view session_id) {
  return artifact_dir(session_id) / "snapshots";
}
std::filesystem::path templates_dir() { return office_root() / "templates"; }

uint64_t now_ms() { return oxv::clock::now_ms(); }

std::string safe_path_id(std::string_view session_id) {
  return is_safe_id(session_id) ? std::string(session_id) : std::string(kInvalidSessionPathId);
}

oxv::Status validate_project_id(std::string_view project_id) {
  if (!is_safe_id(project_id)) return oxv::fail("invalid project_id");
  return {};
}

const oxv::Record<TimePair>& record_fields(oxv::Of<TimePair>) {
  using T = TimePair;
  static const oxv::Record<T> record("TimePair", {}, oxv::defaulted("created", &T::created, uint64_t{0}),
                                     oxv::defaulted("updated", &T::updated, uint64_t{0}));
  return record;
}

oxv::Result<TimePair> TimePair::from_json_value(const oxv::Json& value) { return oxv::decode<TimePair>(value); }

namespace {

// Guards only the pointer in store_write_hook, for the moment it is swapped or copied, and is not
// held while a hook runs.
std::mutex& store_write_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const WriteFaultHook>& store_write_hook() {
  static std::shared_ptr<const WriteFaultHook> hook;
  return hook;
}

}  // namespace

void set_write_fault_hook(WriteFaultHook hook) {
  std::lock_guard guard(store_write_hook_mutex());
  // An empty function is stored as a null pointer, so the writer's single null test covers both
  // "never set" and "cleared".
  store_write_hook() = hook ? std::make_shared<const WriteFaultHook>(std::move(hook)) : nullptr;
}

oxv::Status write_json_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // This copy keeps the hook alive after the lock is released, so another thread may replace it
  // during the call, and the hook itself may call set_write_fault_hook without deadlock.
  std::shared_ptr<const WriteFaultHook> hook;
  {
    std::lock_guard guard(store_write_hook_mutex());
    hook = store_write_hook();
  }
  if (hook) OXV_TRY_VOID((*hook)(target));
  // No fsync: a reader must see the old or the new whole file, which the rename alone gives; the
  // store's records are not worth a flush to stable storage on every change.
  oxv::fs::WriteOptions options;
  // The path builders create nothing on disk, so the first record of a session can find its folder
  // missing.
  options.create_parents = true;
  options.sync = false;
  auto written = oxv::fs::write_atomic(target, bytes, options);
  if (!written) return oxv::fail(written.error().store_text());
  return {};
}

oxv::Status write_json_value(const std::filesystem::path& target, const oxv::Json& value) {
  return write_json_atomic(target, oxv::json::pretty(value));
}

oxv::Result<std::string> read_record_bytes(const std::filesystem::path& path) {
  // Regular files only, opened without waiting: a FIFO under a record's name would otherwise stall every
  // listing that reaches it.
  auto bytes = oxv::fs::read_regular_file(path);
  if (!bytes) return oxv::fail(bytes.error().store_text());
  return std::move(*bytes);
}

oxv::Result<oxv::Json> read_json_value(const std::filesystem::path& path) {
  // A read error is passed on unchanged, so "not_found" can still be told apart from a file that
  // exists but does not decode.
  OXV_TRY(const std::string bytes, read_record_bytes(path));
  auto decoded = oxv::decode_text<oxv::Json>(bytes);
  if (!decoded) return oxv::fail("decode failed: " + decoded.error());
  return decoded;
}

oxv::Result<std::vector<std::filesystem::path>> list_json_files(const std::filesystem::path& dir) {
  // An entry the system cannot hand over is skipped, so one bad record never hides the others; a folder
  // that keeps failing ends the walk with what was found rather than retrying for ever.
  constexpr int kFailuresInARow = 16;
  std::vector<std::filesystem::path> files;
  // Closes the folder on every return below; unique_ptr does not call its deleter for a null
  // pointer, so a failed opendir is fine too.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) {
    if (errno == ENOENT) return files;
    return oxv::fail("read dir failed: " + std::system_category().message(errno));
  }
  for (int failures = 0; failures < kFailuresInARow;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // it must be zeroed before each call to tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno == 0) break;
      // Only failures in a row count: 15 followed by a good entry start again from 0, while the
      // 16th in a row ends the loop and the files found so far are returned as a success.
      ++failures;
      continue;
    }
    failures = 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path path = dir / name;
    // Leaves out the temporary files of writes in progress, whose extension is ".tmp", and a file
    // named just ".json", which has no extension.
    if (path.extension() == ".json") files.push_back(std::move(path));
  }
  return files;
}

size_t session_stripe(std::string_view session_id) {
  oxv::crypto::SipHasher13 hasher(0, 0);
  hasher.write(session_id);
  hasher.write("\xff");
  // The mask keeps the low six bits, so a hash of 130 gives stripe 2. It must match the 64 mutexes
  // in session_lock. The fixed zero keys above give an id the same stripe on every call.
  return static_cast<size_t>(hasher.finish() & 63);
}

std::unique_lock<std::mutex> session_lock(std::string_view session_id) {
  // Created together on first use (a function-local static is made exactly once) and never destroyed,
  // so a guard held while the process exits stays valid.
  static auto* const stripes = new std::array<std::mutex, 64>();
  return std::unique_lock<std::mutex>((*stripes)[session_stripe(session_id)]);
}

std::string path_display_name(const std::filesystem::path& path) {
  // The last named component, with trailing separators and "." parts ignored; ".." and the root
  // have no name.
  const std::string whole = path.string();
  std::string_view last;
  size_t start = 0;
  // "/a/b/./" splits into "", "a", "b", ".", "", and leaves "b" in last; "/a/.." leaves "..", so
  // the whole path is returned instead.
  while (start <= whole.size()) {
    size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    std::string_view part(whole.data() + start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (!last.empty() && last != ".." && oxv::text::is_valid_utf8(last)) return std::string(last);
  if (oxv::text::is_valid_utf8(whole)) return whole;
  return "未命名资料";
}

// 1023 gives "1023 B" and 1536 gives "1.5 KB". GB is the largest unit, so 2048 GB is printed as
// "2048.0 GB".
std::string format_size(uint64_t bytes) {
  constexpr double kKilo = 1024.0;
  const auto n = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (n < kKilo * kKilo) return fmt::format("{:.1f} KB", n / kKilo);
  if (n < kKilo * kKilo * kKilo) return fmt::format("{:.1f} MB", n / (kKilo * kKilo));
  return fmt::format("{:.1f} GB", n / (kKilo * kKilo * kKilo));
}

}  // namespace office_store
