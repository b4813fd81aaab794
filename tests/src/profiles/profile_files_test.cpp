// The profiles over configuration files that are not plain files: a FIFO or a device where another
// program's file is expected is refused at once with a clear error (never waited on), and a linked file
// is written through to the file it names, or refused when it names no regular file.
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "common/settings.h"
#include "profiles/codex_provider.h"
#include "profiles/market_profile.h"
#include "profiles/openclaw_profile.h"
#include "profiles/switch_core.h"
#include "profile_files_readback.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace rb = profile_readback;

constexpr const char* kSfToken = "tok-SPECIAL-5e1";

// Every host home at its default place below a temporary HOME.
struct SpecialEnv {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  SpecialEnv() {
    for (const char* name : {"OXVANTIS_CODEX_HOME", "OXVANTIS_CCSWITCH_HOME", "OXVANTIS_CLAUDE_CODE_HOME",
                             "OXVANTIS_HERMES_AGENT_HOME", "OXVANTIS_ZERAK_HOME", "OXVANTIS_ZERAK_OPENCODE_CONFIG_HOME",
                             "OXVANTIS_ZERAK_OPENCODE_DATA_HOME", "OXVANTIS_OPENCLAW_HOME", "OXVANTIS_ANTHROPIC_BASE_URL",
                             "CODEX_HOME", "LOCALAPPDATA", "APPDATA", "USERPROFILE"}) {
      env.set(name, std::nullopt);
    }
    env.set("HOME", home.home().string());
    env.set("OXVANTIS_GATEWAY_BASE_URL", "http://127.0.0.1:9/v1");
  }
  fs::path at(const fs::path& relative) const { return home.home() / relative; }
};

// Runs `body` in a forked child and returns the text it produced, or none when the child did not end
// on its own: killed after a generous guard time (a read waiting on a FIFO), or ended by a fault (a
// read of an endless device running out of its memory cap). The test can therefore never hang.
std::optional<std::string> sf_in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // A cap on new private memory: a read that never ends fails in the child instead of filling the
    // machine. The mappings made so far (the sanitizer's included) stay below it.
    long data_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmData:", 0) == 0) data_kib = std::stol(line.substr(7));
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(data_kib) * 1024 + (512u << 20);
    ::setrlimit(RLIMIT_DATA, &limit);
    const std::string out = body();
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (!ended) ::kill(child, SIGKILL);
  int code = 0;
  ::waitpid(child, &code, 0);
  if (!ended || !WIFEXITED(code) || WEXITSTATUS(code) != 0) return std::nullopt;
  return out;
}

std::string sf_error(const oxv::Status& status) { return status ? "ok" : status.error(); }
template <class T>
std::string sf_error(const oxv::Result<T>& result) {
  return result ? "ok" : result.error();
}

enum class Special { fifo, zero_device };

void sf_make(const fs::path& path, Special kind) {
  fs::create_directories(path.parent_path());
  if (kind == Special::fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  } else {
    fs::create_symlink("/dev/zero", path);
  }
}

TEST(ProfileFiles, FifoOrDeviceInPlaceOfAConfigFileIsRefusedAtOnce) {
  const auto managed = [](const char* app) {
    return [app] { return sf_error(market_profile::apply_market_profile(app, "plus", kSfToken)); };
  };
  const auto codex_switch = [] {
    return sf_error(switch_core::apply_codex_switch_to_dir("plus", kSfToken, switch_core::default_codex_home()));
  };
  const auto codex_custom = [] {
    return sf_error(codex_provider::apply_custom_codex_profile(
        {"my-proxy", "Team", "gpt-x", "https://api.example.com/v1", "sk-SPECIAL-1", "openai"}));
  };
  const auto openclaw = [] { return sf_error(openclaw_profile::apply_openclaw_profile("plus", kSfToken)); };
  // The checks behind the profiles' upkeep and status: an unreadable marker file is named in the market
  // apps' answer; the Codex and OpenClaw checks answer no managed profile (a missing Codex configuration
  // is one the managed profile may take, hence "true" there).
  const auto checks = [](const char* app) {
    return [app] {
      auto market = market_profile::market_profile_is_oxvantis_managed(app);
      return fmt::format("{} {} {} {}", market ? (*market ? "managed" : "unmanaged") : market.error(),
                         codex_provider::codex_profile_is_oxvantis_managed(),
                         openclaw_profile::openclaw_profile_is_oxvantis_managed(),
                         codex_provider::current_codex_route().provider_id);
    };
  };
  struct Case {
    fs::path file;  // below HOME
    std::function<std::string()> run;
    std::string expected;  // the error names the file and the reason; for the checks, their answers
  } cases[] = {
      {".claude/settings.json", managed("claude_code"), "failed to read {}: not a regular file"},
      {".claude/settings.json", checks("claude_code"), "failed to read {}: not a regular file true false 未配置"},
      {".hermes/.env", managed("hermes_agent"), "failed to read {}: not a regular file"},
      {".hermes/config.yaml", managed("hermes_agent"), "failed to read {}: not a regular file"},
      {".oxvantis/hermes-agent/oxvantis.json", managed("hermes_agent"), "failed to replace {}: not a regular file"},
      {".oxvantis/hermes-agent/oxvantis.json", checks("hermes_agent"), "failed to read {}: not a regular file true false 未配置"},
      {".oxvantis/zerak/oxvantis-profile.json", checks("zerak"), "failed to read {}: not a regular file true false 未配置"},
      {".config/opencode/opencode.json", managed("zerak"), "failed to read {}: not a regular file"},
      {"AppData/Roaming/opencode/auth.json", managed("zerak"), "failed to read {}: not a regular file"},
      {".oxvantis/codex/config.toml", codex_switch, "failed to read {}: not a regular file"},
      {".oxvantis/codex/auth.json", codex_switch, "failed to read {}: not a regular file"},
      {".oxvantis/codex/config.toml", codex_custom, "failed to back up Codex config {}: not a regular file"},
      {".oxvantis/codex/config.toml", checks("claude_code"), "unmanaged false false 未配置"},
      {".oxvantis/.cc-switch/cc-switch.db", codex_switch, "failed to open cc-switch database {}: not a regular file"},
      {".oxvantis/.cc-switch/settings.json", codex_switch, "failed to replace {}: not a regular file"},
      {".openclaw/openclaw.json", openclaw, "failed to read {}: not a regular file"},
      {".openclaw/openclaw.json", checks("claude_code"), "unmanaged true false 未配置"},
      {".openclaw/agents/main/agent/models.json", openclaw, "failed to read {}: not a regular file"},
  };
  for (const Special kind : {Special::fifo, Special::zero_device}) {
    for (const auto& c : cases) {
      SpecialEnv t;
      const fs::path file = t.at(c.file);
      sf_make(file, kind);
      const std::string expected = fmt::format(fmt::runtime(c.expected), file.string());
      EXPECT_EQ(sf_in_child(c.run), std::optional(expected))
          << c.file << (kind == Special::fifo ? " as a FIFO" : " linked to /dev/zero");
      // The special file is still there, not replaced by a plain file.
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file))) << c.file;
    }
  }
}

TEST(ProfileFiles, LinkedConfigFilesAreWrittenThroughToTheirTargets) {
  SpecialEnv t;
  const fs::path dotfiles = t.home.root() / "dotfiles";
  rb::write_text(dotfiles / "claude.json", R"({"theme": "dark"})");
  rb::write_text(dotfiles / "hermes.env", "MINE=1\n");
  fs::create_directories(t.at(".claude"));
  fs::create_directories(t.at(".hermes"));
  fs::create_symlink(dotfiles / "claude.json", t.at(".claude/settings.json"));
  // An absolute link and a relative one.
  fs::create_symlink("../../dotfiles/hermes.env", t.at(".hermes/.env"));

  ASSERT_TRUE(market_profile::apply_market_profile("claude_code", "plus", kSfToken));
  ASSERT_TRUE(market_profile::apply_market_profile("hermes_agent", "plus", kSfToken));
  struct Case {
    fs::path link;
    fs::path target;
    std::string holds;
  } cases[] = {
      {t.at(".claude/settings.json"), dotfiles / "claude.json", "\"managedBy\": \"oxvantis\""},
      {t.at(".hermes/.env"), dotfiles / "hermes.env", "OXVANTIS_PROVIDER=\"oxvantis\""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.link << " was replaced";
    EXPECT_NE(rb::read_text(c.target).find(c.holds), std::string::npos) << c.target;
    EXPECT_EQ(fs::status(c.target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(rb::json_file(dotfiles / "claude.json")["theme"], "dark");
  // The user's own file behind the link was kept before its first replacement, as a plain file would be.
  EXPECT_TRUE(fs::exists(t.at(".hermes/oxvantis-backup")));
  // No temporary file stays beside either the link or its target.
  for (const auto& folder : {dotfiles, t.at(".claude"), t.at(".hermes")}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }

  // A link that leads nowhere, or to a folder, is refused and stays as it was.
  struct Refused {
    fs::path target;
    std::string cause;
  } refused[] = {{t.home.root() / "missing.json", "link target does not exist"},
                 {dotfiles, "not a regular file"}};
  for (const auto& r : refused) {
    const fs::path link = t.at(".openclaw/openclaw.json");
    fs::create_directories(link.parent_path());
    fs::remove(link);
    fs::create_symlink(r.target, link);
    EXPECT_EQ(sf_error(openclaw_profile::write_json_file(link, oxv::Json::object())),
              fmt::format("failed to replace {}: {}", link.string(), r.cause));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), r.target);
  }
  EXPECT_FALSE(fs::exists(t.home.root() / "missing.json"));
}

}  // namespace
