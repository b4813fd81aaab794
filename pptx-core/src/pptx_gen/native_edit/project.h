// Native edit projects: a user's own PPTX is never written. It is imported into a folder the system owns
// ("source.pptx", a byte-exact copy, and "version-0"), and every accepted edit batch adds a version
// folder holding the deck, its resolved params, its run state and the change report. A project or a
// version comes into existence only by one rename of a complete, read-back staging folder that refuses
// to replace anything, so a failure leaves nothing behind. Every read re-derives the binding from the
// deck bytes and refuses decks that no longer match their params.
//
// One process-wide lock serialises the operations that write into projects (import, patch, run state
// resets and inspection merges); reads take no lock.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::native_edit {

inline constexpr uint64_t kMaxDeckBytes = uint64_t{128} << 20;
inline constexpr uint64_t kMaxSidecarBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxDeckEntries = 10'000;
inline constexpr uint64_t kMaxEntryBytes = uint64_t{128} << 20;
inline constexpr uint64_t kMaxExpandedBytes = uint64_t{256} << 20;

// Asked at fixed points; true stops the operation with "agent_cancelled". May be empty.
using CancelCheck = std::function<bool()>;

oxv::Status check_cancelled(const CancelCheck& cancel);

// The process-wide native I/O lock. A holder that leaves by an exception poisons it: every later
// acquisition fails with "native_pptx_io_lock_poisoned".
class IoLock {
 public:
  static oxv::Result<IoLock> acquire();
  IoLock(IoLock&& other) noexcept;
  IoLock& operator=(IoLock&&) = delete;
  ~IoLock();

 private:
  explicit IoLock(std::unique_lock<std::mutex> held);
  std::unique_lock<std::mutex> held_;
  int exceptions_at_entry_ = 0;
};

// The bytes of a regular file of at most `limit` bytes: "native_pptx_regular_file_required" for a
// FIFO, device or folder (never blocking on one), "native_pptx_size_limit" past the limit, else the
// system's text.
oxv::Result<std::string> read_bounded(const std::filesystem::path& path, uint64_t limit);

// The ZIP container checked before the document model sees it: entry count, safe names, declared and
// actual sizes, no duplicates. Entry name to bytes, by name.
oxv::Result<std::map<std::string, std::string>> validate_package(std::string_view bytes);

// Creates `path` (refusing an existing one) with mode 0666 before the umask, writes and fsyncs it.
oxv::Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

std::string sha256_hex(std::string_view bytes);

// A staging folder ".native-pptx-{pid}-{ms}-{n}" beside what it will become. Removed with all it holds
// when dropped, unless it was published.
class Stage {
 public:
  static oxv::Result<Stage> create(const std::filesystem::path& parent);
  Stage(Stage&& other) noexcept;
  Stage& operator=(Stage&&) = delete;
  ~Stage();
  const std::filesystem::path& path() const { return path_; }
  // The folder was renamed away: nothing is left to remove.
  void published() { path_.clear(); }

 private:
  explicit Stage(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Renames `staging` to `target` in one step that fails when `target` exists: "Atomic no-overwrite
// publication failed: " and the system's text.
oxv::Status publish_new_directory(const std::filesystem::path& staging, const std::filesystem::path& target);

// The sidecar of a deck: "presentation.pptx" with "resolved.json" is "presentation.resolved.json".
std::filesystem::path sidecar_path(const std::filesystem::path& pptx_path, std::string_view extension);

oxv::Json native_run_state(const std::filesystem::path& pptx_path, const oxv::Json& params, const oxv::Json& change_report);
oxv::Json native_result(const std::filesystem::path& version_folder, const oxv::Json& params, const oxv::Json& change_report);
// The run state file bytes a version was published with, recomputed from its result ("run_state_path",
// "output_path", "resolved_params", "change_report"); none for a result without them.
std::optional<std::pair<std::filesystem::path, std::string>> published_run_state(const oxv::Json& result);

// Writes the four files of a version into `staging_version_folder`, reads the deck back and verifies its
// binding; the result object names the final (published) paths.
oxv::Result<oxv::Json> write_version(const std::filesystem::path& staging_version_folder,
                                     const std::filesystem::path& final_version_folder, std::string_view deck_bytes,
                                     const oxv::Json& params, const oxv::Json& change_report);

// Imports the PPTX at `source_path` into a new project at `output_path`; the result object of
// "version-0".
oxv::Result<oxv::Json> open_existing(const std::filesystem::path& source_path, const std::filesystem::path& output_path,
                                     const CancelCheck& cancel = {});

// What to tell the user whose file `source_path` is refused for its extension: that only a .pptx opens,
// what kind of file this one is, and how to go on (save it as .pptx in the office program and open that
// copy). No trailing full stop: callers put it after their own refusal.
std::string save_as_pptx_hint(const std::filesystem::path& source_path);
// "native_pptx_extension_required: " and the refusal with the hint, for callers that show the refusal to a
// person or a model.
std::string extension_refusal_text(const std::filesystem::path& source_path);

// The verified, upgraded params of a version's deck (its resolved-params sidecar). No lock, no writes.
oxv::Result<oxv::Json> read_existing(const std::filesystem::path& pptx_path);

// Fresh params of a deck changed outside the system, keeping the previous params' binding context.
oxv::Result<oxv::Json> reload_existing(const std::filesystem::path& pptx_path, const oxv::Json& previous_params);

// The params with a freshly built manifest and capabilities, once verify_binding passed.
oxv::Result<oxv::Json> upgrade_binding(const oxv::Json& params, const PptxDocument& document, const std::string& pptx_sha256);

// "artifact_revision_conflict" when the params are not native or name another digest,
// "native_pptx_binding_conflict" when the parts or the manifest no longer match.
oxv::Status verify_binding(const oxv::Json& params, const PptxDocument& document, const std::string& pptx_sha256);

// Equality of JSON values where object key order does not matter and numbers compare as doubles within
// the range of exactly representable integers.
bool json_equivalent(const oxv::Json& a, const oxv::Json& b);

}  // namespace pptx_gen::native_edit
