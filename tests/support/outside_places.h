// The places a hostile command points its links at from a workspace: a folder of the user's, a folder
// of the application home and another session's workspace, each holding files the tests take stock of
// before a call and compare after it. plant() adds the links (and a FIFO and a socket) at chosen names
// of a workspace; tree() is a folder's stock: every entry by relative path, a file by its digest.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "common/crypto.h"
#include "support/special_files.h"
#include "support/test_files.h"

namespace oxv::testing {

// Every entry below `root` by relative path: a file's SHA-256, "dir" or "link".
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    out[rel] = it->is_symlink()     ? "link"
               : it->is_directory() ? "dir"
                                    : oxv::crypto::sha256_hex(read_file_or_missing(it->path()));
  }
  return out;
}

struct OutsidePlaces {
  std::filesystem::path user;      // a folder of the user's
  std::filesystem::path app_place; // a folder of the application home
  std::filesystem::path other_ws;  // another session's workspace

  // Each place made under `root` (and `app_home`) with a file "dir/sub/f.txt" the user owns.
  OutsidePlaces(const std::filesystem::path& root, const std::filesystem::path& app_home)
      : user(root / "user"), app_place(app_home / "office" / "deck_origins"), other_ws(root / "other-ws") {
    for (const auto& place : {user, app_place, other_ws}) write_file(place / "dir" / "sub" / "f.txt", "the user's");
  }

  // The three places' stock.
  std::vector<std::map<std::string, std::string>> stock() const { return {tree(user), tree(app_place), tree(other_ws)}; }

  // Links at `name` + "-user", "-home" and "-other" below `folder` to each place's "dir" (the folder is
  // made when missing); false when one cannot be made.
  bool plant_links(const std::filesystem::path& folder, const std::string& name) const {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const auto& [suffix, place] : links()) {
      std::filesystem::create_directory_symlink(place / "dir", folder / (name + suffix), ec);
      if (ec) return false;
    }
    return true;
  }

  // The link names and places of plant_links.
  std::vector<std::pair<std::string, std::filesystem::path>> links() const {
    return {{"-user", user}, {"-home", app_place}, {"-other", other_ws}};
  }

  // A FIFO and a socket at `path` + ".fifo" and `path` + ".sock".
  static bool plant_special(const std::filesystem::path& path) {
    return plant_fifo(path.string() + ".fifo") && plant_socket(path.string() + ".sock");
  }
};

}  // namespace oxv::testing
