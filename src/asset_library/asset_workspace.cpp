#include "asset_library/asset_workspace.h"

#include <sys/stat.h>

#include <system_error>

namespace asset_library {

namespace fsys = std::filesystem;

std::optional<fsys::path> WorkspaceDir::relative_of(const fsys::path& path, const fsys::path& below) const {
  std::error_code ec;
  const fsys::path absolute = path.is_absolute() ? path : fsys::absolute(path, ec);
  if (ec) return std::nullopt;
  for (const fsys::path* spelling : {&root, &given}) {
    if (spelling->empty()) continue;
    const fsys::path base = below.empty() ? *spelling : *spelling / below;
    if (auto inside = oxv::fs::relative_below(absolute, base))
      return below.empty() || inside->empty() ? (below.empty() ? *inside : below) : below / *inside;
  }
  return std::nullopt;
}

std::optional<fsys::path> WorkspaceDir::first_link(const fsys::path& relative) const {
  fsys::path prefix;
  for (const auto& part : relative) {
    prefix /= part;
    auto st = dir.stat(prefix);
    // A folder above this entry that is a link again by now: the entry is as good a name as any.
    if (!st) return st.error().link_met() ? std::optional<fsys::path>(prefix) : std::nullopt;
    if (S_ISLNK(st->st_mode)) return prefix;
  }
  return std::nullopt;
}

oxv::Result<WorkspaceDir> open_workspace_dir(const fsys::path& workspace) {
  OXV_TRY(fsys::path root, oxv::fs::canonical(workspace));
  // The workspace itself is the folder the caller trusts: its own path may pass links, what lies below
  // it may not.
  OXV_TRY(oxv::fs::BeneathDir dir, oxv::fs::BeneathDir::open(root));
  std::error_code ec;
  fsys::path given = oxv::fs::normalize_lexical(workspace.is_absolute() ? workspace : fsys::absolute(workspace, ec));
  if (ec) given.clear();
  return WorkspaceDir{std::move(dir), std::move(root), std::move(given)};
}

}  // namespace asset_library
