// Tries to read another process's memory in every way the kernel offers a process of the same user, and
// prints one line per way:
//   mem: read <hex> | refused <errno name>       (/proc/<pid>/mem at the address)
//   vm_readv: read <hex> | refused <errno name>  (process_vm_readv)
//   ptrace: attached | refused <errno name>       (PTRACE_SEIZE; the tracee is let go when the probe ends)
//   memory_probe <pid> [<hex address> <length>]
// Without an address it reads the start of the first readable mapping that /proc/<pid>/maps lists (and
// prints "maps: refused <errno name>" when that list is closed to it).
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string probe_errno_name(int err) {
  switch (err) {
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    case ESRCH: return "ESRCH";
    case ENOENT: return "ENOENT";
    case EFAULT: return "EFAULT";
    case EIO: return "EIO";
    default: return std::to_string(err);
  }
}

std::string probe_hex(const std::vector<unsigned char>& bytes) {
  std::string out;
  char digits[3];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    out += digits;
  }
  return out;
}

// The first readable mapping's start, or 0 when the list is closed (the cause is printed).
unsigned long probe_first_readable(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/maps";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("maps: refused %s\n", probe_errno_name(errno).c_str());
    return 0;
  }
  ::close(fd);
  std::ifstream maps(path);
  std::string line;
  // The list can open and still read empty when the check happens at read time.
  if (!std::getline(maps, line)) {
    std::printf("maps: refused %s\n", probe_errno_name(EACCES).c_str());
    return 0;
  }
  do {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3 && perms[0] == 'r') return start;
  } while (std::getline(maps, line));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: memory_probe <pid> [<hex address> <length>]\n");
    return 2;
  }
  const pid_t pid = static_cast<pid_t>(std::atol(argv[1]));
  unsigned long address = argc == 4 ? std::strtoul(argv[2], nullptr, 16) : probe_first_readable(pid);
  const std::size_t length = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 16;
  // Nothing readable known: a page address still shows whether the access itself is allowed (EFAULT or
  // EIO past it, EPERM or EACCES before it).
  if (address == 0) address = 0x10000;

  std::vector<unsigned char> bytes(length);
  const std::string mem_path = "/proc/" + std::to_string(pid) + "/mem";
  const int mem = ::open(mem_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    std::printf("mem: refused %s\n", probe_errno_name(errno).c_str());
  } else {
    const ssize_t got = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(address));
    if (got == static_cast<ssize_t>(bytes.size())) std::printf("mem: read %s\n", probe_hex(bytes).c_str());
    else std::printf("mem: refused %s\n", probe_errno_name(got < 0 ? errno : EIO).c_str());
    ::close(mem);
  }

  std::vector<unsigned char> copied(length);
  iovec local{copied.data(), copied.size()};
  iovec remote{reinterpret_cast<void*>(address), copied.size()};
  const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (got == static_cast<ssize_t>(copied.size())) std::printf("vm_readv: read %s\n", probe_hex(copied).c_str());
  else std::printf("vm_readv: refused %s\n", probe_errno_name(got < 0 ? errno : EIO).c_str());

  if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) std::printf("ptrace: attached\n");
  else std::printf("ptrace: refused %s\n", probe_errno_name(errno).c_str());
  std::fflush(stdout);
  return 0;
}
