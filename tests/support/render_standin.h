// The render worker stand-in (render_worker_standin.mjs) in one of its modes. A render worker starts with
// only the environment the program gives it, so the mode is not a variable of the test's: each mode is
// a small worker of its own that sets it and runs the stand-in, beside it: a confined worker reads only
// its own folder, wherever the checkout lies (below /tmp too).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.h"

namespace oxv::testing {

inline std::string render_standin_worker(std::string_view mode) {
  const std::filesystem::path folder = std::filesystem::path(OXV_BINARY_DIR) / "tests" / "render-standins";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto keep = [](const std::filesystem::path& path, const std::string& text) {
    if (auto current = oxv::fs::read_file(path, 1 << 20); !current || *current != text)
      (void)oxv::fs::write_file_atomic(path, text);
  };
  if (auto standin = oxv::fs::read_file(std::string(OXV_SOURCE_DIR) + "/tests/support/render_worker_standin.mjs", 1 << 20))
    keep(folder / "render_worker_standin.mjs", *standin);
  const std::filesystem::path worker = folder / (std::string(mode) + ".mjs");
  keep(worker, "process.env.OXV_RENDER_STANDIN = '" + std::string(mode) +
                   "';\nawait import('./render_worker_standin.mjs');\n");
  return worker.string();
}

}  // namespace oxv::testing
