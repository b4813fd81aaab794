// The proxy core policy on real files in a temporary proxy home: the fallback, the override, the
// install from a digest-pinned source (copied beside the target, checked, made executable and renamed),
// an installed core with and without a matching digest, the required flag, the ports and the policy file;
// and `start` running exactly the core it checked while another process keeps changing the file, a
// compiled core or a script one, and a script core started under its path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "account/orchestrator.h"
#include "codex_bundle/app_operations.h"
#include "codex_bundle/proxy_args.h"
#include "codex_bundle/proxy_core.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

namespace fsys = std::filesystem;

struct PxcHome {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  PxcHome() {
    for (const char* name : {"OXVANTIS_PROXY_VERSION", "OXVANTIS_PROXY_INSTALL_DIR", "OXVANTIS_PROXY_EXECUTABLE_NAME",
                             "OXVANTIS_PROXY_CORE_PATH", "OXVANTIS_PROXY_SHA256", "OXVANTIS_PROXY_RUN_ARGS",
                             "OXVANTIS_REQUIRE_PROXY_CORE", "OXVANTIS_PROXY_SUBSCRIPTION_URL", "OXVANTIS_PROXY_MODE",
                             "OXVANTIS_PROXY_HTTP_PORT", "OXVANTIS_PROXY_SOCKS_PORT", "VANTIS_PROXY_CMD"}) {
      env.set(name, std::nullopt);
    }
    env.set("OXVANTIS_PROXY_HOME", proxy_home().string());
  }
  fsys::path proxy_home() const { return home.root() / "proxy"; }
  fsys::path policy() const { return proxy_home() / "proxy-core-policy.json"; }
  fsys::path installed() const { return proxy_home() / "runtime" / "0.3.25-proxy-core" / "proxy-core"; }
};

// `start` runs only for a signed-in user.
void env_session(oxv::settings::ScopedOverrides& env) { env.set("OXVANTIS_SESSION_TOKEN", "tok-pxc-flip"); }

const std::string kPxcCore = "#!/bin/sh\nexec sleep 60\n";

TEST(ProxyCore, FallbackAndPolicyFile) {
  PxcHome h;
  auto result = proxy_core::apply_proxy_policy();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->fallback);
  EXPECT_FALSE(result->installed);
  EXPECT_EQ(result->command, (std::vector<std::string>{"sh", "-c", "while true; do sleep 60; done"}));
  EXPECT_EQ(result->message, "using development fallback command because no proxy core is configured");
  const std::string text = oxv::testing::read_file_or_missing(h.policy());
  ASSERT_EQ(text.back(), '\n');
  auto doc = oxv::json::parse(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"subscription_url", "mode", "codex_only", "native_frontend_visible",
                                            "local_http_port", "local_socks_port", "allowed_processes",
                                            "deny_system_wide_proxy", "expose_user_config", "runtime"}));
  EXPECT_EQ((*doc)["local_http_port"], 18080);
  EXPECT_EQ((*doc)["local_socks_port"], 18081);
  EXPECT_EQ((*doc)["runtime"]["fallback"], true);
  EXPECT_EQ((*doc)["runtime"]["executable_path"], nullptr);
  EXPECT_EQ((*doc)["subscription_url"], proxy_core::kDefaultSubscriptionUrl);
  // Nothing but the policy file in the proxy home: no temporary file stays.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fsys::directory_iterator(h.proxy_home())) ++entries;
  EXPECT_EQ(entries, 1u);
  const auto json = result->to_json_value();
  EXPECT_EQ(json["policy"]["allowed_processes"], oxv::Json::array({"codex", "oxvantis"}));
}

TEST(ProxyCore, InstallFromPinnedSource) {
  PxcHome h;
  const fsys::path source = h.home.root() / "core-src";
  oxv::testing::write_file(source, kPxcCore);
  std::string upper = oxv::crypto::sha256_hex(kPxcCore);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h.env.set("OXVANTIS_PROXY_CORE_PATH", source.string());
  h.env.set("OXVANTIS_PROXY_SHA256", upper);
  // An executable already there (perhaps running) is replaced by a rename, never written in place.
  oxv::testing::write_file(h.installed(), "old core");
  std::ifstream old_core(h.installed(), std::ios::binary);
  auto result = proxy_core::apply_proxy_policy();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->installed);
  EXPECT_TRUE(result->verified);
  EXPECT_EQ(result->message, "installed verified proxy core");
  EXPECT_EQ(result->source_path, source.string());
  EXPECT_EQ(result->command, (std::vector<std::string>{h.installed().string(), "--config", h.policy().string()}));
  EXPECT_EQ(oxv::testing::read_file_or_missing(h.installed()), kPxcCore);
  EXPECT_EQ(fsys::status(h.installed()).permissions() & fsys::perms::all, fsys::perms(0755));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_core), {}), "old core");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fsys::directory_iterator(h.installed().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A source whose digest differs installs nothing and writes no policy.
  fsys::remove(h.policy());
  oxv::testing::write_file(source, "changed");
  EXPECT_EQ(proxy_core::apply_proxy_policy().error(), "proxy core sha256 mismatch: expected " + upper + ", got " +
                                                          oxv::crypto::sha256_hex("changed"));
  EXPECT_EQ(oxv::testing::read_file_or_missing(h.installed()), kPxcCore);
  EXPECT_FALSE(fsys::exists(h.policy()));

  // The override wins and installs nothing; the run arguments are not appended.
  h.env.set("VANTIS_PROXY_CMD", "my-core  --flag \"a b\"");
  result = proxy_core::apply_proxy_policy();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->command, (std::vector<std::string>{"my-core", "--flag", "\"a", "b\""}));
  EXPECT_EQ(result->message, "using VANTIS_PROXY_CMD override");
  EXPECT_FALSE(result->installed);

  // An installed core that no longer matches the pinned digest (swapped after its install) is refused,
  // required or not, and no policy names it; one with no pinned digest is refused too.
  h.env.set("VANTIS_PROXY_CMD", std::nullopt);
  h.env.set("OXVANTIS_PROXY_CORE_PATH", std::nullopt);
  fsys::remove(h.policy());
  oxv::testing::write_file(h.installed(), "swapped core");
  for (const char* required : {"", "yes"}) {
    h.env.set("OXVANTIS_REQUIRE_PROXY_CORE", required);
    h.env.set("OXVANTIS_PROXY_SHA256", upper);
    EXPECT_EQ(proxy_core::apply_proxy_policy().error(), "proxy core sha256 mismatch: expected " + upper + ", got " +
                                                            oxv::crypto::sha256_hex("swapped core"));
    h.env.set("OXVANTIS_PROXY_SHA256", std::nullopt);
    EXPECT_EQ(proxy_core::apply_proxy_policy().error(), "installed proxy core is present but checksum is not verified");
  }
  EXPECT_FALSE(fsys::exists(h.policy()));
  oxv::testing::write_file(h.installed(), kPxcCore);
  h.env.set("OXVANTIS_PROXY_SHA256", oxv::crypto::sha256_hex(kPxcCore));
  result = proxy_core::apply_proxy_policy();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->verified);
  EXPECT_EQ(result->message, "using verified installed proxy core");
}

TEST(ProxyCore, SettingsRefused) {
  PxcHome h;
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string error;
  };
  const fsys::path folder = h.home.root();
  const std::vector<Case> cases = {
      {"OXVANTIS_PROXY_CORE_PATH", folder.string(), "proxy core source does not exist: " + folder.string()},
      {"OXVANTIS_PROXY_VERSION", "../escape", "invalid bundle version: ../escape"},
      {"OXVANTIS_REQUIRE_PROXY_CORE", "1", "proxy core is required but no verified proxy core is installed"},
  };
  for (const auto& c : cases) {
    h.env.set(c.name, c.value);
    EXPECT_EQ(proxy_core::apply_proxy_policy().error(), c.error) << c.name;
    h.env.set(c.name, std::nullopt);
  }
  const fsys::path source = h.home.root() / "core";
  oxv::testing::write_file(source, kPxcCore);
  h.env.set("OXVANTIS_PROXY_CORE_PATH", source.string());
  EXPECT_EQ(proxy_core::apply_proxy_policy().error(), "OXVANTIS_PROXY_SHA256 is required when proxy core path is set");
  h.env.set("OXVANTIS_PROXY_SHA256", std::string(63, 'a'));
  EXPECT_EQ(proxy_core::apply_proxy_policy().error(), "proxy core sha256 is invalid");
  h.env.set("OXVANTIS_PROXY_CORE_PATH", std::nullopt);
  h.env.set("OXVANTIS_PROXY_SHA256", std::nullopt);
  h.env.set("OXVANTIS_REQUIRE_PROXY_CORE", "True");
  EXPECT_TRUE(proxy_core::apply_proxy_policy()->fallback);

  for (auto [value, port] : std::vector<std::pair<std::string, int>>{
           {"0", 18080}, {"70000", 18080}, {"word", 18080}, {" 18090 ", 18090}, {"", 18080}}) {
    h.env.set("OXVANTIS_PROXY_HTTP_PORT", value);
    EXPECT_EQ(proxy_core::env_port("OXVANTIS_PROXY_HTTP_PORT", 18080), port) << value;
  }
  EXPECT_EQ(proxy_core::split_run_args(" a  \"b c\" d\\ "), (std::vector<std::string>{"a", "\"b", "c\"", "d\\"}));
}

}  // namespace

namespace {

// Appends "<build> <argv[0]>" to the file MARKER names, then ends.
constexpr const char* kPxcProgram = R"(#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
int main(int argc, char** argv) {
  (void)argc;
  char line[2048];
  int n = snprintf(line, sizeof line, "%s %s\n", BUILD, argv[0]);
  int fd = open(MARKER, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (fd < 0 || write(fd, line, (size_t)n) != n) return 1;
  return 0;
}
)";

// A build of the stand-in core by the system's C compiler, at `out`, mode 0755; its bytes.
std::string pxc_build(const fsys::path& out, const std::string& build, const fsys::path& marker) {
  const auto cc = oxv::process::find_in_path("cc");
  EXPECT_TRUE(cc) << "no C compiler: apt-get install gcc";
  if (!cc) return {};
  const fsys::path source = out.parent_path() / (build + ".c");
  oxv::testing::write_file(source, kPxcProgram);
  oxv::process::RunOptions options;
  auto built = oxv::process::run({cc->string(), "-O1", "-DBUILD=\"" + build + "\"", "-DMARKER=\"" + marker.string() + "\"",
                                  "-o", out.string(), source.string()},
                                 options);
  EXPECT_TRUE(built && built->success()) << (built ? built->err : built.error());
  fsys::permissions(out, fsys::perms(0755));
  return oxv::testing::read_file(out);
}

// A process that keeps putting "good.keep" and "bad.keep" of `folder` in turn at `name` there: by hard
// link and rename, or by rewriting the file's own inode (truncate and write), as its owner can.
oxv::Result<oxv::process::Child> pxc_flipper(const fsys::path& folder, const std::string& name, bool in_place = false) {
  oxv::process::SpawnOptions options;
  options.working_dir = folder;
  options.stdout_mode = oxv::process::Stdio::null;
  options.stderr_mode = oxv::process::Stdio::null;
  const std::string loop = in_place ? "while :; do cat good.keep > '" + name + "'; sleep 0.002; cat bad.keep > '" + name +
                                          "'; sleep 0.002; done"
                                    : "while :; do ln -f good.keep a && mv -f a '" + name + "'; ln -f bad.keep b && mv -f b '" +
                                          name + "'; done";
  return oxv::process::spawn({"/bin/sh", "-c", loop}, options);
}

struct PxcFlipCase {
  const char* name;
  bool in_place;
  bool nobody;
};

std::vector<PxcFlipCase> pxc_flip_cases() {
  std::vector<PxcFlipCase> cases{{"hard link and rename", false, false}, {"rewrite in place", true, false}};
  if (::geteuid() == 0) {
    cases.push_back({"hard link and rename, as nobody", false, true});
    cases.push_back({"rewrite in place, as nobody", true, true});
  }
  return cases;
}

// Runs `start` (one launch; true when the program ran) again and again while the file at `program` is
// flipped between the good and the bad build, in a child that is nobody for the nobody cases. The
// report: "" when the bad build never ran, the good one did and always under `program` as argument
// zero; else what went wrong.
std::string pxc_flip_loop(const PxcFlipCase& c, const fsys::path& give_away, const fsys::path& program,
                          const fsys::path& marker, const std::function<oxv::Result<bool>()>& start) {
  return oxv::testing::run_in_child(
      [&]() -> std::string {
        auto flipper = pxc_flipper(program.parent_path(), program.filename().string(), c.in_place);
        if (!flipper) return "no flipper: " + flipper.error();
        std::string report;
        int ran = 0;
        for (int round = 0; round < 60 && report.empty(); ++round) {
          auto started = start();
          if (!started) report = "unexpected start failure: " + started.error();
          else if (*started) ++ran;
        }
        flipper->kill();
        (void)flipper->wait();
        if (!report.empty()) return report;
        // The good build back for good: now each start runs it.
        const fsys::path next = program.parent_path() / "good.next";
        std::error_code ec;
        fsys::remove(next, ec);
        fsys::copy_file(program.parent_path() / "good.keep", next, ec);
        if (!ec) fsys::rename(next, program, ec);
        if (ec) return "cannot put the good build back: " + ec.message();
        for (int round = 0; round < 3; ++round) {
          auto started = start();
          if (!started || !*started) return "the unchanged good build did not run: " + (started ? "refused" : started.error());
          ++ran;
        }
        const std::string lines = oxv::testing::read_file_or_missing(marker);
        if (ran == 0 || lines.empty()) return "the good build never ran";
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) {
          if (line != "good " + program.string()) return "a start ran \"" + line + "\"";
        }
        return "";
      },
      c.nobody, give_away);
}

}  // namespace

// A second process keeps changing the installed core between the pinned build and a tampered one (by
// hard link and rename, or by rewriting the file in place) while `start` checks and runs it again and
// again. Each core leaves a line naming itself: the tampered one must never have run, and the pinned
// one ran under the installed path.
// The same for a `#!` core, which its interpreter reads again by name.
TEST(ProxyCore, FlippedCoreNeverRuns) {
  for (const bool script : {false, true})
  for (const auto& c : pxc_flip_cases()) {
    SCOPED_TRACE(std::string(c.name) + (script ? ", a script core" : ", a compiled core"));
    PxcHome h;
    env_session(h.env);
    const fsys::path marker = h.home.root() / "ran.txt";
    const fsys::path folder = h.installed().parent_path();
    fsys::create_directories(folder);
    auto make = [&](const std::string& build) {
      if (!script) return pxc_build(folder / (build + ".keep"), build, marker);
      const std::string text = "#!/bin/sh\necho \"" + build + " $0\" >> '" + marker.string() + "'\n";
      oxv::testing::write_file(folder / (build + ".keep"), text);
      fsys::permissions(folder / (build + ".keep"), fsys::perms(0755));
      return text;
    };
    const std::string good = make("good");
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(make("bad").empty());
    fsys::copy_file(folder / "good.keep", h.installed());
    fsys::permissions(h.installed(), fsys::perms(0755));
    h.env.set("OXVANTIS_PROXY_SHA256", oxv::crypto::sha256_hex(good));

    orchestrator::OrchestratorOptions options;
    options.log_path = h.home.root() / "logs" / "orchestrator.log";
    options.proxy_core = app_operations::proxy_core_launch;
    const std::string report = pxc_flip_loop(c, h.home.root(), h.installed(), marker, [&]() -> oxv::Result<bool> {
      const orchestrator::Orchestrator orc(options);
      auto status = orc.start();
      // The stand-in core ends as soon as it has left its line, so a start that ran it reports that end.
      const bool ran = !status && status.error() == "proxy-core exited with code 0 during start";
      if (!status && !ran) {
        if (status.error().find("proxy core sha256 mismatch") == std::string::npos) return oxv::fail(status.error());
        return false;
      }
      const oxv::Json core = orc.status()->to_json()["proxy_core"];
      if (core["command"][0] != h.installed().string()) return oxv::fail("command " + core["command"].dump());
      orc.shutdown();
      return true;
    });
    EXPECT_EQ(report, "");
  }
}

// A `#!` core (a wrapper, as many are) starts under its installed path: $0 names that file, so the
// wrapper finds the file beside it, and it holds no descriptor of ours (0, 1 and 2 only, and the
// listing's own).
TEST(ProxyCore, WrapperScriptCoreRunsUnderItsPath) {
  PxcHome h;
  env_session(h.env);
  const fsys::path marker = h.home.root() / "ran.txt";
  const std::string core = "#!/bin/sh\n"
                           "here=\"$(dirname \"$0\")\"\n"
                           "{ echo \"$0\"; cat \"$here/beside.txt\"; ls /proc/self/fd | tr '\\n' ' '; echo; } >> '" +
                           marker.string() + "'\n";
  fsys::create_directories(h.installed().parent_path());
  oxv::testing::write_file(h.installed(), core);
  fsys::permissions(h.installed(), fsys::perms(0755));
  oxv::testing::write_file(h.installed().parent_path() / "beside.txt", "found beside\n");
  h.env.set("OXVANTIS_PROXY_SHA256", oxv::crypto::sha256_hex(core));
  orchestrator::OrchestratorOptions options;
  options.log_path = h.home.root() / "logs" / "orchestrator.log";
  options.proxy_core = app_operations::proxy_core_launch;
  const orchestrator::Orchestrator orc(options);
  auto status = orc.start();
  EXPECT_EQ(status ? std::string("running") : status.error(), "proxy-core exited with code 0 during start");
  orc.shutdown();
  EXPECT_EQ(oxv::testing::read_file_or_missing(marker), h.installed().string() + "\nfound beside\n0 1 2 3 \n");
}

// The same for an app whose verified bundle is its program: each launch runs the pinned bytes or
// refuses, never the tampered file, while the bundle file keeps being changed.
TEST(ProxyCore, FlippedAppBundleNeverRuns) {
  for (const auto& c : pxc_flip_cases()) {
    SCOPED_TRACE(c.name);
    oxv::testing::TempHome home;
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_OFFLINE_BUNDLES_DIR", (home.root() / "offline").string());
    env.set("OXVANTIS_SESSION_TOKEN", std::nullopt);
    env.set("VANTIS_CLAUDE_CODE_CMD", std::nullopt);
    env.set("OXVANTIS_CLAUDE_CODE_VERSION", std::nullopt);
    env.set("OXVANTIS_CLAUDE_CODE_ENABLED", "yes");
    const fsys::path marker = home.root() / "ran.txt";
    const fsys::path folder = home.home() / ".oxvantis" / "claude-code-bundle" / "pending-mirror";
    fsys::create_directories(folder);
    const std::string good = pxc_build(folder / "good.keep", "good", marker);
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(pxc_build(folder / "bad.keep", "bad", marker).empty());
    env.set("OXVANTIS_CLAUDE_CODE_SHA256", oxv::crypto::sha256_hex(good));
    fsys::copy_file(folder / "good.keep", folder / "claude");
    fsys::permissions(folder / "claude", fsys::perms(0755));

    orchestrator::OrchestratorOptions options;
    options.log_path = home.root() / "logs" / "orchestrator.log";
    const std::string report = pxc_flip_loop(c, home.root(), folder / "claude", marker, [&]() -> oxv::Result<bool> {
      const orchestrator::Orchestrator orc(options);
      auto status = app_operations::launch_market_app(orc, "claude_code");
      // The stand-in bundle ends as soon as it has left its line, so a launch that ran it reports that end.
      const bool ran = !status && status.error() == "claude_code exited with code 0 during start";
      orc.shutdown();
      // Refused: the bundle was the tampered file (or between names) when checked.
      return status || ran;
    });
    EXPECT_EQ(report, "");
  }
}
