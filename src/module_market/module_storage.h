// How much disk a module of the official catalog takes (its market package folder and its cache folder)
// and which projects' agent locks still name it, and the emptying of a module's cache folder. Size
// walks follow links but never enter a folder already on the walk's path, and the search of the
// project folders never enters a folder twice, so a link leading back up ends instead of looping.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "module_market/store.h"

namespace module_market {

struct ModuleStorageUsage {
  std::string module_id;
  uint64_t package_bytes = 0;
  uint64_t cache_bytes = 0;
  uint64_t total_bytes = 0;
  std::vector<std::string> referenced_projects;  // ascending, each once

  oxv::Json to_json_value() const;
};

struct ModuleClearCacheResult {
  std::string module_id;
  uint64_t cleared_bytes = 0;

  oxv::Json to_json_value() const;
};

// The byte count of a file or folder tree, links followed, sums saturating: nothing there is 0; a
// listing or metadata failure, or an entry that is neither file nor folder, is the system's error text.
// A folder reached again below itself (through a link) counts 0 there.
oxv::Result<uint64_t> directory_size(const std::filesystem::path& path);

// Only modules of the official catalog ("unknown module_id: <id>", the id untrimmed). No lock taken.
oxv::Result<ModuleStorageUsage> module_storage_usage(const ModuleStore& store, std::string_view module_id);
// Under the store lock: measures "cache/<id>", then removes it (a link there is removed itself):
// "failed to clear module cache <path>: <cause>".
oxv::Result<ModuleClearCacheResult> module_clear_cache(const ModuleStore& store, std::string_view module_id);

}  // namespace module_market
