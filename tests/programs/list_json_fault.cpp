// Lists a folder of records the way the office store does, while one directory entry cannot be read:
//   list_json_fault <folder> <n>
// The n-th entry (counting from 0, "." and ".." left out) that the system hands over fails with an I/O
// error instead. Prints {"listed": [file names], "hidden": "<name of the failed entry>"} or
// {"error": "<text>"}. The fault is put between the program and the C library, so the store's code runs
// unchanged.
#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/json.h"
#include "office_store/store.h"

namespace {

std::atomic<long> g_fault_at{-1};
std::atomic<long> g_seen{0};
std::string g_hidden;

template <class Entry>
Entry* ljf_filter(Entry* entry) {
  if (entry == nullptr || g_fault_at.load() < 0) return entry;
  if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) return entry;
  if (g_seen.fetch_add(1) != g_fault_at.load()) return entry;
  g_hidden = entry->d_name;
  errno = EIO;
  return nullptr;
}

}  // namespace

extern "C" struct dirent* readdir(DIR* dir) {
  static auto* const real = reinterpret_cast<struct dirent* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir"));
  return ljf_filter(real(dir));
}

extern "C" struct dirent64* readdir64(DIR* dir) {
  static auto* const real = reinterpret_cast<struct dirent64* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir64"));
  return ljf_filter(real(dir));
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: list_json_fault <folder> <n>\n", stderr);
    return 2;
  }
  g_fault_at = std::stol(argv[2]);
  auto files = office_store::list_json_files(argv[1]);
  g_fault_at = -1;
  oxv::Json out = oxv::Json::object();
  if (!files) {
    out["error"] = files.error();
  } else {
    out["listed"] = oxv::Json::array();
    for (const auto& file : *files) out["listed"].push_back(file.filename().string());
    out["hidden"] = g_hidden;
  }
  std::puts(oxv::json::compact(out).c_str());
  return 0;
}
