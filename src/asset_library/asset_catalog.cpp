#include "asset_library/asset_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <set>
#include <utility>

#include "asset_library/asset_index.h"
#include "asset_library/asset_workspace.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/json.h"
#include "common/text.h"
#include "common/url.h"

namespace asset_library {

namespace fsys = std::filesystem;

namespace {

std::string catalog_errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// An open descriptor, closed with the object.
class CatalogHeldFile {
 public:
  explicit CatalogHeldFile(int fd) : fd_(fd) {}
  CatalogHeldFile(CatalogHeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CatalogHeldFile& operator=(CatalogHeldFile&&) = delete;
  ~CatalogHeldFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Where the workspace's research runs lie, below it.
const fsys::path& catalog_research_relative() {
  static const fsys::path relative = fsys::path(".oxvantis") / "research";
  return relative;
}

// The bytes of a manifest or sidecar at `relative` below the workspace: opened in one call that refuses
// a link anywhere on the way and never blocks on a FIFO or socket, checked to be a regular file of 1 byte
// to 8 MiB on the opened descriptor, charged to the budget, read from that same descriptor. A link met
// gives `link_refusal` of the entry it met.
oxv::Result<std::string> read_index_file(const WorkspaceDir& ws, const fsys::path& relative, ScanBudget& budget,
                                         const std::function<std::string(const fsys::path&)>& link_refusal) {
  const std::string shown = ws.shown(relative).string();
  auto opened = ws.dir.open_file(relative, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    const auto& error = opened.error();
    if (error.link_met()) return std::unexpected(link_refusal(ws.first_link(relative).value_or(relative)));
    if (error.detail == oxv::fs::kNotRegularFile || error.code == EISDIR)
      return std::unexpected("asset index size rejected: " + shown);
    return std::unexpected("asset index metadata " + shown + ": " + error.cause());
  }
  const CatalogHeldFile held(*opened);
  const int fd = held.get();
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

std::int64_t catalog_mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// A file found below the workspace: where it is, and its modification time when it was listed.
struct CatalogFoundFile {
  fsys::path relative;
  std::int64_t mtime_ns = 0;
};

void sort_newest_first(std::vector<CatalogFoundFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const CatalogFoundFile& a, const CatalogFoundFile& b) {
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
    return a.relative.compare(b.relative) > 0;
  });
}

// The refusal of a link met at `met` on the way to a research run's file: a link at ".oxvantis", at
// "research" or at the run folder is a run's link; one below the run folder is `below_text`'s.
std::string catalog_research_link_refusal(const WorkspaceDir& ws, const fsys::path& met,
                                          const std::string& below_text) {
  const auto depth = static_cast<std::size_t>(std::distance(met.begin(), met.end()));
  if (depth <= 3) return "research run symlink ignored: " + ws.shown(met).string();
  return below_text;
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

// The run folders' manifests, listed through the workspace's descriptor: the research root and every run
// folder are reached without following a link, so a link planted at ".oxvantis", at "research" or at a
// run folder is refused by name instead of being read.
void collect_research_manifests(const WorkspaceDir& ws, ScanBudget& budget, AssetCatalog& catalog,
                                std::vector<CatalogFoundFile>& manifests) {
  const fsys::path& root = catalog_research_relative();
  auto entries = ws.dir.list(root);
  if (!entries) {
    // A missing or unreadable research root ends the step silently; a link is named.
    if (entries.error().link_met())
      catalog.warn("research run symlink ignored: " + ws.shown(ws.first_link(root).value_or(root)).string());
    return;
  }
  for (const auto& entry : *entries) {
    if (manifests.size() >= kMaxResearchManifests) break;
    if (auto message = budget.tick()) {
      catalog.warn(*message);
      break;
    }
    const fsys::path run = root / entry.name;
    if (S_ISLNK(entry.st.st_mode)) {
      catalog.warn("research run symlink ignored: " + ws.shown(run).string());
      continue;
    }
    if (!S_ISDIR(entry.st.st_mode)) continue;
    const fsys::path manifest = run / "research-manifest.json";
    auto status = ws.dir.stat(manifest);
    if (!status) {
      if (status.error().link_met())
        catalog.warn("research run symlink ignored: " + ws.shown(ws.first_link(run).value_or(run)).string());
      continue;
    }
    if (!S_ISREG(status->st_mode)) {
      catalog.warn("research manifest must be a direct regular file: " + ws.shown(manifest).string());
      continue;
    }
    manifests.push_back({manifest, catalog_mtime_ns(*status)});
  }
}

// A research asset's file opened, or why not: `outside` when it is not there to be had (refused in the
// containment step), else the message its record build gives.
struct CatalogResearchFile {
  std::optional<CatalogHeldFile> file;
  fsys::path shown;
  std::string outside;
  std::string message;
};

// `local_path` must name a file below its run folder (under either spelling of the workspace); it is
// opened below the workspace in one call that refuses any link on the way, and the record is later built
// from that descriptor. A link, planted or swapped in, or a file that is not there, is refused in the
// containment step; a link at ".oxvantis", at "research" or at the run folder is named as the run's.
CatalogResearchFile catalog_open_research_asset(const WorkspaceDir& ws, const fsys::path& run,
                                                const std::string& local_path) {
  CatalogResearchFile out;
  const std::string outside = "research asset outside workspace/direct run ignored: " + local_path;
  const auto relative = ws.relative_of(fsys::path(local_path), run);
  if (!relative) {
    out.outside = outside;
    return out;
  }
  out.shown = ws.shown(*relative);
  auto opened = ws.dir.open_file(*relative, O_RDONLY | O_NONBLOCK);
  if (opened) {
    out.file.emplace(*opened);
    return out;
  }
  const auto& error = opened.error();
  if (error.link_met())
    out.outside = catalog_research_link_refusal(ws, ws.first_link(*relative).value_or(*relative), outside);
  else if (error.not_found() || error.code == ENOTDIR)
    out.outside = outside;
  else if (error.detail == oxv::fs::kNotRegularFile || error.code == EISDIR || error.code == EINVAL)
    out.message = "asset size rejected: " + out.shown.string();
  else
    out.message = "asset metadata " + out.shown.string() + ": " + error.cause();
  return out;
}

void take_research_manifest(const WorkspaceDir& ws, const fsys::path& manifest_path,
                            const ResearchManifestIndex& manifest, const std::string& seed_origin, ScanBudget& budget,
                            AssetCatalog& catalog) {
  const fsys::path run = manifest_path.parent_path();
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
    CatalogResearchFile opened = catalog_open_research_asset(ws, run, asset.local_path);
    if (!opened.outside.empty()) {
      catalog.warn(std::move(opened.outside));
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
    if (!opened.file) {
      catalog.warn(std::move(opened.message));
      continue;
    }
    auto built =
        build_record_from_open(opened.file->get(), opened.shown, AssetSource::official_website, role, budget);
    if (!built.record) {
      catalog.warn(std::move(built.message));
      continue;
    }
    AssetRecord record = std::move(*built.record);
    if (!oxv::text::trim(asset.sha256).empty() && asset.sha256 != record.sha256)
      catalog.warn("research asset hash mismatch ignored manifest metadata: " + record.path);
    if ((asset.width != 0 && asset.width != record.width) || (asset.height != 0 && asset.height != record.height) ||
        (!oxv::text::trim(asset.mime).empty() && asset.mime != record.mime))
      catalog.warn("research asset dimensions or MIME mismatch ignored manifest metadata: " + record.path);
    record.source_url = non_blank(asset.url);
    record.source_page = non_blank(source_page);
    record.source_asset_id = non_blank(asset.id);
    record.label = asset.alt;
    record.tags = tokens(combined);
    catalog.add_record(std::move(record));
  }
}

void read_research_runs(const WorkspaceDir& ws, const AssetCatalogOptions& options, ScanBudget& budget,
                        AssetCatalog& catalog) {
  std::vector<CatalogFoundFile> found;
  collect_research_manifests(ws, budget, catalog, found);
  sort_newest_first(found);
  std::vector<std::pair<fsys::path, ResearchManifestIndex>> manifests;
  for (const auto& file : found) {
    const std::string shown = ws.shown(file.relative).string();
    auto bytes = read_index_file(ws, file.relative, budget, [&](const fsys::path& met) {
      return catalog_research_link_refusal(ws, met, "research manifest must be a direct regular file: " + shown);
    });
    if (!bytes) {
      catalog.warn(bytes.error());
      continue;
    }
    auto manifest = read_research_manifest_index(*bytes);
    if (!manifest) {
      catalog.warn("invalid research manifest " + shown + ": " + manifest.error());
      continue;
    }
    if (manifest->schema_version != 1 && manifest->schema_version != 2) {
      catalog.warn("research manifest schema unsupported " + shown + ": " + std::to_string(manifest->schema_version));
      continue;
    }
    manifests.emplace_back(file.relative, std::move(*manifest));
  }
  std::stable_sort(manifests.begin(), manifests.end(), [](const auto& a, const auto& b) {
    if (a.second.retrieved_at_epoch_ms != b.second.retrieved_at_epoch_ms)
      return a.second.retrieved_at_epoch_ms > b.second.retrieved_at_epoch_ms;
    return a.first.compare(b.first) > 0;
  });
  std::set<std::string> scope;
  for (const auto& entry : options.origin_scope)
    if (auto origin = normalized_origin(entry)) scope.insert(*origin);
  for (const auto& [relative, manifest] : manifests) {
    const auto seed_origin = normalized_origin(manifest.seed_url);
    if (!seed_origin) {
      catalog.warn("research manifest seed URL rejected: " + ws.shown(relative).string());
      continue;
    }
    if (!scope.empty() && !scope.contains(*seed_origin)) continue;
    take_research_manifest(ws, relative, manifest, *seed_origin, budget, catalog);
    if (!options.include_history) break;
  }
}

// The deck jobs' resolved sidecars anywhere below the workspace (depth 5, names sorted per folder), each
// folder listed through the workspace's descriptor: a link, planted or swapped in, is named and never
// entered.
void walk_resolved_sidecars(const WorkspaceDir& ws, const fsys::path& relative, int depth, ScanBudget& budget,
                            std::vector<CatalogFoundFile>& files, AssetCatalog& catalog) {
  if (depth > kMaxWalkDepth || files.size() >= kMaxResolvedSidecars) return;
  auto entries = ws.dir.list(relative);
  if (!entries) {
    if (entries.error().link_met())
      catalog.warn("asset scan symlink ignored: " + ws.shown(ws.first_link(relative).value_or(relative)).string());
    return;
  }
  std::sort(entries->begin(), entries->end(),
            [](const oxv::fs::BeneathEntry& a, const oxv::fs::BeneathEntry& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    if (files.size() >= kMaxResolvedSidecars) break;
    if (auto message = budget.tick()) {
      catalog.warn(*message);
      break;
    }
    const fsys::path child = relative / entry.name;
    if (S_ISLNK(entry.st.st_mode)) {
      catalog.warn("asset scan symlink ignored: " + ws.shown(child).string());
      continue;
    }
    if (S_ISDIR(entry.st.st_mode)) {
      if (entry.name == ".git" || entry.name == "node_modules" || entry.name == "target") continue;
      walk_resolved_sidecars(ws, child, depth + 1, budget, files, catalog);
    } else if (S_ISREG(entry.st.st_mode) && entry.name.ends_with(".resolved.json")) {
      files.push_back({child, catalog_mtime_ns(entry.st)});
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

// A generated visual a sidecar names: in the program's own generated-images folders (outside the
// workspace, by canonical path), or else below the workspace, opened there in one call that refuses any
// link on the way. None, silently, for a path elsewhere.
std::optional<BuildRecordResult> catalog_sidecar_visual(const WorkspaceDir& ws,
                                                        const std::vector<fsys::path>& generated_roots,
                                                        const std::string& path, AssetRole role, ScanBudget& budget) {
  if (auto resolved = resolve_within_roots(fsys::path(path), generated_roots))
    return build_record(*resolved, AssetSource::generated, role, budget);
  const auto relative = ws.relative_of(fsys::path(path));
  if (!relative) return std::nullopt;
  auto fail = [](std::string message) { return BuildRecordResult{std::nullopt, std::move(message)}; };
  auto opened = ws.dir.open_file(*relative, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    const auto& error = opened.error();
    if (error.link_met()) {
      const fsys::path met = ws.first_link(*relative).value_or(*relative);
      return fail("asset scan symlink ignored: " + ws.shown(met).string());
    }
    if (error.detail == oxv::fs::kNotRegularFile || error.code == EISDIR || error.code == EINVAL)
      return fail("asset size rejected: " + ws.shown(*relative).string());
    // Nothing there: passed over silently, as a path outside the allowed places is.
    if (error.not_found() || error.code == ENOTDIR) return std::nullopt;
    return fail("asset inaccessible " + path + ": " + error.cause());
  }
  const CatalogHeldFile held(*opened);
  return build_record_from_open(held.get(), ws.shown(*relative), AssetSource::generated, role, budget);
}

void read_resolved_sidecars(const WorkspaceDir& ws, const AssetCatalogOptions& options, ScanBudget& budget,
                            AssetCatalog& catalog) {
  std::vector<CatalogFoundFile> sidecars;
  walk_resolved_sidecars(ws, {}, 0, budget, sidecars, catalog);
  sort_newest_first(sidecars);
  if (!options.include_history && sidecars.size() > 1) sidecars.resize(1);
  // Deck jobs write their generated images under the user's home folder whatever OXVANTIS_HOME says;
  // both folders are the program's own, so both are accepted.
  std::vector<fsys::path> roots;
  if (auto dir = generated_images_dir()) roots.push_back(*dir);
  if (auto dir = home_generated_images_dir(); dir && (roots.empty() || roots.front() != *dir)) roots.push_back(*dir);
  for (const auto& sidecar : sidecars) {
    auto bytes = read_index_file(ws, sidecar.relative, budget, [&](const fsys::path& met) {
      return "asset scan symlink ignored: " + ws.shown(met).string();
    });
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
      const auto* type = catalog_member(*visual, "asset_type");
      const AssetRole role =
          (type != nullptr && type->is_string() ? parse_role(type->get_ref<const std::string&>()) : std::nullopt)
              .value_or(AssetRole::concept_visual);
      const std::string title = catalog_text(page, "title");
      std::optional<AssetInspection> inspection;
      const std::string prompt = catalog_text(*visual, "prompt");
      if (!oxv::text::trim(prompt).empty()) inspection = AssetInspection{title, {}, std::nullopt, prompt, {}};
      auto built = catalog_sidecar_visual(ws, roots, path->get<std::string>(), role, budget);
      if (!built) continue;
      if (!built->record) {
        catalog.warn(std::move(built->message));
        continue;
      }
      AssetRecord record = std::move(*built->record);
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
  // The workspace's part of the catalog is read only through the workspace held open; one that cannot
  // be opened has no runs, sidecars or index to offer.
  auto ws = open_workspace_dir(workspace);
  if (ws) {
    read_research_runs(*ws, options, budget, catalog);
    read_resolved_sidecars(*ws, options, budget, catalog);
  }
  if (options.include_history) read_generated_history(budget, catalog);
  if (ws) {
    std::lock_guard guard(inspection_index_lock());
    auto index = load_inspection_index(*ws);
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
