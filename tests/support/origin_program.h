// A compiled program that finds its library beside itself through $ORIGIN, built with the system's cc:
// folder/libh.so, whose h() prints "LIB <tag>", and the program, which calls it and ends. Where the
// program looks for the library is the build's rpath flag ("-Wl,-rpath,$ORIGIN", a RUNPATH or an
// old-style RPATH, a "${ORIGIN}/lib" folder …).
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/test_files.h"

namespace oxv::testing {

// Runs cc with `args`; false after a test failure when there is no compiler or the build fails.
inline bool origin_cc(const std::vector<std::string>& args) {
  const auto cc = oxv::process::find_in_path("cc");
  EXPECT_TRUE(cc) << "no C compiler: apt-get install gcc";
  if (!cc) return false;
  std::vector<std::string> argv{cc->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  oxv::process::RunOptions options;
  auto built = oxv::process::run(argv, options);
  EXPECT_TRUE(built && built->success()) << (built ? built->err : built.error());
  return built && built->success();
}

// Builds `library` (a libh.so) whose h() prints "LIB <tag>" and a line feed.
inline bool build_origin_library(const std::filesystem::path& library, const std::string& tag) {
  const std::filesystem::path source = library.string() + ".c";
  write_file(source, "#include <stdio.h>\nvoid h(void) { printf(\"LIB " + tag + "\\n\"); fflush(stdout); }\n");
  return origin_cc({"-shared", "-fPIC", "-O1", "-o", library.string(), source.string()});
}

// Builds `program`, which calls h() of libh.so in `library_folder` and then appends "<tag> <argv[0]>" to
// the file its first argument names (when given), linked with `link_flags` (the rpath).
inline bool build_origin_program(const std::filesystem::path& program, const std::filesystem::path& library_folder,
                                 const std::vector<std::string>& link_flags) {
  const std::filesystem::path source = program.string() + ".c";
  write_file(source,
             "#include <stdio.h>\nvoid h(void);\n"
             "int main(int argc, char** argv) {\n  h();\n"
             "  if (argc > 1) { FILE* f = fopen(argv[1], \"a\"); if (!f) return 1; fprintf(f, \"ran %s\\n\", argv[0]); fclose(f); }\n"
             "  return 0;\n}\n");
  std::vector<std::string> args{"-O1", "-o", program.string(), source.string(), "-L" + library_folder.string(), "-lh"};
  args.insert(args.end(), link_flags.begin(), link_flags.end());
  const bool ok = origin_cc(args);
  ::chmod(program.c_str(), 0755);
  return ok;
}

}  // namespace oxv::testing
