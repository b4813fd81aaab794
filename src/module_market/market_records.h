// What a market module directory keeps about its versions, and the small file operations every market
// transaction shares: the installed-module receipt ("receipt.json" of a version, "active.json" of the
// module), the install transaction marker, the atomic writer of the store's JSON records, the naming
// rules for module ids and versions, the guards that keep paths inside the market tree and free of
// links, and the clean-up and compensation steps of a failed install with the way their failures are
// added to an error. The install, recovery, rollback, uninstall and hydration of market packages and the
// market lookup build on these.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_lock.h"
#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace module_market {

// Every key is required when read; unknown keys are ignored.
struct InstalledModuleReceipt {
  std::string schema_version;  // "1.0.0" when written
  std::string module_id;
  std::string package_type;  // a MarketPackageType name
  std::string version;       // also the version directory's name
  std::string sha256;        // the archive digest the signed manifest states
  std::string source;        // "market" ("embedded_official" only for built-in index entries)
  uint64_t installed_at = 0;
  uint64_t last_used_at = 0;

  oxv::Json to_json_value() const;
  bool operator==(const InstalledModuleReceipt&) const = default;
};
const oxv::Record<InstalledModuleReceipt>& record_fields(oxv::Of<InstalledModuleReceipt>);

// The marker of an install in flight ("market-transaction-v1.json").
struct MarketInstallTransaction {
  std::string schema_version;
  bool committed = false;
  InstalledModuleReceipt next;
  std::optional<InstalledModuleReceipt> previous;  // written as null when none; a missing key reads as none

  oxv::Json to_json_value() const;
  bool operator==(const MarketInstallTransaction&) const = default;
};
const oxv::Record<MarketInstallTransaction>& record_fields(oxv::Of<MarketInstallTransaction>);

// The one process-wide counter of temporary record names, install stages and uninstall tombstones:
// each call takes the current value and moves it on by one.
uint64_t next_market_name_counter();

// Writes `value` pretty-printed to the hidden sibling ".<name>.tmp-<pid>-<counter>" and renames it over
// `path`; the file is synced before the rename and its folder after it. Errors: "<path> has no parent", "failed to create <dir>: <cause>",
// "failed to write <tmp>: <cause>" (the temporary file is left), "failed to replace <path>: <cause>".
oxv::Status write_json_atomic(const std::filesystem::path& path, const oxv::Json& value);

// The lock of one market module across processes: "market/.locks/<module id>.lock" in the store root.
// Install, rollback and uninstall hold it for their whole run; recovery takes it for each module it
// examines and leaves alone what a live holder owns. The module id is already checked.
std::filesystem::path market_module_lock_path(const std::filesystem::path& store_root, std::string_view module_id);
// Takes it without waiting: none when another holder (another process, or another store) has it.
oxv::Result<std::optional<oxv::fs::FileLock>> try_lock_market_module(const std::filesystem::path& store_root,
                                                                     std::string_view module_id);
// Takes it, or "market package <id> is being changed by another process" when it is held.
oxv::Result<oxv::fs::FileLock> lock_market_module(const std::filesystem::path& store_root, std::string_view module_id);

// Non-empty ASCII letters, digits, "-", "." and "_", one ordinary path component (not "." or "..");
// else "invalid market module id \"<id>\"".
oxv::Status validate_market_module_id(std::string_view id);
// The same with "+" allowed; else "invalid market package version \"<version>\"".
oxv::Status validate_market_version(std::string_view version);

// `path` strictly below `root`, component by component; else "<label> <path> escapes market root
// <root>". Both are canonical paths.
oxv::Status ensure_inside_market_root(const std::filesystem::path& root, const std::filesystem::path& path,
                                      std::string_view label);
// A directory itself, not a link to one: "failed to inspect <label> <path>: <cause>", "<label> <path> is
// not a regular directory".
oxv::Status ensure_regular_directory(const std::filesystem::path& path, std::string_view label);

// Removes one stale directory that must be a real directory inside `module_dir`.
oxv::Status remove_stale_market_dir(const std::filesystem::path& module_dir, const std::filesystem::path& path,
                                    std::string_view label);
// Removes whatever is at `path` (nothing there is no error): "failed to remove <path>: <cause>".
oxv::Status remove_market_dir_if_exists(const std::filesystem::path& path);
// Removes the directory when it holds nothing: "failed to inspect <path>: <cause>", "failed to remove
// empty <path>: <cause>".
oxv::Status remove_dir_if_empty(const std::filesystem::path& path);
// Writes the receipt to the active path, or removes the active receipt when there is none.
oxv::Status restore_active_receipt(const std::filesystem::path& active_path,
                                   const std::optional<InstalledModuleReceipt>& receipt);
// Removes the stage, then the module directory if empty; the failed steps' texts joined by "; ".
std::optional<std::string> remove_stage_and_empty_module_dir(const std::filesystem::path& stage,
                                                             const std::filesystem::path& module_dir);

// "<primary>; <label> failed: <cleanup>", or the primary text when the clean-up succeeded.
std::string with_cleanup_error(std::string primary, std::string_view label, const std::optional<std::string>& cleanup);
// "<primary>; compensation failed: <errors joined by "; ">", or the primary text when there are none.
std::string with_compensation_errors(std::string primary, const std::vector<std::string>& errors);
// Undoes an install that failed after activation: restores the previous active receipt, removes the
// activated version and the marker, and the module directory when empty. Every step runs; the texts of
// those that failed come back in that order.
std::vector<std::string> compensate_market_install(const std::filesystem::path& active_path,
                                                   const std::optional<InstalledModuleReceipt>& previous,
                                                   const std::filesystem::path& version_dir,
                                                   const std::filesystem::path& marker_path,
                                                   const std::filesystem::path& module_dir);

// The text in double quotes with quotes, backslashes and control characters escaped, as market errors
// show names that came from disk or from a package.
std::string market_quoted(std::string_view text);

}  // namespace module_market
