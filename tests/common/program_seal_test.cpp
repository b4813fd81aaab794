// The program's seal key kept in a file of the application home, on real files, each process a forked
// copy of the test process that configures the key file before its first seal (as the program does at
// start-up): the file is made once and every later process seals with the same key; processes that make
// it at the same moment agree; a key file that is a link, a FIFO, another user's, of another mode or size,
// or not a key, is left as it is and the process seals with a key of its own, saying why; one the commands
// could read is removed.
#include "common/program_seal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/command_sandbox.h"
#include "common/fs.h"
#include "support/unprivileged.h"

namespace {

namespace stdfs = std::filesystem;
namespace seal = oxv::program_seal;

struct PsFolder {
  stdfs::path root;
  PsFolder() {
    char pattern[] = "/tmp/oxv-seal-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~PsFolder() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

std::string ps_read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void ps_write(const stdfs::path& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// What one process of the program says: the seal of a fixed message, then what it was told about its key.
struct PsSealed {
  std::string seal;
  std::string note;
};

// The body of a forked process that seals with `key_file` (none: not configured), the commands exposed
// for `exposed`.
std::string ps_seal_in_this_process(const std::optional<stdfs::path>& key_file,
                                    const std::optional<std::string>& exposed = std::nullopt) {
  std::string note;
  if (key_file && !seal::use_key_file(
                      *key_file, [exposed] { return exposed; }, [&](std::string_view told) { note += told; }))
    return "<the key was taken before the key file was configured>";
  return seal::seal("oxvantis.test.v1", "a record") + "\n" + note;
}

PsSealed ps_sealed(const std::optional<stdfs::path>& key_file, const std::optional<std::string>& exposed = std::nullopt) {
  const std::string out = oxv::testing::run_in_child([&] { return ps_seal_in_this_process(key_file, exposed); }, false);
  const auto newline = out.find('\n');
  if (newline == std::string::npos) return {out, ""};
  return {out.substr(0, newline), out.substr(newline + 1)};
}

mode_t ps_mode(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> ps_names(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProgramSeal, TheKeyFileIsMadeOnceAndSealsOutliveTheProcess) {
  PsFolder scratch;
  const stdfs::path folder = scratch.root / "home" / "seal";
  stdfs::create_directories(folder.parent_path());
  const stdfs::path key = folder / "seal.key";

  const PsSealed first = ps_sealed(key);
  ASSERT_EQ(first.seal.size(), 64u) << first.seal;
  EXPECT_EQ(first.note, "");
  const std::string made = ps_read(key);
  ASSERT_EQ(made.size(), 64u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos) << made;
  EXPECT_EQ(ps_mode(folder), 0700u);
  EXPECT_EQ(ps_mode(key), 0600u);
  EXPECT_EQ(ps_names(folder), std::vector<std::string>{"seal.key"}) << "nothing staged is left behind";

  // A later process (a restart) reads the same key and leaves the file as it is; its seal verifies.
  const PsSealed again = ps_sealed(key);
  EXPECT_EQ(again.seal, first.seal);
  EXPECT_EQ(again.note, "");
  EXPECT_EQ(ps_read(key), made);
  const std::string checked = oxv::testing::run_in_child(
      [&]() -> std::string {
        (void)seal::use_key_file(key, {}, {});
        return seal::verifies("oxvantis.test.v1", "a record", first.seal) &&
                       !seal::verifies("oxvantis.test.v2", "a record", first.seal)
                   ? "verifies"
                   : "does not verify";
      },
      false);
  EXPECT_EQ(checked, "verifies");

  // Without the key file the key is the process's own, and a configuration after the first seal comes
  // too late.
  EXPECT_NE(ps_sealed(std::nullopt).seal, first.seal);
  const std::string late = oxv::testing::run_in_child(
      [&]() -> std::string {
        const std::string own = seal::seal("oxvantis.test.v1", "a record");
        const bool taken = seal::use_key_file(key, {}, {});
        return std::string(taken ? "taken" : "too late") + (seal::seal("oxvantis.test.v1", "a record") == own ? ", same key" : "");
      },
      false);
  EXPECT_EQ(late, "too late, same key");
}

TEST(ProgramSeal, ProcessesMakingTheKeyFileAtOnceAgree) {
  PsFolder scratch;
  const stdfs::path key = scratch.root / "seal" / "seal.key";
  constexpr int kProcesses = 4;
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcesses; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      std::string note;
      (void)seal::use_key_file(key, {}, [&](std::string_view told) { note += told; });
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
      const std::string sealed = seal::seal("oxvantis.test.v1", "a record") + note;
      if (::write(out[1], sealed.data(), sealed.size()) != static_cast<ssize_t>(sealed.size())) ::_exit(4);
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  // Every process is waiting at its first seal; then all go at once.
  for (int i = 0; i < kProcesses; ++i) {
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  }
  const std::string all(kProcesses, 'g');
  ASSERT_EQ(::write(go[1], all.data(), all.size()), kProcesses);
  std::vector<std::string> seals;
  for (auto [pid, fd] : children) {
    std::string got;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    seals.push_back(got);
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  ASSERT_EQ(seals[0].size(), 64u) << seals[0];
  for (const auto& sealed : seals) EXPECT_EQ(sealed, seals[0]);
  EXPECT_EQ(ps_names(key.parent_path()), std::vector<std::string>{"seal.key"});
  EXPECT_EQ(ps_sealed(key).seal, seals[0]) << "the key the file keeps is the one they sealed with";
}

TEST(ProgramSeal, AKeyFileThatIsNotTheProgramsOwnIsLeftAndNotUsed) {
  PsFolder scratch;
  // A good key file elsewhere: the key a planted file holds.
  const stdfs::path good = scratch.root / "good" / "seal.key";
  const PsSealed planted_key = ps_sealed(good);
  ASSERT_EQ(planted_key.seal.size(), 64u) << planted_key.seal;
  const std::string key_text = ps_read(good);

  struct Case {
    std::string name;
    std::function<void(const stdfs::path& folder, const stdfs::path& key)> plant;
    std::string why;  // in the note
    bool root_only = false;
  } cases[] = {
      {"a link to a key file", [&](const stdfs::path&, const stdfs::path& key) { stdfs::create_symlink(good, key); },
       "it is a link"},
      {"its folder a link", [&](const stdfs::path& folder, const stdfs::path&) {
         stdfs::remove(folder);
         stdfs::create_directory_symlink(good.parent_path(), folder);
       }, "its folder is a link or not a folder"},
      {"readable by others", [&](const stdfs::path&, const stdfs::path& key) { ps_write(key, key_text, 0644); },
       "its mode is 0644, not 0600"},
      {"another user's", [&](const stdfs::path&, const stdfs::path& key) {
         ps_write(key, key_text);
         ASSERT_EQ(::chown(key.c_str(), oxv::testing::kNobody, oxv::testing::kNobody), 0);
       }, "it belongs to user 65534", true},
      {"a line feed more", [&](const stdfs::path&, const stdfs::path& key) { ps_write(key, key_text + "\n"); },
       "it holds 65 bytes, not 64"},
      {"not a key", [&](const stdfs::path&, const stdfs::path& key) { ps_write(key, std::string(64, 'G')); },
       "it does not hold a key"},
      {"a FIFO", [&](const stdfs::path&, const stdfs::path& key) { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); },
       "it is not a regular file"},
  };
  for (const auto& c : cases) {
    if (c.root_only && ::geteuid() != 0) continue;
    const stdfs::path folder = scratch.root / ("home-" + std::to_string(&c - cases)) / "seal";
    stdfs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const stdfs::path key = folder / "seal.key";
    c.plant(folder, key);
    const auto before = ps_names(folder);
    const std::string bytes_before = stdfs::is_regular_file(key) ? ps_read(key) : "";
    const PsSealed sealed = ps_sealed(key);
    EXPECT_EQ(sealed.seal.size(), 64u) << c.name << ": " << sealed.seal;
    EXPECT_NE(sealed.seal, planted_key.seal) << c.name;
    EXPECT_NE(sealed.note.find(key.string()), std::string::npos) << c.name << ": " << sealed.note;
    EXPECT_NE(sealed.note.find(c.why), std::string::npos) << c.name << ": " << sealed.note;
    EXPECT_EQ(ps_names(folder), before) << c.name;
    if (!bytes_before.empty()) {
      EXPECT_EQ(ps_read(key), bytes_before) << c.name;
    }
    EXPECT_EQ(ps_read(good), key_text) << c.name;
  }

}

// Where the commands could read the key file, it goes and is never used again: at the first seal when the
// commands are found unshielded, or when the program learns it (their namespace could not be made) before
// or after that seal. A later process makes a new key.
TEST(ProgramSeal, AKeyFileTheCommandsCouldReadGoes) {
  PsFolder scratch;
  const stdfs::path key = scratch.root / "seal" / "seal.key";
  const PsSealed made = ps_sealed(key);
  ASSERT_EQ(made.seal.size(), 64u) << made.seal;
  const std::string key_text = ps_read(key);
  struct Case {
    std::string name;
    std::function<std::string()> body;  // seals in a process of its own
    bool same_key;                      // it sealed with the file's key
    std::string why = "the commands run without their namespace";  // in the note
  } cases[] = {
      {"found unshielded at the first seal",
       [&] { return ps_seal_in_this_process(key, std::string("the commands run without their namespace")); }, false},
      {"withdrawn before the first seal",
       [&] {
         std::string note;
         (void)seal::use_key_file(key, {}, [&](std::string_view told) { note += told; });
         seal::withdraw_key_file("the commands run without their namespace");
         return seal::seal("oxvantis.test.v1", "a record") + "\n" + note;
       },
       false},
      {"the commands' namespace refused at the first seal, as the program is configured",
       [&] {
         std::string note;
         oxv::process::on_command_sandbox_refused([](std::string_view why) { seal::withdraw_key_file(why); });
         oxv::process::SandboxPlan plan = oxv::process::default_sandbox_plan();
         plan.hidden = {"/proc/oxv-no-such-folder"};
         oxv::process::configure_command_sandbox(plan);
         (void)seal::use_key_file(
             key,
             []() -> std::optional<std::string> {
               auto state = oxv::process::command_sandbox_state();
               if (state.shielded) return std::nullopt;
               return "the commands run without their namespace";
             },
             [&](std::string_view told) { note += std::string(told) + "\n"; });
         return seal::seal("oxvantis.test.v1", "a record") + "\n" + note;
       },
       false, key.string() + " ("},
      {"withdrawn after it",
       [&] {
         std::string note;
         (void)seal::use_key_file(key, {}, [&](std::string_view told) { note += told; });
         const std::string sealed = seal::seal("oxvantis.test.v1", "a record");
         seal::withdraw_key_file("the commands run without their namespace");
         return (seal::seal("oxvantis.test.v1", "a record") == sealed ? sealed : "<another key>") + "\n" + note;
       },
       true},
  };
  for (const auto& c : cases) {
    ps_write(key, key_text);
    const std::string out = oxv::testing::run_in_child(c.body, false);
    const std::string sealed = out.substr(0, out.find('\n'));
    EXPECT_EQ(sealed == made.seal, c.same_key) << c.name << ": " << out;
    EXPECT_EQ(sealed.size(), 64u) << c.name << ": " << out;
    EXPECT_NE(out.find(c.why), std::string::npos) << c.name << ": " << out;
    const auto removed = out.find("it is removed");
    EXPECT_NE(removed, std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find("it is removed", removed + 1), std::string::npos) << c.name << ": said once: " << out;
    EXPECT_FALSE(stdfs::exists(key)) << c.name;
  }
  const PsSealed renewed = ps_sealed(key);
  EXPECT_NE(renewed.seal, made.seal);
  EXPECT_NE(ps_read(key), key_text);
}

}  // namespace
