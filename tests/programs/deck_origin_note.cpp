// Records the origin of a deck, as the call that made it does, from a process of its own and so under a
// seal key of its own: what a process of the program whose key was its own (before a restart, or before
// the application home had a key) left in the record. Arguments: <deck> <pptx sha256> <qa policy>. The
// home is the one the environment names. Prints "ok".
#include <cstdio>
#include <string>

#include "office_store/deck_origin.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: deck_origin_note <deck> <sha256> <policy>\n");
    return 2;
  }
  auto recorded = office_store::record_deck_origin({argv[1], argv[2], argv[3], "", std::string("ses_a")});
  if (!recorded) {
    std::fprintf(stderr, "%s\n", recorded.error().c_str());
    return 1;
  }
  std::puts("ok");
  return 0;
}
