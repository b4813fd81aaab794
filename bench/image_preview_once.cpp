// The preview of one picture as a whole process: `image_preview_once <picture> <preview>` decodes the
// picture, reduces it to the preview box and writes the PNG or JPEG preview image_inspect would send. The
// image benchmark starts it beside ImageMagick's `convert`, so both sides pay for a process start.
// Exit status 0 on success; the failure text goes to standard error.
#include <cstdio>

#include "agent/tools/image_inspect/image_preview.h"
#include "common/fs.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: image_preview_once <picture> <preview>\n");
    return 2;
  }
  auto bytes = oxv::fs::read_regular_file(argv[1], 12'582'912);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  auto preview = agent::tools::image_inspect::make_image_preview(*bytes);
  if (!preview) {
    std::fprintf(stderr, "%s\n", preview.error().c_str());
    return 1;
  }
  if (auto written = oxv::fs::write_atomic(argv[2], preview->bytes); !written) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
