// SHA-256 of a 256 MiB file: our streamed file digest against the coreutils sha256sum program on the
// same file (already in the page cache for both). Run by scripts/bench.sh.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/settings.h"

extern char** environ;

namespace {

constexpr size_t kCryptoBenchFileBytes = size_t{256} << 20;

// The file exists for the life of the program and is removed at exit.
class CryptoBenchFile {
 public:
  CryptoBenchFile() {
    std::filesystem::path folder = oxv::settings::get_trimmed("TMPDIR").value_or("/tmp");
    path_ = folder / fmt::format("oxv-crypto-bench-{}.bin", ::getpid());
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      error_ = fmt::format("cannot create {}", path_.string());
      return;
    }
    created_ = true;
    // Pseudo-random bytes, so nothing in the path can take a short cut on repeated content.
    constexpr size_t kChunk = size_t{1} << 20;
    auto chunk = std::make_unique<uint64_t[]>(kChunk / 8);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (size_t written = 0; written < kCryptoBenchFileBytes; written += kChunk) {
      for (size_t i = 0; i < kChunk / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        chunk[i] = x;
      }
      if (::write(fd, chunk.get(), kChunk) != static_cast<ssize_t>(kChunk)) {
        error_ = fmt::format("cannot write {}", path_.string());
        break;
      }
    }
    ::close(fd);
  }
  ~CryptoBenchFile() {
    if (created_) std::remove(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::string error_;
  bool created_ = false;
};

const CryptoBenchFile& crypto_bench_file() {
  static CryptoBenchFile file;
  return file;
}

void BM_Sha256File(benchmark::State& state) {
  const auto& file = crypto_bench_file();
  if (!file.error().empty()) return state.SkipWithError(file.error().c_str());
  for (auto _ : state) {
    auto digest = oxv::crypto::sha256_file_hex(file.path());
    if (!digest) return state.SkipWithError(digest.error().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCryptoBenchFileBytes));
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the coreutils program, started without a shell, its output thrown away.
void BM_Sha256sumProgram(benchmark::State& state) {
  const auto& file = crypto_bench_file();
  if (!file.error().empty()) return state.SkipWithError(file.error().c_str());
  std::string program = "sha256sum", path = file.path().string();
  char* argv[] = {program.data(), path.data(), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return state.SkipWithError("cannot start sha256sum (Debian package coreutils)");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCryptoBenchFileBytes));
}
BENCHMARK(BM_Sha256sumProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
