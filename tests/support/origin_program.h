// A compiled program that finds its library beside itself through $ORIGIN, built with the system's cc:
// a libh.so whose h() gives "LIB <tag>", and a program that prints it (and logs it) and ends, or a tiny
// stdio MCP server that logs it and then answers initialize and tools/list. Where the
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

// Builds `library` (a libh.so) whose h() gives "LIB <tag>".
inline bool build_origin_library(const std::filesystem::path& library, const std::string& tag) {
  const std::filesystem::path source = library.string() + ".c";
  write_file(source, "const char* h(void) { return \"LIB " + tag + "\"; }\n");
  return origin_cc({"-shared", "-fPIC", "-O1", "-o", library.string(), source.string()});
}

// A program that prints h()'s line and appends "<h's line> <argv[0]>" to the file its first argument
// names (when given).
inline constexpr const char* kOriginProgram = R"(#include <stdio.h>
const char* h(void);
int main(int argc, char** argv) {
  puts(h());
  if (argc > 1) {
    FILE* f = fopen(argv[1], "a");
    if (!f) return 1;
    fprintf(f, "%s %s\n", h(), argv[0]);
    fclose(f);
  }
  return 0;
}
)";

// A stdio MCP server that appends "<h's line> <argv[0]>" to the file its first argument names, then
// answers each request line: initialize and tools/list (no tools), any other method "not found".
inline constexpr const char* kOriginMcpServer = R"(#include <stdio.h>
#include <string.h>
const char* h(void);
int main(int argc, char** argv) {
  if (argc > 1) {
    FILE* f = fopen(argv[1], "a");
    if (!f) return 1;
    fprintf(f, "%s %s\n", h(), argv[0]);
    fclose(f);
  }
  char line[65536];
  while (fgets(line, sizeof line, stdin)) {
    const char* at = strstr(line, "\"id\":");
    if (!at) continue;
    at += 5;
    char id[64] = {0};
    size_t n = 0;
    while (*at && *at != ',' && *at != '}' && n < sizeof id - 1) id[n++] = *at++;
    if (strstr(line, "\"method\":\"initialize\""))
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"protocolVersion\":\"2025-11-25\",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"origin\",\"version\":\"1\"}}}\n", id);
    else if (strstr(line, "\"method\":\"tools/list\""))
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"tools\":[]}}\n", id);
    else
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"error\":{\"code\":-32601,\"message\":\"not found\"}}\n", id);
    fflush(stdout);
  }
  return 0;
}
)";

// Builds `program` from `source` (kOriginProgram unless given), linked against libh.so in
// `library_folder` with `link_flags` (the rpath).
inline bool build_origin_program(const std::filesystem::path& program, const std::filesystem::path& library_folder,
                                 const std::vector<std::string>& link_flags, const char* source_text = kOriginProgram) {
  const std::filesystem::path source = program.string() + ".c";
  write_file(source, source_text);
  std::vector<std::string> args{"-O1", "-o", program.string(), source.string(), "-L" + library_folder.string(), "-lh"};
  args.insert(args.end(), link_flags.begin(), link_flags.end());
  const bool ok = origin_cc(args);
  ::chmod(program.c_str(), 0755);
  return ok;
}

}  // namespace oxv::testing
