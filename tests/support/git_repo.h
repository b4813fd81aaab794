// Running git in a test's repository folder. Header only (it needs gtest), so the benchmarks that link
// the other support files do not pull it in.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"

namespace oxv::testing {

// Runs git with `args` in `dir` (as user "t", no signing) and answers its standard output; the test
// fails (and "" is answered) when git is missing or refuses.
inline std::string run_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto git = oxv::process::find_in_path("git");
  if (!git) {
    ADD_FAILURE() << "git is needed by this test: install it with `apt-get install git`";
    return {};
  }
  std::vector<std::string> argv = {git->string(), "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t",
                                   "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = oxv::process::run(argv);
  EXPECT_TRUE(run && run->success()) << (run ? run->err : run.error());
  return run ? run->out : std::string();
}

}  // namespace oxv::testing
