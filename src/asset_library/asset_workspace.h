// The workspace as the asset library reaches it: held open once per catalog build or index write, so
// that the research runs, the resolved sidecars, the images they name and the inspection index are read
// and written only by calls relative to that descriptor which refuse any link and any step out of it
// (common/beneath.h). The run's commands may plant links in the workspace or swap its folders while a
// catalog is built; nothing they point at outside is then listed as the workspace's or written to.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "common/beneath.h"
#include "common/result.h"

namespace asset_library {

struct WorkspaceDir {
  oxv::fs::BeneathDir dir;
  // The canonical path: what records and warnings show for an entry below it.
  std::filesystem::path root;
  // The path as the caller spelled it, made absolute: a research run writes its files' paths with it.
  std::filesystem::path given;

  std::filesystem::path shown(const std::filesystem::path& relative) const {
    return relative.empty() ? root : root / relative;
  }
  // `path` (absolute, or taken from the current folder) relative to the workspace when it lies below
  // `below` (a path relative to the workspace) under either spelling of the workspace, compared by
  // components after lexical normalisation; none otherwise. Nothing is looked up on disk.
  std::optional<std::filesystem::path> relative_of(const std::filesystem::path& path,
                                                   const std::filesystem::path& below = {}) const;
  // The first entry on the way to `relative` (the entry itself included) that is a symbolic link now,
  // to name what a refused act met; none when the tree looks whole again.
  std::optional<std::filesystem::path> first_link(const std::filesystem::path& relative) const;
};

// The workspace canonicalised and opened; the error is the system's text.
oxv::Result<WorkspaceDir> open_workspace_dir(const std::filesystem::path& workspace);

}  // namespace asset_library
