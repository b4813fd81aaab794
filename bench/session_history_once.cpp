// One session fork or one move into a project folder as a whole process, so the benchmarks race them
// against `cp -r` and `cp -a` on equal terms: `session_history_once fork <session>` or
// `session_history_once assign <session> <project>`, with OXVANTIS_HOME naming the application home.
// Exit status 0 on success; the store's error text goes to standard error.
#include <cstdio>
#include <cstring>

#include "office_store/session_assign.h"
#include "office_store/session_fork.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "fork") == 0) {
    auto fork = office_store::office_session_fork_with_boundary(argv[2], std::nullopt, "", std::nullopt);
    if (fork) return 0;
    std::fprintf(stderr, "%s\n", fork.error().c_str());
    return 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "assign") == 0) {
    auto assigned = office_store::office_session_assign_project(argv[2], argv[3]);
    if (assigned) return 0;
    std::fprintf(stderr, "%s\n", assigned.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "usage: session_history_once fork <session> | assign <session> <project>\n");
  return 2;
}
