// What a started program may do to the program that started it: nothing of its memory is readable or
// traceable from there, also when both run as root, and no exec further down gives that power back.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "common/process.h"
#include "common/program_seal.h"
#include "support/unprivileged.h"

namespace {

namespace proc = oxv::process;

const std::string kMemoryProbe = OXV_BINARY_DIR "/tests/memory_probe";

// CAP_SYS_PTRACE, CAP_SYS_ADMIN, CAP_BPF, CAP_PERFMON, CAP_SYS_RAWIO, CAP_SYS_MODULE, CAP_SYS_BOOT,
// CAP_MKNOD.
constexpr int kWithheld[] = {19, 21, 39, 38, 17, 16, 22, 27};
constexpr int kCapChown = 0;

// Takes the withheld capabilities out of this process's own sets, so that its permitted set is no
// larger than that of a program it starts: where it runs as root, the kernel otherwise refuses such a
// program every ptrace access to it on that ground alone.
bool lower_own_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, sets) != 0) return false;
  for (int capability : kWithheld) {
    const __u32 bit = 1u << (capability % 32);
    sets[capability / 32].effective &= ~bit;
    sets[capability / 32].permitted &= ~bit;
    sets[capability / 32].inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, sets) == 0;
}

struct Starter {
  bool non_dumpable;  // as the program makes itself
  bool lowered;       // no more capabilities than the programs it starts
};

// In a forked copy of this test process set up as `starter`, a secret lies in memory and the probe,
// started the way every command is, tries to read and trace it.
std::string probe_own_memory(Starter starter) {
  return oxv::testing::run_in_child(
      [starter] {
        if (starter.lowered && !lower_own_capabilities()) return std::string("<could not lower>");
        if (starter.non_dumpable && !oxv::program_seal::harden_process()) return std::string("<could not harden>");
        // Where Yama allows tracing descendants only, the probe may still look at a dumpable starter.
        if (!starter.non_dumpable) (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        static volatile char secret[] = "oxv-probe-secret-0123456789abcde";
        char address[32];
        std::snprintf(address, sizeof address, "%lx", reinterpret_cast<unsigned long>(&secret[0]));
        auto probe = proc::run({kMemoryProbe, std::to_string(::getpid()), address, "32"});
        if (!probe) return "<" + probe.error() + ">";
        return probe->out + probe->err;
      },
      false);
}

std::string secret_hex() {
  std::string hex;
  char digits[3];
  for (char c : std::string("oxv-probe-secret-0123456789abcde")) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
    hex += digits;
  }
  return hex;
}

TEST(ChildPrivileges, AStartedProgramCannotReadOrTraceANonDumpableStarterEvenAsRoot) {
  // The program as it runs (non-dumpable, and as root with every capability), and non-dumpable with no
  // capability more than its commands (the refusal then rests on the dumpable check alone, as it does
  // for an ordinary user).
  for (const Starter starter : {Starter{true, false}, Starter{true, true}}) {
    SCOPED_TRACE(starter.lowered ? "lowered" : "as started");
    const std::string refused = probe_own_memory(starter);
    EXPECT_EQ(refused.find(secret_hex()), std::string::npos) << refused;
    // Refused at the permission check, not past it (EFAULT or EIO would mean the access was allowed).
    EXPECT_TRUE(refused.find("mem: refused EACCES") != std::string::npos ||
                refused.find("mem: refused EPERM") != std::string::npos)
        << refused;
    EXPECT_NE(refused.find("vm_readv: refused EPERM"), std::string::npos) << refused;
    EXPECT_NE(refused.find("ptrace: refused EPERM"), std::string::npos) << refused;
  }

  // The control: the same probe reads and traces a dumpable starter with no capability more than its
  // own, so the refusals above come from the starter being closed, not from a probe that cannot read.
  const std::string read = probe_own_memory(Starter{false, true});
  EXPECT_NE(read.find("mem: read " + secret_hex()), std::string::npos) << read;
  EXPECT_NE(read.find("vm_readv: read " + secret_hex()), std::string::npos) << read;
  EXPECT_NE(read.find("ptrace: attached"), std::string::npos) << read;
}

// One hexadecimal capability set of /proc/self/status, by its label ("CapEff:").
uint64_t status_set(const std::string& status, const std::string& label) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(label, 0) == 0) return std::stoull(line.substr(label.size()), nullptr, 16);
  ADD_FAILURE() << label << " missing in\n" << status;
  return ~0ULL;
}

TEST(ChildPrivileges, NoSetOfAStartedProgramHoldsTheWithheldCapabilitiesAfterAnyExec) {
  // The program itself, and a program a shell starts from it (an exec as root would draw its
  // capabilities from the bounding set again).
  const std::vector<std::vector<std::string>> commands = {
      {"/bin/cat", "/proc/self/status"},
      {"/bin/sh", "-c", "cat /proc/self/status; true"},
  };
  for (const auto& command : commands) {
    auto result = proc::run(command);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->success()) << result->err;
    const std::string& status = result->out;
    SCOPED_TRACE(command.back());
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
    for (const char* label : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"}) {
      const uint64_t set = status_set(status, label);
      for (int capability : kWithheld) EXPECT_EQ(set >> capability & 1, 0u) << label << " holds " << capability;
    }
    // Root keeps what ordinary work needs (owning files it writes, among others).
    if (::geteuid() == 0) {
      EXPECT_EQ(status_set(status, "CapEff:") >> kCapChown & 1, 1u) << status;
    }
  }
}

}  // namespace
