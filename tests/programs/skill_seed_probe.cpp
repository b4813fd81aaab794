// Asks for the builtin skill pack root twice in one process and prints both answers as one JSON line,
// so that tests see the once-per-process seeding from a fresh process each time.
//   skill_seed_probe <resource folder or "-"> [<file removed between the two calls>]
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/skill_seed.h"
#include "common/json.h"

namespace {

oxv::Json skill_seed_probe_roots(const std::optional<std::filesystem::path>& resources) {
  oxv::Json out = oxv::Json::array();
  for (const auto& root : agent::skill_seed::builtin_pack_roots(resources)) out.push_back(root.folder.string());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: skill_seed_probe <resource folder or -> [<file to remove between calls>]\n");
    return 2;
  }
  std::optional<std::filesystem::path> resources;
  if (std::string_view(argv[1]) != "-") resources = argv[1];
  oxv::Json out = oxv::Json::object();
  out["first"] = skill_seed_probe_roots(resources);
  if (argc > 2) {
    std::error_code ec;
    std::filesystem::remove(argv[2], ec);
  }
  out["second"] = skill_seed_probe_roots(resources);
  std::printf("%s\n", oxv::json::compact(out).c_str());
  return 0;
}
