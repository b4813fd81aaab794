// Notes one sidecar write in a session's sidecar ledger, as the program does after writing a sidecar,
// from a process of its own: what an earlier run of the program (before a restart) left in the ledger.
// Arguments: <session id> <sidecar path> <bytes>. The home is the one the environment names. Prints "ok".
#include <cstdio>

#include "office_store/sidecar_ledger.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sidecar_ledger_note <session> <sidecar> <bytes>\n");
    return 2;
  }
  auto noted = office_store::record_sidecar_write(argv[1], argv[2], argv[3]);
  if (!noted) {
    std::fprintf(stderr, "%s\n", noted.error().c_str());
    return 1;
  }
  std::puts("ok");
  return 0;
}
