// Applying a checked update manifest: every module's verified artifact is placed in the modules folder
// ("$HOME/.oxvantis/modules/<module>/"), a replaced file is kept as a backup until the whole apply has
// succeeded, a failed required module undoes every install of the apply, and "current-version.json"
// records the applied version so that an older or equal manifest is refused later. Files are only
// placed; nothing here runs them.
//
// Every install and restore copies into a sibling temporary file, checks that copy's SHA-256 (and the
// declared size) and only then renames it over the target, so a crash or a full disk never leaves a
// truncated module and a file changed after its check is never installed. An apply that was cut off
// leaves such copies (and its downloads) behind; the next apply removes them before it writes anything.
// Downloaded artifacts stream to disk under their declared size (or the artifact maximum).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "updates/update_manifest.h"

namespace updates {

struct AppliedModuleResult {
  std::string name;
  std::string version;
  std::string installed_path;
  std::optional<std::string> backup_path;

  oxv::Json to_json() const;
};

struct SkippedModuleResult {
  std::string name;
  std::string reason;
};

struct ApplyUpdateResult {
  bool accepted = true;
  std::string manifest_version;
  std::string install_dir;
  std::vector<AppliedModuleResult> installed_modules;
  std::vector<SkippedModuleResult> skipped_modules;

  oxv::Json to_json() const;
};

struct RollbackEntry {
  std::filesystem::path installed_path;
  std::optional<std::filesystem::path> backup_path;
  std::string backup_sha256;  // the backup's digest, checked again when it is copied back
};

// Seams for tests of the copy: `before_install` runs just before an artifact is copied in (a test may
// change the file there); `write_fault` runs after each block written to a temporary copy and may fail
// it as a full disk would.
struct ApplyHooks {
  std::function<void(const std::filesystem::path& artifact)> before_install;
  std::function<oxv::Status(const std::filesystem::path& temporary, uint64_t written)> write_fault;
};

std::filesystem::path modules_dir();

oxv::Status ensure_newer_than_installed(const std::filesystem::path& modules, std::string_view manifest_version);

// The module's artifact fetched from the update mirror into <target>/<module name>/<file name>, after
// its size and SHA-256 were checked.
oxv::Result<std::filesystem::path> download_module_artifact(const UpdateModule& module, std::string_view base,
                                                            const std::filesystem::path& target);

// Copies `artifact` into <modules>/<module name>/ (keeping a backup of a file it replaces); the copy must
// match the module's digest and declared size. `rollback` receives the entry that undoes it.
oxv::Result<AppliedModuleResult> install_module_artifact(const std::filesystem::path& artifact,
                                                         const std::filesystem::path& modules, const UpdateModule& module,
                                                         RollbackEntry& rollback, const ApplyHooks& hooks = {});

void rollback_installed_modules(const std::vector<RollbackEntry>& entries, const ApplyHooks& hooks = {});

oxv::Status write_current_version(const std::filesystem::path& modules, const UpdateManifest& manifest);

// Removes ".downloads" and the backups ("<name>.bak.<seconds>") in every module folder, never one of
// `installed` (the files this apply placed).
void cleanup_after_apply(const std::filesystem::path& modules, const std::vector<std::filesystem::path>& installed = {});

// Whether a file name is a backup name: ".bak." followed by decimal digits that end the name.
bool is_backup_name(std::string_view file_name);

oxv::Result<ApplyUpdateResult> apply_manifest_file(const std::filesystem::path& path, std::string_view public_key_base64,
                                                   const ApplyHooks& hooks = {});
oxv::Result<ApplyUpdateResult> apply_manifest_source(std::string_view source, std::string_view public_key_base64,
                                                     const ApplyHooks& hooks = {});

}  // namespace updates
