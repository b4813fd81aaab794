// Programs that find their libraries beside themselves ($ORIGIN): what is read of an ELF file's dynamic
// section, which libraries are found beside it, and how such a program starts from its checked bytes
// with the library it was approved with, as root and as nobody.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/sealed_program.h"
#include "process/elf_dynamic.h"
#include "process/launch.h"
#include "support/origin_program.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

namespace stdfs = std::filesystem;

std::optional<process_task::ElfDynamic> od_read(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto dynamic = process_task::read_elf_dynamic(fd);
  ::close(fd);
  return dynamic;
}

// A minimal ELF file of either class and byte order: one PT_INTERP, one PT_LOAD over the whole file and
// one PT_DYNAMIC with DT_NEEDED "libh.so", DT_RUNPATH "$ORIGIN/lib", DT_STRTAB and DT_STRSZ.
std::string od_synthetic_elf(bool wide, bool little) {
  const std::size_t word = wide ? 8 : 4, header = wide ? 64 : 52, phent = wide ? 56 : 32;
  const std::string interp = std::string("/lib/ld-test.so") + '\0';
  const std::string strings = std::string("\0libh.so\0$ORIGIN/lib\0", 21);
  const std::size_t interp_at = header + 3 * phent, strings_at = interp_at + interp.size();
  const std::size_t dynamic_at = strings_at + strings.size(), dynamic_size = 5 * 2 * word;
  std::string out(dynamic_at + dynamic_size, '\0');
  const auto put = [&](std::size_t at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
      const std::size_t shift = little ? i : bytes - 1 - i;
      out[at + i] = static_cast<char>((value >> (8 * shift)) & 0xFF);
    }
  };
  std::memcpy(out.data(), "\x7f" "ELF", 4);
  out[4] = wide ? 2 : 1;
  out[5] = little ? 1 : 2;
  out[6] = 1;
  put(16, 2, 2);  // ET_EXEC
  put(wide ? 32 : 28, header, word);
  put(wide ? 54 : 42, phent, 2);
  put(wide ? 56 : 44, 3, 2);
  const auto segment = [&](std::size_t index, std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
    const std::size_t at = header + index * phent;
    put(at, type, 4);
    if (wide) {
      put(at + 8, offset, 8);
      put(at + 16, offset, 8);
      put(at + 32, size, 8);
    } else {
      put(at + 4, offset, 4);
      put(at + 8, offset, 4);
      put(at + 16, size, 4);
    }
  };
  segment(0, 3, interp_at, interp.size());
  segment(1, 1, 0, out.size());
  segment(2, 2, dynamic_at, dynamic_size);
  out.replace(interp_at, interp.size(), interp);
  out.replace(strings_at, strings.size(), strings);
  const std::uint64_t entries[][2] = {{1, 1}, {29, 9}, {5, strings_at}, {10, strings.size()}, {0, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    put(dynamic_at + i * 2 * word, entries[i][0], word);
    put(dynamic_at + i * 2 * word + word, entries[i][1], word);
  }
  return out;
}

TEST(OriginLibraries, ReadsTheDynamicSectionOfEveryKindOfFile) {
  oxv::testing::TempHome home;
  const stdfs::path root = oxv::fs::canonical(home.root()).value();
  ASSERT_TRUE(oxv::testing::build_origin_library(root / "libh.so", "OK"));
  struct Case {
    std::string name;
    std::vector<std::string> flags;  // empty name of a synthetic or broken file below
    std::vector<std::string> search;
    bool runpath;
    bool dynamic;
  } cases[] = {
      {"runpath", {"-Wl,--enable-new-dtags,-rpath,$ORIGIN"}, {"$ORIGIN"}, true, true},
      {"rpath", {"-Wl,--disable-new-dtags,-rpath,$ORIGIN"}, {"$ORIGIN"}, false, true},
      {"braced lib", {"-Wl,--enable-new-dtags,-rpath,${ORIGIN}/lib:/opt/x"}, {"${ORIGIN}/lib", "/opt/x"}, true, true},
      {"none", {}, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path program = root / ("p_" + std::to_string(&c - cases));
    ASSERT_TRUE(oxv::testing::build_origin_program(program, root, c.flags));
    auto dynamic = od_read(program);
    ASSERT_TRUE(dynamic);
    EXPECT_EQ(dynamic->search, c.search);
    EXPECT_EQ(dynamic->runpath, c.runpath);
    EXPECT_FALSE(dynamic->interpreter.empty());
    EXPECT_NE(std::find(dynamic->needed.begin(), dynamic->needed.end(), "libh.so"), dynamic->needed.end());
  }
  // A static program names no loader and needs nothing.
  oxv::testing::write_file(root / "s.c", "int main(void) { return 0; }\n");
  ASSERT_TRUE(oxv::testing::origin_cc({"-static", "-o", (root / "static").string(), (root / "s.c").string()}))
      << "static linking needs libc6-dev";
  auto stat_dynamic = od_read(root / "static");
  ASSERT_TRUE(stat_dynamic);
  EXPECT_TRUE(stat_dynamic->interpreter.empty());
  EXPECT_TRUE(stat_dynamic->needed.empty());

  // Both classes and byte orders read alike.
  for (bool wide : {true, false})
    for (bool little : {true, false}) {
      SCOPED_TRACE(std::string(wide ? "ELF64 " : "ELF32 ") + (little ? "little" : "big"));
      oxv::testing::write_file(root / "synthetic", od_synthetic_elf(wide, little));
      auto dynamic = od_read(root / "synthetic");
      ASSERT_TRUE(dynamic);
      EXPECT_EQ(dynamic->interpreter, "/lib/ld-test.so");
      EXPECT_EQ(dynamic->needed, std::vector<std::string>{"libh.so"});
      EXPECT_EQ(dynamic->search, std::vector<std::string>{"$ORIGIN/lib"});
      EXPECT_TRUE(dynamic->runpath);
    }

  // What cannot be read as ELF has nothing to say; nothing reads past its bounds (the sanitizer watches).
  const std::string real = oxv::testing::read_file(root / "p_0");
  std::string huge_count = od_synthetic_elf(true, true);
  huge_count[56] = static_cast<char>(0xFF);
  huge_count[57] = static_cast<char>(0xFF);
  std::string wild_strings = od_synthetic_elf(false, true);
  wild_strings[wild_strings.size() - 40 + 4 * 5 + 3] = static_cast<char>(0x7F);  // DT_STRTAB far outside
  struct Broken {
    std::string name, bytes;
  } broken[] = {{"empty", ""},
                {"garbage", std::string(4096, '\x5a')},
                {"magic only", "\x7f" "ELF"},
                {"truncated headers", real.substr(0, 80)},
                {"too many program headers", huge_count},
                {"string table outside", wild_strings}};
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    oxv::testing::write_file(root / "broken", b.bytes);
    ::chmod((root / "broken").c_str(), 0755);
    auto dynamic = od_read(root / "broken");
    if (dynamic) { EXPECT_TRUE(dynamic->needed.empty() || dynamic->search.empty()); }
    EXPECT_TRUE(process_task::origin_libraries(root / "broken").empty());
  }
}

TEST(OriginLibraries, ExpandsOnlyTheOriginToken) {
  struct Case {
    std::string folder;
    std::optional<std::string> expanded;
  } cases[] = {{"$ORIGIN", "/a"},        {"${ORIGIN}", "/a"},  {"$ORIGIN/lib", "/a/lib"}, {"${ORIGIN}/../lib", "/a/../lib"},
               {"$ORIGINAL", std::nullopt}, {"$ORIGIN/$LIB", std::nullopt}, {"/usr/lib", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(process_task::expand_origin(c.folder, "/a"), c.expanded) << c.folder;
}

// The libraries found beside a program: its own $ORIGIN folders, then each library's own, each once;
// one found first in a system folder is not beside it.
TEST(OriginLibraries, FindsTheLibrariesBesideTheProgramTransitively) {
  oxv::testing::TempHome home;
  const stdfs::path root = oxv::fs::canonical(home.root()).value();
  const stdfs::path lib = root / "lib", deeper = lib / "deeper";
  stdfs::create_directories(deeper);
  // libh.so (in lib/) needs libg.so from its own $ORIGIN/deeper.
  oxv::testing::write_file(deeper / "g.c", "void g(void) {}\n");
  ASSERT_TRUE(oxv::testing::origin_cc({"-shared", "-fPIC", "-o", (deeper / "libg.so").string(), (deeper / "g.c").string()}));
  oxv::testing::write_file(lib / "h.c", "void g(void);\nconst char* h(void) { g(); return \"LIB OK\"; }\n");
  ASSERT_TRUE(oxv::testing::origin_cc({"-shared", "-fPIC", "-o", (lib / "libh.so").string(), (lib / "h.c").string(),
                                       "-L" + deeper.string(), "-lg", "-Wl,--enable-new-dtags,-rpath,$ORIGIN/deeper"}));
  ASSERT_TRUE(oxv::testing::build_origin_program(root / "prog", lib, {"-Wl,--enable-new-dtags,-rpath,${ORIGIN}/lib"}));
  const auto libraries = process_task::origin_libraries(root / "prog");
  ASSERT_EQ(libraries.size(), 2u);
  EXPECT_EQ(libraries[0].path, lib / "libh.so");
  EXPECT_EQ(libraries[0].sha256, oxv::crypto::sha256_hex(oxv::testing::read_file(lib / "libh.so")));
  EXPECT_EQ(libraries[1].path, deeper / "libg.so");
  EXPECT_FALSE(libraries[0].unpinned || libraries[1].unpinned);
  const std::string lines = process_task::origin_library_lines(libraries);
  EXPECT_NE(lines.find("程序从自身目录加载的库：" + (lib / "libh.so").string() + "\n库 SHA-256：" + libraries[0].sha256 +
                       "\n已固定："),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("该库经含"), std::string::npos);

  // Through "..": named, and said to be unpinned.
  ASSERT_TRUE(oxv::testing::build_origin_program(root / "sub_prog", lib, {"-Wl,-rpath,$ORIGIN/sub/../lib"}));
  stdfs::create_directories(root / "sub");
  const auto through_parent = process_task::origin_libraries(root / "sub_prog");
  ASSERT_FALSE(through_parent.empty());
  EXPECT_TRUE(through_parent[0].unpinned);
  EXPECT_NE(process_task::origin_library_lines(through_parent).find("未固定：该库经含“..”的路径加载"), std::string::npos);

  // A system folder first in the search holds libc, not the program's folder: libc is not listed, and
  // without any $ORIGIN folder nothing is.
  ASSERT_TRUE(oxv::testing::build_origin_program(root / "plain", lib, {}));
  EXPECT_TRUE(process_task::origin_libraries(root / "plain").empty());
  EXPECT_TRUE(process_task::origin_libraries("/usr/bin/env").empty());
}

// Starts `identity` with `args` from `ws` under its approved libraries: what it printed and its exit, or
// why the start was refused.
std::string ol_start(const process_task::CommandIdentity& identity, const std::vector<std::string>& args,
                     const stdfs::path& ws) {
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  process_task::SpawnRequest spawn{identity.path, identity.sha256, args, ws, env, false,
                                   std::nullopt, std::nullopt, identity.interpreter, nullptr};
  spawn.approved_libraries = identity.libraries;
  auto spawned = process_task::spawn_process(spawn);
  if (!spawned) return "spawn: " + spawned.error().display() + "\n";
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(spawned->stdout_pipe.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  auto status = spawned->child.wait();
  return text + "exit " + std::to_string(status ? status->code.value_or(-1) : -2) + "\n";
}

// An $ORIGIN program in the workspace runs from its checked bytes and finds its library, under its
// canonical path; a library changed after the approval is refused and never loaded. As root and as
// nobody.
TEST(OriginLibraries, AProgramWithItsLibraryBesideItRunsAsApproved) {
  for (bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "nobody" : "root");
    oxv::testing::TempHome home;
    const stdfs::path root = oxv::fs::canonical(home.root()).value(), ws = root / "ws";
    stdfs::create_directories(ws);
    ASSERT_TRUE(oxv::testing::build_origin_library(ws / "libh.so", "OK"));
    ASSERT_TRUE(oxv::testing::build_origin_library(root / "libbad.so", "BAD"));
    ASSERT_TRUE(oxv::testing::build_origin_program(ws / "prog", ws, {"-Wl,-rpath,$ORIGIN"}));
    if (!nobody) {
      // What starts: the program's own loader, which opens the program by its canonical path; both it
      // and the library are served from their checked copies.
      auto held = oxv::sealed_program::check_served_program(ws / "prog");
      ASSERT_TRUE(held && held->sealed);
      auto start = process_task::checked_start(ws / "prog", *held, ws, "/usr/bin:/bin");
      ASSERT_TRUE(start);
      const std::string loader = oxv::fs::canonical(od_read(ws / "prog")->interpreter).value().string();
      EXPECT_EQ(start->loader, loader);
      std::vector<std::string> argv{(ws / "prog").string(), "x"};
      oxv::process::SpawnOptions options;
      start->apply(argv, options);
      EXPECT_EQ(argv, (std::vector<std::string>{loader, "--argv0", (ws / "prog").string(), (ws / "prog").string(), "x"}));
      std::vector<std::string> served;
      for (const auto& file : options.served_files) served.push_back(file.path.string());
      EXPECT_EQ(served, (std::vector<std::string>{(ws / "libh.so").string(), (ws / "prog").string()}));
    }
    const std::string shown = oxv::testing::run_in_child(
        [&] {
          std::string out;
          process_task::ProcessStartRequest request;
          request.program = "./prog";
          request.args = {"ran.log"};
          auto identity = process_task::command_identity_for_request(request, ws);
          if (!identity) return "identity: " + identity.error().display();
          out += "libraries " + std::to_string(identity->libraries.size()) + "\n";
          const auto start = [&] { return ol_start(*identity, request.args, ws); };
          out += start();
          // The library is replaced after the approval: the start is refused, naming it.
          stdfs::copy_file(root / "libbad.so", ws / "libh.so", stdfs::copy_options::overwrite_existing);
          out += start();
          return out;
        },
        nobody, root);
    EXPECT_EQ(shown, "libraries 1\nLIB OK\nexit 0\nspawn: process_binary_changed: 程序文件 " + (ws / "libh.so").string() +
                         " 在批准后被修改，已拒绝启动\n");
    EXPECT_EQ(oxv::testing::read_file(ws / "ran.log"), "LIB OK " + (ws / "prog").string() + "\n");
  }
}

// The loader looks for a library in the hardware-capability folders below each $ORIGIN folder first: a
// copy there is pinned and named beside the one in the folder, and a copy put there after the approval
// changes what the start finds, so the start is refused naming it, and what runs is never other bytes.
// A level folder of today's loaders, and one of the older capability folders this one still reads.
TEST(OriginLibraries, ACopyInAHardwareCapabilityFolderIsPinnedOrRefused) {
  for (const char* folder : {"glibc-hwcaps/x86-64-v2", "tls"}) {
    for (bool nobody : {false, true}) {
      if (nobody && ::geteuid() != 0) continue;
      SCOPED_TRACE(std::string(folder) + (nobody ? ", nobody" : ", root"));
      oxv::testing::TempHome home;
      const stdfs::path root = oxv::fs::canonical(home.root()).value(), ws = root / "ws";
      const stdfs::path hwcaps = ws / folder;
      stdfs::create_directories(hwcaps);
      ASSERT_TRUE(oxv::testing::build_origin_library(ws / "libh.so", "OK"));
      ASSERT_TRUE(oxv::testing::build_origin_library(root / "libbad.so", "BAD"));
      ASSERT_TRUE(oxv::testing::build_origin_program(ws / "prog", ws, {"-Wl,-rpath,$ORIGIN"}));
      const std::string shown = oxv::testing::run_in_child(
          [&] {
            std::string out;
            process_task::ProcessStartRequest request;
            request.program = "./prog";
            request.args = {"ran.log"};
            const auto start = [&](const process_task::CommandIdentity& identity) {
              return ol_start(identity, request.args, ws);
            };
            // Put there after the card: refused.
            auto before = process_task::command_identity_for_request(request, ws);
            if (!before) return "identity: " + before.error().display();
            out += "libraries " + std::to_string(before->libraries.size()) + "\n";
            stdfs::copy_file(root / "libbad.so", hwcaps / "libh.so");
            out += start(*before);
            // There before the card: pinned and named, and the start runs the approved bytes.
            auto after = process_task::command_identity_for_request(request, ws);
            if (!after) return "identity: " + after.error().display();
            out += "libraries " + std::to_string(after->libraries.size()) + "\n";
            for (const auto& library : after->libraries) out += library.path.string() + "\n";
            out += start(*after);
            return out;
          },
          nobody, root);
      ASSERT_TRUE(shown.starts_with("libraries 1\nspawn: process_binary_changed: ")) << shown;
      EXPECT_NE(shown.find((hwcaps / "libh.so").string()), std::string::npos) << shown;
      const std::string pinned = "libraries 2\n" + (hwcaps / "libh.so").string() + "\n" + (ws / "libh.so").string() + "\n";
      EXPECT_NE(shown.find(pinned), std::string::npos) << shown;
      // The loader of this machine takes the copy its processor reads, approved either way.
      EXPECT_TRUE(shown.ends_with("LIB BAD\nexit 0\n") || shown.ends_with("LIB OK\nexit 0\n")) << shown;
    }
  }
}

}  // namespace
