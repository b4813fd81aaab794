// The office suite a review renders with listens on a single-instance pipe that takes a command line
// from whoever connects. While one render runs, a command of the run (started confined, as the `bash`
// tool starts it) finds no such pipe in /tmp or /var/tmp and cannot connect to the suite's own one by its
// name, which this test, outside the commands' namespace, sees and connects to; the render still draws
// every page. As root and as nobody, each in a forked copy of the test process with the commands'
// namespace of a program instance.
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/command_sandbox.h"
#include "common/process.h"
#include "deck_render/render.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "support/process_probe.h"
#include "support/spawned_output.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

namespace {

using namespace render_test;
namespace proc = oxv::process;

// An office suite of this process's render and the name of its pipe, as its own /tmp shows them.
struct OfficePipe {
  std::string pid;
  std::string name;
};

// Whether `pid` runs below this process (other programs of the machine run office suites too).
bool op_below_self(std::string pid) {
  const std::string self = std::to_string(::getpid());
  for (int depth = 0; depth < 64 && !pid.empty() && pid != "0" && pid != "1"; ++depth) {
    std::istringstream status(oxv::testing::read_proc_file("/proc/" + pid + "/status"));
    std::string parent;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("PPid:")) parent = line.substr(5);
    std::istringstream number(parent);
    pid.clear();
    number >> pid;
    if (pid == self) return true;
  }
  return false;
}

std::optional<OfficePipe> op_find_pipe() {
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || pid[0] < '1' || pid[0] > '9') continue;
    if (oxv::testing::read_proc_file("/proc/" + pid + "/cmdline").find(".oxvantis-lo-profile-") == std::string::npos)
      continue;
    if (!op_below_self(pid)) continue;
    std::error_code ec;
    for (const auto& file : stdfs::directory_iterator("/proc/" + pid + "/root/tmp", ec)) {
      const std::string name = file.path().filename();
      if (name.starts_with("OSL_PIPE_") && name.find("SingleOfficeIPC") != std::string::npos) return OfficePipe{pid, name};
    }
  }
  return std::nullopt;
}

// Connects to the socket at `path` through a descriptor on it (the path may be longer than a socket
// address holds); whether it answered.
bool op_connects(const stdfs::path& path) {
  const int at = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (at < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string via = "/proc/self/fd/" + std::to_string(at);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", via.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  ::close(at);
  return connected;
}

// What a confined command finds and reaches of the suite's pipe in the shared temporary folders (other
// office suites of the machine, of other programs, may have theirs there): listed, and connected to by its
// name in each.
std::string op_confined_probe(const std::string& name, const stdfs::path& work) {
  const std::string script =
      "import glob, socket\n"
      "for p in glob.glob('/tmp/OSL_PIPE_*') + glob.glob('/var/tmp/OSL_PIPE_*'):\n"
      "    if p.endswith('/" + name + "'): print('found', p)\n"
      "for p in ['/tmp/" + name + "', '/var/tmp/" + name + "']:\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    try:\n"
      "        s.connect(p); print('connected', p)\n"
      "    except OSError as e:\n"
      "        print('refused', e.strerror)\n";
  proc::SpawnOptions options;
  options.confined = true;
  options.working_dir = work;
  return oxv::testing::spawned_output({"/usr/bin/python3", "-I", "-c", script}, options, false);
}

TEST(LibreOffice, ACommandCannotReachTheReviewsOfficeSuite) {
  auto soffice = pptx_test::program("soffice", "libreoffice-impress-nogui");
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  auto python = pptx_test::program("/usr/bin/python3", "python3");
  if (!soffice || !pdftoppm || !python) return;
  std::vector<bool> as_nobody{false};
  if (::geteuid() == 0) as_nobody.push_back(true);
  for (const bool unprivileged : as_nobody) {
    SCOPED_TRACE(unprivileged ? "as nobody" : "as root");
    oxv::testing::TempHome home;
    // One slide: one rasteriser process, as the forked copy has no worker threads of the parent's.
    const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"One"});
    const stdfs::path work = home.root() / "work";
    stdfs::create_directories(work);
    const std::string out = oxv::testing::run_in_child(
        [&]() -> std::string {
          proc::configure_command_sandbox(proc::default_sandbox_plan());
          const proc::SandboxState state = proc::command_sandbox_state();
          if (!state.shielded) return "<the commands are not shielded here: " + state.reason + ">";
          if (auto refused = proc::private_tmp_refusal()) return "<no private /tmp for the office suite: " + *refused + ">";
          if (auto reason = deck_render::review_not_shielded_reason(rasterizers_only({{deck_render::RasterizerKind::Pdftoppm, *pdftoppm}})))
            return "<review not shielded: " + *reason + ">";
          std::atomic<bool> done{false};
          std::string rendered;
          std::thread render([&] {
            auto r = deck_render::render_deck_to_pngs(deck, home.root() / "out", {},
                                                      rasterizers_only({{deck_render::RasterizerKind::Pdftoppm, *pdftoppm}}));
            rendered = r ? std::to_string(r->pages.size()) + " pages" : r.error().message;
            done = true;
          });
          std::optional<OfficePipe> pipe;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
          while (!pipe && !done && std::chrono::steady_clock::now() < deadline) {
            pipe = op_find_pipe();
            if (!pipe) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          std::string seen;
          if (pipe) {
            // The suite's pipe is live: this process, outside the commands' namespace, gets through.
            const bool outside = op_connects("/proc/" + pipe->pid + "/root/tmp/" + pipe->name);
            const std::string probe = op_confined_probe(pipe->name, work);
            const bool running = stdfs::exists("/proc/" + pipe->pid);
            seen = std::string(outside ? "outside connects\n" : "outside cannot connect\n") + probe +
                   (running ? "suite still ran\n" : "suite had ended\n");
          } else {
            seen = "no pipe seen\n";
          }
          render.join();
          return seen + rendered;
        },
        unprivileged, home.root());
    EXPECT_EQ(out,
              "outside connects\nrefused No such file or directory\nrefused No such file or directory\n"
              "suite still ran\n1 pages");
  }
}

}  // namespace
