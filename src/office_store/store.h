// What every record kind of the office store shares: where the office root is, the folder layout, how
// one record file is written (atomically) and read, folder listings, identifiers and which of them may
// become file names, and the 64 session stripes that serialise the read-modify-write of one session.
// The session, project, message, task and other record modules of the store build on it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/ids.h"
#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "platform/app_home.h"

namespace office_store {

// ---------------------------------------------------------------------------------------------------
// Roots and paths. Every builder recomputes the root, so a change of OXVANTIS_HOME takes effect at once.

// OXVANTIS_HOME (also when empty) + "office", else (HOME, else USERPROFILE, else ".") + ".oxvantis/office".
using platform::office_root;

std::filesystem::path project_dir();
std::filesystem::path project_path(std::string_view project_id);
std::filesystem::path session_info_dir();
std::filesystem::path session_info_path(std::string_view session_id);
std::filesystem::path message_dir(std::string_view session_id);
std::filesystem::path task_dir(std::string_view session_id);
std::filesystem::path queue_path(std::string_view session_id);
std::filesystem::path compaction_path(std::string_view session_id);
std::filesystem::path reference_dir(std::string_view session_id);
std::filesystem::path artifact_dir(std::string_view session_id);
std::filesystem::path artifact_state_path(std::string_view session_id);
std::filesystem::path artifact_snapshots_dir(std::string_view session_id);
std::filesystem::path templates_dir();

// ---------------------------------------------------------------------------------------------------
// Clock and identifiers

uint64_t now_ms();
inline std::string to_base36(uint64_t n, size_t min_width) { return oxv::ids::to_base36(n, min_width); }
inline std::string new_id(std::string_view prefix) { return oxv::ids::new_id(prefix); }
inline bool is_safe_id(std::string_view id) { return oxv::ids::is_safe_id(id); }

inline constexpr std::string_view kInvalidSessionPathId = "!invalid-session-id";

// The id itself when it is safe, else the fixed part "!invalid-session-id": no session id can address
// a file outside its folder.
std::string safe_path_id(std::string_view session_id);

// "invalid project_id" unless the id is safe.
oxv::Status validate_project_id(std::string_view project_id);

// ---------------------------------------------------------------------------------------------------
// Records

// The created and updated times of project and session records, in ms since the Unix epoch.
struct TimePair {
  uint64_t created = 0;
  uint64_t updated = 0;

  static oxv::Result<TimePair> from_json_value(const oxv::Json& value);
  bool operator==(const TimePair&) const = default;
};
const oxv::Record<TimePair>& record_fields(oxv::Of<TimePair>);

// The whole file to a sibling temporary file (unique per write, ending in ".tmp"), then a rename over
// the target; missing parent folders are created. Errors: "create dir failed: ", "write failed: ",
// "rename failed: " + cause.
oxv::Status write_json_atomic(const std::filesystem::path& target, std::string_view bytes);

// Test hook on the write path: when set, it is asked before every write_json_atomic and an error it
// returns fails that write (nothing is written). Lets tests fail one write of a batch without relying
// on file permissions, which a root user ignores. Empty function: no hook.
using WriteFaultHook = std::function<oxv::Status(const std::filesystem::path& target)>;
void set_write_fault_hook(WriteFaultHook hook);

// Pretty JSON in field order, written with write_json_atomic.
oxv::Status write_json_value(const std::filesystem::path& target, const oxv::Json& value);
template <class T>
oxv::Status write_record(const std::filesystem::path& target, const T& record) {
  return write_json_value(target, oxv::encode(record));
}

// The file's bytes: "not_found" for a missing file, else "read failed: " + cause. Only a regular file is
// read, and never waited for (a FIFO gives "read failed: not a regular file").
oxv::Result<std::string> read_record_bytes(const std::filesystem::path& path);
// "decode failed: " + the decoder's text. A key repeated in one object is refused.
oxv::Result<oxv::Json> read_json_value(const std::filesystem::path& path);
template <class T>
oxv::Result<T> read_record(const std::filesystem::path& path) {
  OXV_TRY(const std::string bytes, read_record_bytes(path));
  auto decoded = oxv::decode_text<T>(bytes);
  if (!decoded) return oxv::fail("decode failed: " + decoded.error());
  return decoded;
}

// The files of `dir` whose extension is exactly "json", in the file system's order; an entry that cannot
// be read is skipped. A missing folder gives an empty list; another failure "read dir failed: " + cause.
oxv::Result<std::vector<std::filesystem::path>> list_json_files(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------------------------------
// Session stripes

// Holds the session's stripe (one of 64 process-wide mutexes chosen by SipHash-1-3 of the id and a
// 0xFF byte) until it ends. Unrelated sessions may share a stripe, which only serialises them. Never
// hold two at once: the mutexes are not re-entrant.
std::unique_lock<std::mutex> session_lock(std::string_view session_id);
// The stripe index of a session id (0 to 63).
size_t session_stripe(std::string_view session_id);

// ---------------------------------------------------------------------------------------------------
// Text utilities

// The last component when it is valid UTF-8, else the whole path when it is, else "未命名资料".
std::string path_display_name(const std::filesystem::path& path);
// "512 B", "1.5 KB", "1.0 MB", "1.0 GB" (K = 1024, one decimal).
std::string format_size(uint64_t bytes);

}  // namespace office_store
