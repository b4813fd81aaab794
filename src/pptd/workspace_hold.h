// The workspace a PPTD writer acts below: the folder held open and its canonical path. A writer given
// one reaches the folder it writes in below it, with no link followed on the way, so a folder swapped
// for a link since its path was resolved is refused instead of followed; a writer given none opens that
// folder by its canonical path (the callers outside any workspace: tests and benchmarks).
#pragma once
#include <filesystem>

#include "common/beneath.h"

namespace pptd {

struct WorkspaceHold {
  const oxv::fs::BeneathDir* dir = nullptr;
  std::filesystem::path root;

  explicit operator bool() const { return dir != nullptr; }
};

}  // namespace pptd
