// A program started with a private temporary folder (SpawnOptions::private_tmp), as the checks start the
// office suite: its /tmp and /var/tmp are that folder, what it writes there stays there, its work folders
// below /tmp are where they were, and the rest of the shared /tmp is out of its sight; as root, as root
// without CAP_SYS_ADMIN and as nobody. Each case runs in a forked copy of the test process.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
