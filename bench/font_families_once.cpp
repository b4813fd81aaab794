// Builds the host font catalog once and prints its size: the whole-process side of the catalog
// benchmark, raced against `fc-list : family`.
#include <cstdio>

#include "pptx_gen/font_audit.h"

int main() {
  std::printf("%zu\n", pptx_gen::font_audit::build_font_families().size());
  return 0;
}
