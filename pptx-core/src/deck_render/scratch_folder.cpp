/*
 * Names scratch folders from the process id and an atomic counter, so threads calling at once get
 * different names, and deletes them from a destructor.
 */
#include "deck_render/scratch_folder.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fmt/format.h>

#include "common/fs.h"

namespace deck_render::scratch_folder {

namespace {

std::atomic<uint64_t> g_folder_counter{0};

}  // namespace

std::string unique_name(std::string_view prefix) {
  return fmt::format("{}{}-{}", prefix, ::getpid(), g_folder_counter.fetch_add(1));
}

RemoveOnExit::~RemoveOnExit() {
  if (!dir.empty()) (void)oxv::fs::remove_all(dir);
}

}  // namespace deck_render::scratch_folder
