// URL tails that, put after a trusted base folder's URL, name a file outside that folder once a server
// decodes and resolves them: plain, percent-encoded dots, slashes and backslashes, in mixed case. Every
// download URL check refuses each of them.
#pragma once
#include <string>
#include <vector>

namespace oxv::testing {

inline const std::vector<std::string>& climbing_url_tails() {
  static const std::vector<std::string> tails = {
      "../pack-1.zip",     "%2e%2e/pack-1.zip", "..%2fpack-1.zip",  "%2e%2e%2fpack-1.zip", "..%5cpack-1.zip",
      "%2E%2e%2Fpack-1.zip", ".%2E%5Cpack-1.zip", "a/%2e%2E/../pack-1.zip", "a/..\\pack-1.zip"};
  return tails;
}

}  // namespace oxv::testing
