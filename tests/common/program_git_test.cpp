// The environment and configuration of the program's own git, read back through real git: variables of
// this process that git honours (an outer git's repository, command-line configuration, its exec path),
// the user's configuration files and the system's never reach a call; a driver defined in a repository's
// configuration, also through an include, is read as empty, while settings that define nothing stay.
#include "common/program_git.h"

#include <gtest/gtest.h>

#include "common/settings.h"
#include "support/temp_home.h"
#include "common/fs.h"

namespace {

namespace fs = std::filesystem;

void pgt_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(oxv::fs::write_atomic(path, text, {.sync = false}));
}

std::string pgt_git(const std::vector<std::string>& args, const fs::path& dir) {
  oxv::process::RunOptions options;
  options.working_dir = dir;
  auto out = oxv::git::run(args, options);
  EXPECT_TRUE(out && out->success()) << (out ? out->err : out.error());
  return out ? out->out : std::string();
}

TEST(ProgramGit, ReadsNoConfigurationOfTheUserOrTheProcessAndNoDriver) {
  oxv::testing::TempHome home;
  const fs::path repo = home.root() / "repo", elsewhere = home.root() / "elsewhere";
  fs::create_directories(repo);
  fs::create_directories(elsewhere);
  pgt_git({"init", "-q"}, repo);
  pgt_git({"init", "-q"}, elsewhere);
  pgt_write(home.home() / ".gitconfig", "[user]\n\tname = from-home\n");
  pgt_write(home.config_dir() / "git" / "config", "[user]\n\temail = from-xdg\n");
  pgt_write(home.root() / "more.cfg", "[filter \"inc\"]\n\tclean = planted-included\n");
  {
    std::string config = oxv::fs::read_file(repo / ".git" / "config").value_or("");
    config += "[filter \"x\"]\n\tclean = planted-clean\n\tprocess = planted-process\n\trequired = true\n"
              "[merge \"m\"]\n\tdriver = planted-merge\n[diff \"d\"]\n\ttextconv = planted-textconv\n"
              "[include]\n\tpath = ../../more.cfg\n[core]\n\tfsmonitor = planted-fsmonitor\n"
              "[alias]\n\tkept = status\n";
    pgt_write(repo / ".git" / "config", config);
  }
  oxv::settings::ScopedOverrides env;
  env.set("GIT_DIR", (elsewhere / ".git").string());
  env.set("GIT_CONFIG_PARAMETERS", "'user.name'='from-parameters'");
  env.set("GIT_CONFIG_COUNT", "1");
  env.set("GIT_CONFIG_KEY_0", "user.name");
  env.set("GIT_CONFIG_VALUE_0", "from-count");
  env.set("GIT_EXEC_PATH", (home.root() / "exec").string());

  // What the call reads, as it reads it: the last value of a key wins.
  const std::string listed = pgt_git({"config", "--list"}, repo);
  std::map<std::string, std::string> last;
  for (std::size_t start = 0; start < listed.size();) {
    const auto end = listed.find('\n', start);
    const std::string line = listed.substr(start, end - start);
    last[line.substr(0, line.find('='))] = line.find('=') == std::string::npos ? "" : line.substr(line.find('=') + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  struct Case {
    const char* key;
    std::optional<std::string> value;  // none: absent
  } cases[] = {
      {"user.name", std::nullopt},           {"user.email", std::nullopt},
      {"filter.x.clean", ""},                {"filter.x.process", ""},
      {"filter.x.smudge", ""},               {"filter.x.required", "false"},
      {"filter.inc.clean", ""},              {"merge.m.driver", ""},
      {"diff.d.textconv", ""},               {"core.fsmonitor", "false"},
      {"core.hookspath", "/dev/null"},       {"core.attributesfile", "/dev/null"},
      {"alias.kept", "status"},
  };
  for (const auto& c : cases) {
    const auto it = last.find(c.key);
    EXPECT_EQ(it == last.end() ? std::nullopt : std::optional<std::string>(it->second), c.value) << c.key << "\n" << listed;
  }
  // The repository is the folder's, not the one an outer GIT_DIR names.
  EXPECT_EQ(pgt_git({"rev-parse", "--absolute-git-dir"}, repo), fs::canonical(repo / ".git").string() + "\n");
}

}  // namespace
