#include "asset_library/asset_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "asset_library/asset_index.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/json.h"
#include "common/text.h"
#include "common/url.h"

namespace asset_library {

namespace fsys = std::filesystem;

namespace {

std::string catalog_errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The bytes of a manifest or sidecar: opened once without blocking, checked to be a regular file of
// 1 byte to 8 MiB on the opened descriptor, charged to the budget, read from that same descriptor.
oxv::Result<std::string> read_index_file(const fsys::path& path, ScanBudget& budget) {
  const std::string shown = path.string();
  const int fd = ::open(shown.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected("asset index metadata " + shown + ": " + catalog_errno_text(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("asset index metadata " + shown + ": " + catalog_errno_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size == 0 || size > kMaxIndexFileBytes)
    return std::unexpected("asset index size rejected: " + shown);
  if (auto message = budget.charge_bytes(size)) return std::unexpected(*message);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto bytes = oxv::fs::read_open_file(fd, kMaxIndexFileBytes);
  if (!bytes) return std::unexpected("asset index read " + shown + ": " + bytes.error().cause);
  return std::move(*bytes);
}

std::int64_t catalog_mtime_ns(const fsys::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

void sort_newest_first(std::vector<fsys::path>& paths) {
  std::vector<std::pair<std::int64_t, fsys::path>> timed;
  for (auto& path : paths) timed.emplace_back(catalog_mtime_ns(path), std::move(path));
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.compare(b.second) > 0;
  });
  paths.clear();
  for (auto& [time, path] : timed) paths.push_back(std::move(path));
}

std::optional<fsys::path> resolve_within_roots(const fsys::path& path, const std::vector<fsys::path>& roots) {
  const auto canonical = oxv::fs::canonical(path);
  if (!canonical) return std::nullopt;
  for (const auto& root : roots) {
    const auto resolved_root = oxv::fs::canonical(root);
    const fsys::path base = resolved_root ? *resolved_root : root;
    if (*canonical == base) return *canonical;
    std::error_code ec;
    if (fsys::is_directory(base, ec) && oxv::fs::is_within(*canonical, base)) return *canonical;
  }
  return std::nullopt;
}

std::optional<std::string> non_blank(const std::string& text) {
  if (oxv::text::trim(text).empty()) return std::nullopt;
  return text;
}

void catalog_add_warnings(AssetCatalog& catalog, std::vector<std::string>& warnings) {
  for (auto& warning : warnings) catalog.warn(std::move(warning));
  warnings.clear();
}

void scan_user_root(const fsys::path& root, ScanBudget& budget, AssetCatalog& catalog) {
  const auto canonical = oxv::fs::canonical(root);
  if (!canonical) return;
  const std::size_t limit = kMaxCatalogAssets - std::min(kMaxCatalogAssets, catalog.assets.size());
  std::vector<fsys::path> files;
  std::vector<std::string> warnings;
  walk_images(*canonical, *canonical, 0, limit, budget, files, warnings);
  catalog_add_warnings(catalog, warnings);
  for (const auto& file : files) {
    auto built = build_record(file, AssetSource::user, std::nullopt, budget);
    if (built.record) catalog.add_record(std::move(*built.record));
    else catalog.warn(std::move(built.message));
  }
}

void collect_research_manifests(const fsys::path& research_root, ScanBudget& budget, AssetCatalog& catalog,
                                std::vector<fsys::path>& manifests) {
  std::error_code ec;
  for (fsys::directory_iterator it(research_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (manifests.size() >= kMaxResearchManifests) break;
    if (auto message = budget.tick()) {
      catalog.warn(*message);
      break;
    }
    const fsys::path entry = it->path();
    std::error_code status_ec;
    const auto status = fsys::symlink_status(entry, status_ec);
    if (status_ec) continue;
    if (fsys::is_symlink(status)) {
      catalog.warn("research run symlink ignored: " + entry.string());
      continue;
    }
    if (!fsys::is_directory(status)) continue;
    const auto run = oxv::fs::canonical(entry);
    if (!run) continue;
    if (!oxv::fs::is_within(*run, research_root) || *run == research_root) {
      catalog.warn("research run escaped root: " + entry.string());
      continue;
    }
    const fsys::path manifest = *run / "research-manifest.json";
    const auto manifest_status = fsys::symlink_status(manifest, status_ec);
    if (status_ec || !fsys::exists(manifest_status)) continue;
    if (!fsys::is_regular_file(manifest_status)) {
      catalog.warn("research manifest must be a direct regular file: " + manifest.string());
      continue;
    }
    manifests.push_back(manifest);
  }
}

void take_research_manifest(const fsys::path& manifest_path, const ResearchManifestIndex& manifest,
                            const std::string& seed_origin, ScanBudget& budget, AssetCatalog& catalog) {
  const fsys::path run_dir = manifest_path.parent_path();
  std::set<std::string> allowed{seed_origin};
  std::vector<std::pair<std::string, std::string>> page_map;
  for (const auto& page : manifest.pages) {
    if (page.source_role == "corroborating" || page.source_role == "trusted")
      if (auto origin = normalized_origin(page.url)) allowed.insert(*origin);
    if (oxv::text::trim(page.id).empty()) continue;
    const bool known = std::any_of(page_map.begin(), page_map.end(), [&](const auto& p) { return p.first == page.id; });
    if (!known) page_map.emplace_back(page.id, page.url);
  }
  for (const auto& asset : manifest.assets) {
    std::string source_page = asset.source_page;
    for (const auto& [id, url] : page_map)
      if (id == source_page) {
        source_page = url;
        break;
      }
    const auto resolved = resolve_within_roots(fsys::path(asset.local_path), {run_dir});
    if (!resolved) {
      catalog.warn("research asset outside workspace/direct run ignored: " + asset.local_path);
      continue;
    }
    const auto page_origin = normalized_origin(source_page);
    bool admitted = page_origin && allowed.contains(*page_origin);
    if (admitted && !oxv::text::trim(asset.url).empty()) {
      const auto url_origin = normalized_origin(asset.url);
      admitted = url_origin && allowed.contains(*url_origin);
    }
    if (!admitted) {
      catalog.warn("research asset source origin rejected: " + asset.url);
      continue;
    }
    const std::string combined = asset.alt + " " + asset.url + " " + source_page + " " + asset.asset_role;
    const AssetRole role = parse_role(asset.asset_role).value_or(infer_role(combined, AssetRole::photo));
    auto built = build_record(*resolved, AssetSource::official_website, role, budget);
    if (!built.record) {
      catalog.warn(std::move(built.message));
      continue;
    }
    AssetRecord record = std::move(*built.record);
    if (!oxv::text::trim(asset.sha256).empty() && asset.sha256 != record.sha256)
      catalog.warn("research asset hash mismatch ignored manifest metadata: " + resolved->string());
    if ((asset.width != 0 && asset.width != record.width) || (asset.height != 0 && asset.height != record.height) ||
        (!oxv::text::trim(asset.mime).empty() && asset.mime != record.mime))
      catalog.warn("research asset dimensions or MIME mismatch ignored manifest metadata: " + resolved->string());
    record.source_url = non_blank(asset.url);
    record.source_page = non_blank(source_page);
    record.source_asset_id = non_blank(asset.id);
    record.label = asset.alt;
    record.tags = tokens(combined);
    catalog.add_record(std::move(record));
  }
}

void read_research_runs(const fsys::path& workspace, const AssetCatalogOptions& options, ScanBudget& budget,
                        AssetCatalog& catalog) {
  const auto research_root = oxv::fs::canonical(workspace / ".oxvantis" / "research");
  if (!research_root) return;
  std::vector<fsys::path> manifest_paths;
  collect_research_manifests(*research_root, budget, catalog, manifest_paths);
  sort_newest_first(manifest_paths);
  std::vector<std::pair<fsys::path, ResearchManifestIndex>> manifests;
  for (const auto& path : manifest_paths) {
    auto bytes = read_index_file(path, budget);
    if (!bytes) {
      catalog.warn(bytes.error());
      continue;
    }
    auto manifest = read_research_manifest_index(*bytes);
    if (!manifest) {
      catalog.warn("invalid research manifest " + path.string() + ": " + manifest.error());
      continue;
    }
    if (manifest->schema_version != 1 && manifest->schema_version != 2) {
      catalog.warn("research manifest schema unsupported " + path.string() + ": " +
                   std::to_string(manifest->schema_version));
      continue;
    }
    manifests.emplace_back(path, std::move(*manifest));
  }
  std::stable_sort(manifests.begin(), manifests.end(), [](const auto& a, const auto& b) {
    if (a.second.retrieved_at_epoch_ms != b.second.retrieved_at_epoch_ms)
      return a.second.retrieved_at_epoch_ms > b.second.retrieved_at_epoch_ms;
    return a.first.compare(b.first) > 0;
  });
  std::set<std::string> scope;
  for (const auto& entry : options.origin_scope)
    if (auto origin = normalized_origin(entry)) scope.insert(*origin);
  for (const auto& [path, manifest] : manifests) {
    const auto seed_origin = normalized_origin(manifest.seed_url);
    if (!seed_origin) {
      catalog.warn("research manifest seed URL rejected: " + path.string());
      continue;
    }
    if (!scope.empty() && !scope.contains(*seed_origin)) continue;
    take_research_manifest(path, manifest, *seed_origin, budget, catalog);
    if (!options.include_history) break;
  }
}

void walk_resolved_sidecars(const fsys::path& path, const fsys::path& root, int depth, ScanBudget& budget,
                            std::vector<fsys::path>& files, AssetCatalog& catalog) {
  if (depth > kMaxWalkDepth || files.size() >= kMaxResolvedSidecars) return;
  std::error_code ec;
  if (!fsys::is_directory(path, ec)) return;
  std::vector<fsys::path> entries;
  for (fsys::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(),
            [](const fsys::path& a, const fsys::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& entry : entries) {
    if (files.size() >= kMaxResolvedSidecars) break;
    if (auto message = budget.tick()) {
      catalog.warn(*message);
      break;
    }
    const auto status = fsys::symlink_status(entry, ec);
    if (ec) continue;
    if (fsys::is_symlink(status)) {
      catalog.warn("asset scan symlink ignored: " + entry.string());
      continue;
    }
    const auto canonical = oxv::fs::canonical(entry);
    if (!canonical) continue;
    if (!oxv::fs::is_within(*canonical, root)) {
      catalog.warn("asset scan path escaped root: " + entry.string());
      continue;
    }
    if (fsys::is_directory(status)) {
      const auto name = entry.filename().string();
      if (name == ".git" || name == "node_modules" || name == "target") continue;
      walk_resolved_sidecars(*canonical, root, depth + 1, budget, files, catalog);
    } else if (fsys::is_regular_file(status) && entry.filename().string().ends_with(".resolved.json")) {
      files.push_back(*canonical);
    }
  }
}

const oxv::Json* catalog_member(const oxv::Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string catalog_text(const oxv::Json& object, std::string_view name) {
  const auto* value = catalog_member(object, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

void read_resolved_sidecars(const fsys::path& workspace, const AssetCatalogOptions& options, ScanBudget& budget,
                            AssetCatalog& catalog) {
  const auto root = oxv::fs::canonical(workspace);
  if (!root) return;
  std::vector<fsys::path> sidecars;
  walk_resolved_sidecars(*root, *root, 0, budget, sidecars, catalog);
  sort_newest_first(sidecars);
  if (!options.include_history && sidecars.size() > 1) sidecars.resize(1);
  // Deck jobs write their generated images under the user's home folder whatever OXVANTIS_HOME says;
  // both folders are the program's own, so both are accepted.
  std::vector<fsys::path> roots;
  if (auto dir = generated_images_dir()) roots.push_back(*dir);
  if (auto dir = home_generated_images_dir(); dir && (roots.empty() || roots.front() != *dir)) roots.push_back(*dir);
  roots.push_back(*root);
  for (const auto& sidecar : sidecars) {
    auto bytes = read_index_file(sidecar, budget);
    if (!bytes) {
      catalog.warn(bytes.error());
      continue;
    }
    auto parsed = oxv::json::parse(*bytes);
    if (!parsed) continue;
    const auto* outline = catalog_member(*parsed, "outline");
    if (outline == nullptr || !outline->is_array()) continue;
    for (const auto& page : *outline) {
      const auto* visual = catalog_member(page, "visual");
      if (visual == nullptr) continue;
      const auto* status = catalog_member(*visual, "status");
      const auto* source = catalog_member(*visual, "source");
      const bool accepted = (status != nullptr && (*status == "generated" || *status == "cached")) ||
                            (source != nullptr && *source == "generated");
      if (!accepted) continue;
      const auto* path = catalog_member(*visual, "path");
      if (path == nullptr || !path->is_string()) continue;
      const auto resolved = resolve_within_roots(fsys::path(path->get<std::string>()), roots);
      if (!resolved) continue;
      const auto* type = catalog_member(*visual, "asset_type");
      const AssetRole role =
          (type != nullptr && type->is_string() ? parse_role(type->get_ref<const std::string&>()) : std::nullopt)
              .value_or(AssetRole::concept_visual);
      const std::string title = catalog_text(page, "title");
      std::optional<AssetInspection> inspection;
      const std::string prompt = catalog_text(*visual, "prompt");
      if (!oxv::text::trim(prompt).empty()) inspection = AssetInspection{title, {}, std::nullopt, prompt, {}};
      auto built = build_record(*resolved, AssetSource::generated, role, budget);
      if (!built.record) {
        catalog.warn(std::move(built.message));
        continue;
      }
      AssetRecord record = std::move(*built.record);
      record.source_url = non_blank(catalog_text(*visual, "source_url"));
      record.source_page = non_blank(catalog_text(*visual, "source_page"));
      record.source_asset_id = non_blank(catalog_text(*visual, "asset_id"));
      record.label = title;
      record.inspection = std::move(inspection);
      catalog.add_record(std::move(record));
    }
  }
}

void read_generated_history(ScanBudget& budget, AssetCatalog& catalog) {
  const auto dir = generated_images_dir();
  if (!dir) return;
  const auto root = oxv::fs::canonical(*dir);
  if (!root) return;
  const std::size_t limit = kMaxCatalogAssets - std::min(kMaxCatalogAssets, catalog.assets.size());
  std::vector<fsys::path> files;
  std::vector<std::string> warnings;
  walk_images(*root, *root, 0, limit, budget, files, warnings);
  catalog_add_warnings(catalog, warnings);
  for (const auto& file : files) {
    auto built = build_record(file, AssetSource::generated, AssetRole::concept_visual, budget);
    if (built.record) catalog.add_record(std::move(*built.record));
    else catalog.warn(std::move(built.message));
  }
}

}  // namespace

std::optional<fsys::path> asset_library_dir() {
  if (auto value = oxv::settings::get("OXVANTIS_ASSET_LIBRARY")) return fsys::path(*value);
  if (auto home = office_home()) return *home / "assets";
  return std::nullopt;
}

std::optional<std::string> normalized_origin(std::string_view text) {
  auto url = oxv::url::Url::parse(oxv::text::trim(text));
  if (!url) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  if (url->has_credentials()) return std::nullopt;
  return url->origin();
}

AssetCatalog build_catalog_with_options(const fsys::path& workspace, const std::vector<fsys::path>& read_roots,
                                        const AssetCatalogOptions& options) {
  AssetCatalog catalog;
  ScanBudget budget;
  for (const auto& root : read_roots) {
    scan_user_root(root, budget, catalog);
    if (catalog.assets.size() >= kMaxCatalogAssets) break;
  }
  if (auto library = asset_library_dir()) scan_user_root(*library, budget, catalog);
  read_research_runs(workspace, options, budget, catalog);
  read_resolved_sidecars(workspace, options, budget, catalog);
  if (options.include_history) read_generated_history(budget, catalog);
  {
    std::lock_guard guard(inspection_index_lock());
    auto index = load_inspection_index(inspection_index_path(workspace));
    if (!index) catalog.warn(index.error());
    else if (*index) apply_inspection_index(**index, catalog.assets);
  }
  std::stable_sort(catalog.assets.begin(), catalog.assets.end(), [](const AssetRecord& a, const AssetRecord& b) {
    if (a.source != b.source) return source_priority(a.source) > source_priority(b.source);
    if (a.protected_evidence != b.protected_evidence) return a.protected_evidence;
    return a.id < b.id;
  });
  return catalog;
}

}  // namespace asset_library
