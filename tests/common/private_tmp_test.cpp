// A program started with a private temporary folder (SpawnOptions::private_tmp), as the checks start the
// office suite: its /tmp and /var/tmp are that folder, what it writes there stays there, its work folders
// below /tmp are where they were, and the rest of the shared /tmp is out of its sight; with the commands'
// plan configured it is shielded like them; as root, as root without CAP_SYS_ADMIN and as nobody. Each
// case runs in a forked copy of the test process.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/command_sandbox.h"
#include "common/process.h"
#include "support/unprivileged.h"

namespace {

namespace proc = oxv::process;
namespace stdfs = std::filesystem;

// A folder under the shared /tmp, as the instances' areas are where no XDG_RUNTIME_DIR is set: the
// program's private folder and its work folder in an area, a file of someone else's beside the area.
struct PtScratch {
  stdfs::path root;
  PtScratch() {
    char pattern[] = "/tmp/oxv-private-tmp-XXXXXX";
    root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    stdfs::create_directories(tmp());
    stdfs::create_directories(work());
    std::ofstream(tmp() / "inside") << "in the private folder";
    std::ofstream(work() / "input.txt") << "the deck";
    std::ofstream(root / "beside.txt") << "someone else's";
  }
  ~PtScratch() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  stdfs::path tmp() const { return root / "area" / "tmp"; }
  stdfs::path work() const { return root / "area" / "work"; }
};

std::string pt_read(const stdfs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool pt_drop_sys_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, sets) != 0) return false;
  const __u32 bit = 1u << (CAP_SYS_ADMIN % 32);
  sets[CAP_SYS_ADMIN / 32].effective &= ~bit;
  sets[CAP_SYS_ADMIN / 32].permitted &= ~bit;
  return ::syscall(SYS_capset, &header, sets) == 0;
}

// Runs `script` with the scratch's private folder and work folder; its output and exit, or the error.
std::string pt_run(const PtScratch& scratch, const std::string& script, std::vector<stdfs::path> keep) {
  proc::RunOptions options;
  options.private_tmp = scratch.tmp();
  options.private_tmp_keep = std::move(keep);
  options.working_dir = scratch.work();
  auto ran = proc::run({"/bin/sh", "-c", script}, options);
  if (!ran) return "<" + ran.error() + ">";
  return ran->out + ran->err + "exit=" + std::to_string(ran->status.code.value_or(-1));
}

TEST(PrivateTmp, TheProgramHasTmpToItselfAndKeepsItsWorkFolders) {
  enum class Runner { root, root_without_sys_admin, nobody };
  for (const Runner runner : {Runner::root, Runner::root_without_sys_admin, Runner::nobody}) {
    const char* name = runner == Runner::root ? "as root"
                       : runner == Runner::nobody ? "as nobody"
                                                  : "as root without CAP_SYS_ADMIN";
    SCOPED_TRACE(name);
    PtScratch scratch;
    const std::string beside = (scratch.root / "beside.txt").string();
    const std::string out = oxv::testing::run_in_child(
        [&]() -> std::string {
          if (runner == Runner::root_without_sys_admin && !pt_drop_sys_admin()) return "<could not drop>";
          if (auto refused = proc::private_tmp_refusal()) return "<refused: " + *refused + ">";
          const std::string seen = pt_run(scratch,
                                          "cat /tmp/inside; echo; cat /var/tmp/inside; echo; cat " +
                                              (scratch.work() / "input.txt").string() +
                                              "; echo; echo made > /tmp/made; pwd; "
                                              "test -e " + beside + " && echo sees-beside; "
                                              "ls -A " + scratch.root.string() + "; exit 3",
                                          {scratch.work()});
          // Kept whole, /tmp would be the shared folder again: such a start is refused.
          const std::string whole = pt_run(scratch, "exit 0", {"/tmp"});
          return seen + "\n" + whole;
        },
        runner == Runner::nobody, scratch.root);
    std::istringstream lines(out);
    std::string line;
    const std::vector<std::string> expected = {"in the private folder", "in the private folder", "the deck",
                                               scratch.work().string(), "area", "exit=3"};
    for (const auto& want : expected) {
      ASSERT_TRUE(std::getline(lines, line)) << out;
      EXPECT_EQ(line, want) << out;
    }
    ASSERT_TRUE(std::getline(lines, line)) << out;
    EXPECT_NE(line.find("is a shared temporary folder itself"), std::string::npos) << line;
    // What it wrote to /tmp is in its private folder; the shared /tmp has nothing of it.
    EXPECT_EQ(pt_read(scratch.tmp() / "made"), "made\n");
    EXPECT_FALSE(stdfs::exists("/tmp/made"));
    EXPECT_EQ(pt_read(scratch.work() / "input.txt"), "the deck");
  }
}

// With the commands' plan in force the program's child is shielded like them: the application home is
// read-only and its seal folder empty, no instance's private area is there but what the child was given,
// its work folders are writable, its input read-only, wherever they lie (below the shared /tmp, which its
// own stands over, and elsewhere).
TEST(PrivateTmp, AShieldedChildWritesOnlyWhatItIsGiven) {
  enum class Runner { root, root_without_sys_admin, nobody };
  for (const char* base : {"/tmp", "/dev/shm"}) {
    for (const Runner runner : {Runner::root, Runner::root_without_sys_admin, Runner::nobody}) {
      SCOPED_TRACE(std::string(base) + (runner == Runner::root     ? " as root"
                                        : runner == Runner::nobody ? " as nobody"
                                                                   : " as root without CAP_SYS_ADMIN"));
      const std::string pattern_text = std::string(base) + "/oxv-shield-XXXXXX";
      std::vector<char> pattern(pattern_text.begin(), pattern_text.end());
      pattern.push_back('\0');
      ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << base;
      const stdfs::path root = pattern.data();
      ::chmod(root.c_str(), 0755);
      const stdfs::path instances = root / "instances", area = instances / "own", home = root / "home";
      for (const auto& folder : {instances / "other", area / "tmp", area / "out", home / "seal", home / "work"})
        stdfs::create_directories(folder);
      std::ofstream(instances / "other" / "profile.xcu") << "other instance";
      std::ofstream(area / "deck.pptx") << "deck";
      std::ofstream(home / "record.json") << "record";
      std::ofstream(home / "seal" / "seal.key") << "key";
      const auto q = [](const stdfs::path& path) { return "'" + path.string() + "'"; };
      const std::string script =
          "echo x > " + q(home / "record.json") + " 2>/dev/null && echo home-written || echo home-read-only; " +
          "cat " + q(home / "record.json") + "; echo; " +
          "ls -A " + q(instances) + " | tr '\\n' ' '; echo; " +
          "cat " + q(instances / "other" / "profile.xcu") + " 2>/dev/null || echo other-unseen; " +
          "echo x > " + q(instances / "other" / "planted") + " 2>/dev/null && echo other-written || echo other-unwritable; " +
          "cat " + q(home / "seal" / "seal.key") + " 2>/dev/null || echo key-unseen; " +
          "cat " + q(area / "deck.pptx") + "; echo; " +
          "echo x >> " + q(area / "deck.pptx") + " 2>/dev/null && echo input-written || echo input-read-only; " +
          "echo made > " + q(area / "out" / "made") + " && echo out-written; " +
          "echo made > " + q(home / "work" / "made") + " && echo work-written; " +
          "echo t > /tmp/t && cat " + q(area / "tmp" / "t");
      const std::string out = oxv::testing::run_in_child(
          [&]() -> std::string {
            if (runner == Runner::root_without_sys_admin && !pt_drop_sys_admin()) return "<could not drop>";
            if (auto refused = proc::private_tmp_refusal()) return "<refused: " + *refused + ">";
            proc::configure_command_sandbox({.hidden = {instances, home / "seal"}, .read_only = {home}, .writable = {}, .guarded = {}, .pinned = {}});
            proc::RunOptions options;
            options.private_tmp = area / "tmp";
            options.private_tmp_keep = {area / "out", home / "work"};
            options.private_tmp_read = {area / "deck.pptx"};
            auto ran = proc::run({"/bin/sh", "-c", script}, options);
            if (!ran) return "<" + ran.error() + ">";
            return ran->out;
          },
          runner == Runner::nobody, root);
      EXPECT_EQ(out,
                "home-read-only\nrecord\nown \nother-unseen\nother-unwritable\nkey-unseen\ndeck\ninput-read-only\n"
                "out-written\nwork-written\nt\n");
      EXPECT_EQ(pt_read(instances / "other" / "profile.xcu"), "other instance");
      EXPECT_FALSE(stdfs::exists(instances / "other" / "planted"));
      EXPECT_EQ(pt_read(home / "record.json"), "record");
      EXPECT_EQ(pt_read(area / "deck.pptx"), "deck");
      EXPECT_EQ(pt_read(area / "out" / "made"), "made\n");
      std::error_code ec;
      stdfs::remove_all(root, ec);
    }
  }
}

}  // namespace
