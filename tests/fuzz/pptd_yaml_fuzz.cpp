// Fuzzes the safe YAML loader of PPTD files and the rules over what it accepts: any bytes either load
// as a tree of at most 100000 nodes or give exactly one issue; page validation and the main-file rules
// then run on the text and the tree. libFuzzer's malloc limit catches any expansion past the budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "pptd/check.h"
#include "pptd/validate/page.h"
#include "pptd/yaml.h"

namespace fuzz_pptd_yaml {

[[noreturn]] void fail(std::string_view what) {
  fmt::print(stderr, "fuzz_pptd_yaml: {}\n", what);
  std::abort();
}

uint64_t count_nodes(const pptd::YamlValue& value) {
  uint64_t n = 1;
  for (const auto& item : value.items) n += count_nodes(item);
  for (const auto& [key, item] : value.entries) n += 1 + count_nodes(item);
  return n;
}

}  // namespace fuzz_pptd_yaml

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz_pptd_yaml;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pptd::IssueList issues;
  auto loaded = pptd::yaml::load_safe(text, "p.page", issues);
  if (loaded) {
    if (!issues.empty()) fail("a loaded text left an issue");
    if (!loaded->root.is_mapping()) fail("the root is not a mapping");
    if (count_nodes(loaded->root) > pptd::yaml::kMaxNodes) fail("the tree outgrew the node budget");
    pptd::IssueList errors, warnings;
    pptd::check_main_file(loaded->root, loaded->lines, "/nonexistent-pptd-root", "presentation.pptd", errors, warnings);
  } else if (issues.size() != 1) {
    fail("a refused text gave other than one issue");
  }
  pptd::validate::ThemeNames theme;
  pptd::IssueList errors, warnings;
  pptd::validate::PageInputs inputs{"/nonexistent-pptd-root", "p.page", text, 960, 540, &theme, &errors, &warnings};
  pptd::validate::validate_page(inputs);
  return 0;
}
