// Programs checked once and started from the bytes that were checked: the sealed copy refuses every
// write and outlives a rewrite of the file in place, copies are kept by digest, root's own programs run
// from their own file, and a file written while it is read never passes for one of its versions.
#include "common/sealed_program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

namespace {

namespace stdfs = std::filesystem;
namespace sealed = oxv::sealed_program;

std::string sp_read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void sp_write(const stdfs::path& path, const std::string& bytes, mode_t mode = 0755) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// Writes into the file's own inode, as an editor that truncates and rewrites does.
void sp_rewrite_in_place(const stdfs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, bytes.data(), bytes.size());
  (void)ignored;
  ::close(fd);
}

// Every byte a held descriptor holds, read by position (a cached copy's offset is shared).
std::string sp_held_bytes(int fd) {
  std::string out;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

ino_t sp_inode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

std::string sp_output(const std::vector<std::string>& argv, int program_fd) {
  oxv::process::SpawnOptions options;
  options.program_fd = program_fd;
  auto child = oxv::process::spawn(argv, options);
  if (!child) return "<" + child.error() + ">";
  std::string seen;
  char buffer[256];
  for (;;) {
    auto n = child->read_stdout(buffer);
    if (!n || *n == 0) break;
    seen.append(buffer, *n);
  }
  (void)child->wait();
  return seen;
}

// As root and as nobody: the copy is sealed, no write through any descriptor of it changes it, and a
// rewrite of the file in place after the check leaves the checked program to run.
TEST(SealedProgram, ACopyNoWriteReaches) {
  for (bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    sealed::forget_cached_programs();
    oxv::testing::TempHome home;
    const stdfs::path root = oxv::fs::canonical(home.root()).value();
    const std::string echo = sp_read("/bin/echo");
    ASSERT_FALSE(echo.empty());
    sp_write(root / "prog", echo);
    const std::string shown = oxv::testing::run_in_child(
        [&] {
          std::string out;
          auto checked = sealed::check_program(root / "prog");
          if (!checked) return "check: " + checked.error().cause();
          const int fd = checked->program.fd();
          out += fmt::format("sealed={} script={} digest={}\n", checked->sealed, checked->script,
                             checked->sha256 == oxv::crypto::sha256_hex(echo));
          out += fmt::format("seals={}\n", ::fcntl(fd, F_GET_SEALS) ==
                                               (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL));
          const int writable = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR);
          out += fmt::format("reopened={}\n", writable >= 0);
          struct Attempt {
            const char* name;
            std::function<bool()> done;
          } attempts[] = {
              {"write", [&] { return ::pwrite(writable, "x", 1, 0) == 1; }},
              {"write the held descriptor", [&] { return ::write(fd, "x", 1) == 1; }},
              {"shrink", [&] { return ::ftruncate(writable, 0) == 0; }},
              {"grow", [&] { return ::ftruncate(writable, static_cast<off_t>(echo.size() + 4096)) == 0; }},
              {"map for writing",
               [&] { return ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writable, 0) != MAP_FAILED; }},
              {"unseal", [&] { return ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) == 0; }},
          };
          for (const auto& attempt : attempts) {
            errno = 0;
            const bool done = attempt.done();
            out += fmt::format("{}: {}\n", attempt.name, done ? "done" : errno == EPERM ? "refused" : strerror(errno));
          }
          if (writable >= 0) ::close(writable);
          out += fmt::format("bytes kept={}\n", sp_held_bytes(fd) == echo);
          // The file now holds another program; the checked one runs, under the name given.
          sp_rewrite_in_place(root / "prog", sp_read("/bin/true"));
          out += sp_output({(root / "prog").string(), "checked", "echo"}, fd);
          return out;
        },
        nobody, root);
    EXPECT_EQ(shown,
              "sealed=true script=false digest=true\nseals=true\nreopened=true\nwrite: refused\n"
              "write the held descriptor: refused\nshrink: refused\ngrow: refused\nmap for writing: refused\n"
              "unseal: refused\nbytes kept=true\nchecked echo\n")
        << (nobody ? "nobody" : "root");
  }
}

// A program only root can change runs from its own file; a script does too (its interpreter reads it by
// name) unless it is to be bound over its path, when it is copied like a program; root's file in a
// folder anyone may write to is copied.
TEST(SealedProgram, WhatRunsFromItsOwnFile) {
  oxv::testing::TempHome home;
  const stdfs::path root = oxv::fs::canonical(home.root()).value();
  sp_write(root / "job.sh", "#!/bin/sh\necho job\n");
  sp_write(root / "true", sp_read("/bin/true"));
  struct Case {
    stdfs::path program;
    bool sealed;
    bool script;
    bool sealed_to_bind;
  } cases[] = {
      {oxv::fs::canonical("/bin/true").value(), false, false, false},
      {root / "job.sh", false, true, true},
      {root / "true", true, false, true},
  };
  for (const auto& c : cases) {
    auto to_bind = sealed::check_served_program(c.program);
    ASSERT_TRUE(to_bind) << c.program << ": " << to_bind.error().cause();
    EXPECT_EQ(to_bind->sealed, c.sealed_to_bind) << c.program;
    EXPECT_EQ(to_bind->script, c.script) << c.program;
    EXPECT_EQ(to_bind->sha256, oxv::crypto::sha256_hex(sp_read(c.program))) << c.program;
    EXPECT_EQ(sp_held_bytes(to_bind->program.fd()), sp_read(c.program)) << c.program;
    auto checked = sealed::check_program(c.program);
    ASSERT_TRUE(checked) << c.program << ": " << checked.error().cause();
    EXPECT_EQ(checked->mode, 0755u) << c.program;
    EXPECT_EQ(checked->sealed, c.sealed) << c.program;
    EXPECT_EQ(checked->script, c.script) << c.program;
    EXPECT_EQ(checked->sha256, oxv::crypto::sha256_hex(sp_read(c.program))) << c.program;
    struct stat file {};
    ASSERT_EQ(::stat(c.program.c_str(), &file), 0);
    EXPECT_EQ(sp_inode(checked->program.fd()) == file.st_ino, !c.sealed) << c.program;
  }
  const stdfs::path fifo = root / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Refusal {
    stdfs::path path;
    sealed::CheckFailure failure;
  } refusals[] = {{fifo, sealed::CheckFailure::not_regular},
                  {root, sealed::CheckFailure::folder},
                  {root / "missing", sealed::CheckFailure::open}};
  for (const auto& r : refusals) {
    auto checked = sealed::check_program(r.path);
    ASSERT_FALSE(checked) << r.path;
    EXPECT_EQ(checked.error().failure, r.failure) << r.path;
  }
}

// One copy per digest, whichever path holds the bytes; an expected digest that is cached is not copied
// again; the least recently used copy goes first once the cache is full; a file that no longer hashes
// to the expected digest gets nothing to start from.
TEST(SealedProgram, CopiesAreKeptByDigest) {
  sealed::forget_cached_programs();
  oxv::testing::TempHome home;
  const stdfs::path root = oxv::fs::canonical(home.root()).value();
  const std::string program = sp_read("/bin/true");
  sp_write(root / "a", program);
  sp_write(root / "b", program);
  sp_write(root / "other", program + "other");

  auto first = sealed::check_program(root / "a");
  ASSERT_TRUE(first && first->sealed);
  const ino_t kept = sp_inode(first->program.fd());
  auto expected = sealed::check_program(root / "b", first->sha256);
  ASSERT_TRUE(expected && expected->sealed);
  EXPECT_EQ(sp_inode(expected->program.fd()), kept);
  auto again = sealed::check_program(root / "a");
  ASSERT_TRUE(again && again->sealed);
  EXPECT_EQ(sp_inode(again->program.fd()), kept);

  auto changed = sealed::check_program(root / "other", first->sha256);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->sha256, first->sha256);
  EXPECT_FALSE(changed->program);

  // As many new programs as the cache keeps: the copy used longest ago, the first one, goes.
  for (std::size_t i = 0; i < sealed::kMaxCachedPrograms; ++i) {
    const stdfs::path path = root / ("p" + std::to_string(i));
    sp_write(path, program + std::to_string(i));
    ASSERT_TRUE(sealed::check_program(path));
  }
  auto evicted = sealed::check_program(root / "a", first->sha256);
  ASSERT_TRUE(evicted && evicted->sealed);
  EXPECT_NE(sp_inode(evicted->program.fd()), kept);
  EXPECT_EQ(sp_held_bytes(evicted->program.fd()), program);
}

// A writer flips the file between two versions while it is checked again and again with the first
// version's digest: whatever a check hands back holds exactly the bytes its digest names, and never
// anything but the first version under the first version's digest.
TEST(SealedProgram, AFileWrittenWhileCopiedNeverPassesForAnother) {
  oxv::testing::TempHome home;
  const stdfs::path root = oxv::fs::canonical(home.root()).value();
  const std::string good(512 * 1024, 'g'), bad(384 * 1024, 'b');
  sp_write(root / "good", good);
  sp_write(root / "bad", bad);
  const std::string good_sha = oxv::crypto::sha256_hex(good);
  struct Case {
    const char* name;
    bool in_place;
  } cases[] = {{"hard link and rename", false}, {"rewrite in place", true}};
  for (const auto& c : cases) {
    sealed::forget_cached_programs();
    const stdfs::path prog = root / "prog";
    std::filesystem::remove(prog);
    sp_write(prog, good);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (bool to_bad = true; !stop; to_bad = !to_bad) {
        if (c.in_place) {
          sp_rewrite_in_place(prog, to_bad ? bad : good);
        } else {
          const stdfs::path next = root / "next";
          ::unlink(next.c_str());
          if (::link((root / (to_bad ? "bad" : "good")).c_str(), next.c_str()) == 0) ::rename(next.c_str(), prog.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    int passed = 0, refused = 0;
    for (int i = 0; i < 150; ++i) {
      auto checked = sealed::check_program(prog, good_sha);
      if (!checked) {
        EXPECT_EQ(checked.error().failure, sealed::CheckFailure::changed) << c.name << ": " << checked.error().cause();
        ++refused;
        continue;
      }
      if (!checked->program) {
        EXPECT_NE(checked->sha256, good_sha) << c.name;
        ++refused;
        continue;
      }
      const std::string held = sp_held_bytes(checked->program.fd());
      EXPECT_EQ(oxv::crypto::sha256_hex(held), checked->sha256) << c.name;
      if (checked->sha256 == good_sha) {
        EXPECT_EQ(held, good) << c.name;
        ++passed;
      } else {
        ++refused;
      }
    }
    stop = true;
    writer.join();
    std::cout << c.name << ": " << passed << " checks held the good version, " << refused << " did not\n";
  }
}

}  // namespace
