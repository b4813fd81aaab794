#include "codex_bundle/deployment.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codex_bundle/detection.h"
#include "codex_bundle/installer_commands.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "profiles/switch_core.h"

namespace codex_bundle {

namespace fs = std::filesystem;

namespace {

std::string join_steps(const std::vector<std::string>& steps) {
  std::vector<std::string> kept;
  for (const auto& step : steps) {
    if (!step.empty()) kept.push_back(step);
  }
  return fmt::format("{}", fmt::join(kept, "; "));
}

bool is_dmg_path(std::string_view path) { return oxv::text::ascii_lower(path).ends_with(".dmg"); }

using Detector = oxv::Result<std::optional<DeployedApp>> (*)(const ManagedAppBundleStatus&);

struct InstallerDetection {
  std::string_view app_id;
  Detector detect;
  std::string_view skipped;
  std::string_view found;  // with the path
};

constexpr InstallerDetection kInstallerDetections[] = {
    {"openclaw", detect_deployed_openclaw, "OpenClaw installer prepared; deployed app detection skipped until Windows install",
     "detected deployed OpenClaw app at {}"},
    {"hermes_agent", detect_deployed_hermes_agent,
     "Hermes Agent installer prepared; deployed shim detection skipped until Windows install",
     "detected deployed Hermes Agent shim at {}"},
    {"zerak", detect_deployed_zerak, "Zerak installer prepared; deployed app detection skipped until Windows install",
     "detected deployed Zerak app at {}"},
};

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool is_codex_dmg_config(const MarketAppConfig& config) {
  return config.app_id == "codex" && config.bundle_kind == MarketBundleKind::executable &&
         oxv::text::ascii_lower(fs::path(config.executable_name).extension().native()) == ".dmg";
}

oxv::Result<std::optional<ManagedAppBundleStatus>> deploy_codex_dmg(const MarketAppConfig&, const fs::path&,
                                                                    ManagedAppBundleStatus status) {
  // Mounting a disk image and copying Codex.app out of it needs macOS; the verified image stays prepared.
  status.command.clear();
  status.deployed = false;
  status.launch_ready = false;
  status.message = join_steps({status.message, std::string(kCodexDmgNeedsMacos)});
  return std::optional<ManagedAppBundleStatus>(std::move(status));
}

oxv::Result<ManagedAppBundleStatus> deploy_prepared_app(ManagedAppBundleStatus status) {
  std::vector<std::string> steps{status.message};
  auto finish = [&]() {
    status.message = join_steps(steps);
    return status;
  };

  if (status.app_id == "openclaw") {
    if (!status.command.empty()) {
      steps.emplace_back("using existing OpenClaw launch command");
      return finish();
    }
    OXV_TRY(auto detected, detect_deployed_openclaw(status));
    if (detected) {
      status.executable_path = path_text(detected->path);
      status.command = detected->command;
      steps.push_back(fmt::format("using existing deployed OpenClaw app at {}", path_text(detected->path)));
      return finish();
    }
  }

  bool installer_step = true;
  if (status.app_id == "claude_code" && status.verified) {
    OXV_TRY(auto shim, ensure_claude_code_shim(status));
    if (shim) {
      status.command = {path_text(*shim)};
      status.deployed = true;
      status.launch_ready = true;
      steps.push_back(fmt::format("Claude Code managed shim is ready at {}", path_text(*shim)));
      return finish();
    }
  } else if (status.app_id == "codex" && status.bundle_kind == "executable" && status.verified) {
    installer_step = false;
  }

  if (!installer_step) {
    if (status.executable_path && is_dmg_path(*status.executable_path)) {
      status.command.clear();
      status.deployed = false;
      status.launch_ready = false;
      steps.emplace_back(kCodexDmgNeedsMacos);
      return finish();
    }
    // A plain Codex program runs as prepared: its command stays the package and its run arguments.
    status.deployed = !status.command.empty();
    status.launch_ready = status.deployed;
    steps.emplace_back(status.deployed ? "Codex.app is extracted and ready to launch"
                                       : "Codex.app extraction did not produce a runnable executable");
    return finish();
  }

  OXV_TRY(const auto command, windows_install_command(status));
  if (env_flag("OXVANTIS_INSTALLER_DRY_RUN")) {
    steps.push_back(fmt::format("installer dry run: {}", fmt::join(command, " ")));
  } else {
    steps.emplace_back("installer execution is Windows-only; verified package is prepared");
  }
  if (status.command.empty()) {
    for (const auto& detection : kInstallerDetections) {
      if (status.app_id != detection.app_id) continue;
      OXV_TRY(auto detected, detection.detect(status));
      if (!detected) {
        steps.emplace_back(detection.skipped);
      } else {
        status.executable_path = path_text(detected->path);
        status.command = detected->command;
        status.deployed = true;
        status.launch_ready = true;
        steps.push_back(fmt::format(fmt::runtime(detection.found), path_text(detected->path)));
      }
    }
  }
  return finish();
}

oxv::Status prune_stale_bundles(const MarketAppConfig& config) {
  OXV_TRY(const fs::path current, prepared_dir(config));
  // Only what the store placed is pruned: a folder of the user's that merely holds a file named like
  // the app's program is not a version folder, and links are never followed.
  OXV_TRY(const StoreEntries entries, list_store_entries(config));
  const std::string keep = sanitized_version(config.version);
  std::vector<std::string> failures;
  auto remove = [&failures](const StoreFolder& folder) {
    if (auto removed = remove_store_folder(folder); !removed) {
      failures.push_back(fmt::format("{}: {}", path_text(folder.path), removed.error()));
    }
  };
  for (const auto& folder : entries.versions) {
    if (folder.path.filename() != current.filename()) remove(folder);
  }
  for (const auto& folder : entries.downloads) {
    if (folder.path.filename() != keep) remove(folder);
  }
  if (auto forgotten = forget_removed_store_folders(config); !forgotten) failures.push_back(forgotten.error());
  if (!failures.empty()) return oxv::fail(fmt::format("{}", fmt::join(failures, "; ")));
  return {};
}

std::string claude_code_shim_text(std::string_view executable) {
  std::string quoted;
  for (const char c : executable) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", quoted);
}

oxv::Result<std::optional<fs::path>> ensure_claude_code_shim(const ManagedAppBundleStatus& status) {
  if (status.app_id != "claude_code" || !status.installed || !status.verified) return std::optional<fs::path>();
  if (!status.executable_path) return oxv::fail("Claude Code executable path is missing");
  const fs::path shim = windows_bin_dir() / "claude";
  if (!shim.has_parent_path()) return oxv::fail(fmt::format("{} has no parent directory", path_text(shim)));
  std::error_code ec;
  fs::create_directories(shim.parent_path(), ec);
  if (ec) return oxv::fail(ec.message());
  OXV_TRY_VOID(oxv::fs::write_file_atomic(shim, claude_code_shim_text(*status.executable_path)));
  OXV_TRY_VOID(make_executable(shim));
  fs::path result = shim;
  if (!env_flag("OXVANTIS_SKIP_USER_BIN_SHIM")) {
    const fs::path mirror = managed_bin_dir() / "claude";
    result = mirror;
    if (switch_core::path_to_forward_slashes(shim) != switch_core::path_to_forward_slashes(mirror)) {
      if (!mirror.has_parent_path()) return oxv::fail(fmt::format("{} has no parent directory", path_text(mirror)));
      fs::create_directories(mirror.parent_path(), ec);
      if (ec) return oxv::fail(ec.message());
      fs::copy_file(shim, mirror, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        return oxv::fail(fmt::format("failed to mirror {} to {}: {}", path_text(shim), path_text(mirror), ec.message()));
      }
    }
  }
  return std::optional<fs::path>(result);
}

oxv::Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return oxv::fail(fmt::format("source is not a directory: {}", path_text(source)));
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
    OXV_TRY_VOID(oxv::fs::remove_all(destination));
  }
  fs::create_directories(destination, ec);
  if (ec) return oxv::fail(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return oxv::fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return oxv::fail(ec.message());
    const fs::path target = destination / it->path().filename();
    if (it->is_symlink(ec)) {
      const fs::path link = fs::read_symlink(it->path(), ec);
      if (ec) return oxv::fail(ec.message());
      fs::create_symlink(link, target, ec);
      if (ec) return oxv::fail(ec.message());
    } else if (it->is_directory(ec)) {
      OXV_TRY_VOID(copy_dir_recursive(it->path(), target));
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return oxv::fail(ec.message());
    }
  }
  return {};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view version) {
  const std::string_view trimmed = oxv::text::trim(version);
  const size_t dot = trimmed.find('.');
  const auto major = parse_u32(trimmed.substr(0, dot));
  if (!major) return std::nullopt;
  std::uint32_t minor = 0;
  if (dot != std::string_view::npos) {
    const std::string_view rest = trimmed.substr(dot + 1);
    minor = parse_u32(rest.substr(0, rest.find('.'))).value_or(0);
  }
  return std::make_pair(*major, minor);
}

// ---- Folders of the bundle store ----
namespace {

// Markers and records are a few hundred bytes; anything far larger is not one of ours.
constexpr uint64_t kSfoMaxRecordBytes = 64 * 1024;

bool sfo_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool sfo_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool sfo_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::optional<oxv::Json> sfo_read_object(const fs::path& path) {
  if (!sfo_regular_file(path)) return std::nullopt;
  auto text = oxv::fs::read_regular_file(path, kSfoMaxRecordBytes);
  if (!text) return std::nullopt;
  auto value = oxv::json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::optional<fs::path> sfo_path_member(const oxv::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return fs::path(text);
}

std::string sfo_record_name(const MarketAppConfig& config) { return config.app_id + "-bundle.json"; }

bool sfo_same(const fs::path& a, const fs::path& b) {
  return oxv::fs::normalize_lexical(a) == oxv::fs::normalize_lexical(b);
}

// The files a preparation puts into a version folder beside the record: the package (under today's
// name and the one the record gives), its temporary copies, and for Codex the extracted app.
std::vector<fs::path> sfo_version_placed(const MarketAppConfig& config, const fs::path& folder) {
  std::vector<fs::path> placed{folder / sfo_record_name(config)};
  std::set<std::string> packages;
  if (!config.executable_name.empty()) packages.insert(config.executable_name);
  if (auto record = sfo_read_object(folder / sfo_record_name(config))) {
    if (auto executable = sfo_path_member(*record, "executable_path")) {
      if (executable->has_filename() && sfo_same(executable->parent_path(), folder)) {
        packages.insert(executable->filename().string());
      }
    }
  }
  for (const auto& name : packages) placed.push_back(folder / name);
  if (config.app_id == "codex") placed.push_back(folder / "Codex.app");
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const auto& package : packages) {
      if (name.starts_with("." + package + ".") && name.ends_with(".tmp")) placed.push_back(it->path());
    }
  }
  return placed;
}

// The download packages that the records of the store's version folders name, by their folder.
std::vector<std::pair<fs::path, fs::path>> sfo_recorded_downloads(const MarketAppConfig& config,
                                                                  const std::vector<StoreFolder>& versions) {
  const fs::path downloads = config.install_dir / ".downloads";
  std::vector<std::pair<fs::path, fs::path>> out;
  for (const auto& version : versions) {
    auto record = sfo_read_object(version.path / sfo_record_name(config));
    if (!record) continue;
    auto source = sfo_path_member(*record, "source_path");
    if (!source || !source->has_filename()) continue;
    const fs::path folder = source->parent_path();
    if (!folder.has_filename() || !sfo_same(folder.parent_path(), downloads)) continue;
    out.emplace_back(downloads / folder.filename(), downloads / folder.filename() / source->filename());
  }
  return out;
}

fs::path sfo_download_temp(const fs::path& package) {
  fs::path temp = package;
  temp.replace_extension("download");
  return temp;
}

std::optional<std::string> sfo_text_member(const oxv::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// 128 random bits as hexadecimal: no copy of a marker can name a folder it was not made for.
oxv::Result<std::string> sfo_new_install_id() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(std::system_category().message(errno));
    }
    filled += static_cast<size_t>(got);
  }
  std::string out;
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The store's own record of the folders it made for an app, kept apart from every install folder (in
// the bundle store's folder of the home) so that copying a folder, or the whole install folder, copies
// nothing of it: {"app_id": ..., "folders": [{"path": ..., "install_id": ...}, ...]}.
fs::path sfo_ledger_path(const MarketAppConfig& config) {
  return default_bundle_dir("bundle-store") / (config.app_id + ".json");
}

struct SfoLedgerEntry {
  fs::path path;
  std::string install_id;
};

std::vector<SfoLedgerEntry> sfo_ledger_read(const MarketAppConfig& config) {
  std::vector<SfoLedgerEntry> out;
  auto ledger = sfo_read_object(sfo_ledger_path(config));
  if (!ledger) return out;
  auto folders = ledger->find("folders");
  if (folders == ledger->end() || !folders->is_array()) return out;
  for (const auto& item : *folders) {
    if (!item.is_object()) continue;
    auto path = sfo_path_member(item, "path");
    auto id = sfo_text_member(item, "install_id");
    if (path && id) out.push_back({*path, *id});
  }
  return out;
}

oxv::Status sfo_ledger_write(const MarketAppConfig& config, const std::vector<SfoLedgerEntry>& entries) {
  const fs::path path = sfo_ledger_path(config);
  if (entries.empty()) {
    if (!sfo_present(path)) return {};
    OXV_TRY_VOID(oxv::fs::remove_all(path));
    return {};
  }
  oxv::Json ledger = oxv::Json::object();
  ledger["app_id"] = config.app_id;
  ledger["folders"] = oxv::Json::array();
  for (const auto& entry : entries) {
    ledger["folders"].push_back({{"path", path_text(entry.path)}, {"install_id", entry.install_id}});
  }
  oxv::fs::WriteOptions options;
  options.create_parents = true;
  return oxv::fs::write_file_atomic(path, oxv::json::pretty(ledger) + "\n", options);
}

// Whether `folder` is where the store puts a folder of `version`: the version folder in the install
// folder, or the version's download folder.
bool sfo_in_layout(const MarketAppConfig& config, const fs::path& folder, const std::string& version) {
  if (version.empty() || version == "." || version == ".." || version.find('/') != std::string::npos) return false;
  return sfo_same(folder, config.install_dir / version) ||
         sfo_same(folder, config.install_dir / ".downloads" / sanitized_version(version));
}

}  // namespace

StoreOwnership store_folder_ownership(const MarketAppConfig& config, const fs::path& folder) {
  if (!sfo_real_folder(folder)) return StoreOwnership::foreign;
  if (auto marker = sfo_read_object(folder / kStoreMarkerName)) {
    if (sfo_text_member(*marker, "app_id") == config.app_id) {
      // A marker proves nothing by itself (it may be a copy): the store's record must name this very
      // folder with the marker's id.
      if (auto id = sfo_text_member(*marker, "install_id")) {
        for (const auto& entry : sfo_ledger_read(config)) {
          if (entry.install_id == *id && sfo_same(entry.path, folder)) return StoreOwnership::marked;
        }
        return StoreOwnership::foreign;
      }
      // A marker from before the ids: the store's only where the store puts the version it names.
      const auto version = sfo_text_member(*marker, "version");
      return version && sfo_in_layout(config, folder, *version) ? StoreOwnership::marked : StoreOwnership::foreign;
    }
  }
  // A version folder from before the markers holds the app's record only: the store's where the store
  // puts the version the record names, never elsewhere (a copied record is not a version folder).
  if (auto record = sfo_read_object(folder / sfo_record_name(config))) {
    const auto version = sfo_text_member(*record, "version");
    if (version && sfo_same(folder, config.install_dir / *version) && sfo_text_member(*record, "install_id") == std::nullopt) {
      return StoreOwnership::recorded;
    }
  }
  return StoreOwnership::foreign;
}

std::optional<std::string> store_install_id(const fs::path& folder) {
  auto marker = sfo_read_object(folder / kStoreMarkerName);
  if (!marker) return std::nullopt;
  return sfo_text_member(*marker, "install_id");
}

oxv::Status forget_removed_store_folders(const MarketAppConfig& config) {
  const auto entries = sfo_ledger_read(config);
  std::vector<SfoLedgerEntry> kept;
  for (const auto& entry : entries) {
    if (store_install_id(entry.path) == entry.install_id) kept.push_back(entry);
  }
  if (kept.size() == entries.size()) return {};
  return sfo_ledger_write(config, kept);
}

oxv::Status claim_store_folder(const MarketAppConfig& config, const fs::path& folder) {
  std::error_code ec;
  bool usable = false;
  // Below the install folder the store makes real folders only (".downloads"): a link there would
  // carry the new folder somewhere else.
  const fs::path parent = folder.parent_path();
  if (!sfo_same(parent, config.install_dir) && sfo_present(parent) && !sfo_real_folder(parent)) {
    usable = false;
  } else if (!sfo_present(folder)) {
    fs::create_directories(folder, ec);
    if (ec) return oxv::fail(ec.message());
    usable = true;
  } else if (sfo_real_folder(folder)) {
    const StoreOwnership ownership = store_folder_ownership(config, folder);
    // A folder an earlier version made keeps no marker: it may hold files of the user's.
    if (ownership != StoreOwnership::foreign) return {};
    usable = fs::is_empty(folder, ec) && !ec;
  }
  if (!usable) {
    return oxv::fail(fmt::format("{} will not use {}: it was not made by the bundle store; choose another install "
                                 "folder or version",
                                 config.display_name, path_text(folder)));
  }
  // The record first: a marker that no record names would make the folder look foreign to the store.
  OXV_TRY(const std::string id, sfo_new_install_id());
  std::vector<SfoLedgerEntry> entries;
  for (auto& entry : sfo_ledger_read(config)) {
    if (!sfo_same(entry.path, folder) && store_install_id(entry.path) == entry.install_id) entries.push_back(entry);
  }
  entries.push_back({folder, id});
  OXV_TRY_VOID(sfo_ledger_write(config, entries));
  oxv::Json marker = oxv::Json::object();
  marker["app_id"] = config.app_id;
  marker["version"] = config.version;
  marker["install_id"] = id;
  return oxv::fs::write_file_atomic(folder / kStoreMarkerName, oxv::json::pretty(marker) + "\n");
}

StoreFolder store_version_folder(const MarketAppConfig& config, const fs::path& folder) {
  StoreFolder out{folder, store_folder_ownership(config, folder), {}};
  if (out.ownership == StoreOwnership::recorded) out.placed = sfo_version_placed(config, folder);
  return out;
}

oxv::Result<StoreEntries> list_store_entries(const MarketAppConfig& config) {
  StoreEntries out;
  std::error_code ec;
  if (!fs::is_directory(config.install_dir, ec)) return out;
  fs::directory_iterator it(config.install_dir, ec);
  if (ec) return oxv::fail(ec.message());
  bool downloads_present = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return oxv::fail(ec.message());
    const fs::path entry = it->path();
    if (entry.filename() == ".downloads" && sfo_real_folder(entry)) {
      downloads_present = true;
      continue;
    }
    StoreFolder folder = store_version_folder(config, entry);
    if (folder.ownership == StoreOwnership::foreign) {
      out.kept.push_back(path_text(entry.filename()));
    } else {
      out.versions.push_back(std::move(folder));
    }
  }
  if (!downloads_present) return out;

  const auto recorded = sfo_recorded_downloads(config, out.versions);
  fs::directory_iterator entries(config.install_dir / ".downloads", ec);
  if (ec) return oxv::fail(ec.message());
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return oxv::fail(ec.message());
    StoreFolder folder{entries->path(), StoreOwnership::foreign, {}};
    if (!sfo_real_folder(folder.path)) continue;
    if (store_folder_ownership(config, folder.path) == StoreOwnership::marked) {
      folder.ownership = StoreOwnership::marked;
    } else {
      for (const auto& [owner, package] : recorded) {
        if (owner.filename() != folder.path.filename()) continue;
        folder.ownership = StoreOwnership::recorded;
        folder.placed.push_back(package);
        folder.placed.push_back(sfo_download_temp(package));
      }
    }
    if (folder.ownership != StoreOwnership::foreign) out.downloads.push_back(std::move(folder));
  }
  return out;
}

oxv::Status remove_store_folder(const StoreFolder& folder) {
  if (folder.ownership == StoreOwnership::foreign) return {};
  if (folder.ownership == StoreOwnership::marked) {
    OXV_TRY_VOID(oxv::fs::remove_all(folder.path));
    return {};
  }
  for (const auto& entry : folder.placed) {
    // Only Codex.app is a folder the store made inside a version folder; a folder by another name is
    // the user's.
    if (sfo_real_folder(entry) && entry.filename() != "Codex.app") continue;
    if (!sfo_present(entry)) continue;
    OXV_TRY_VOID(oxv::fs::remove_all(entry));
  }
  remove_if_empty(folder.path);
  return {};
}

bool remove_if_empty(const fs::path& folder) {
  std::error_code ec;
  if (!sfo_real_folder(folder) || !fs::is_empty(folder, ec) || ec) return false;
  return fs::remove(folder, ec) && !ec;
}

}  // namespace codex_bundle
