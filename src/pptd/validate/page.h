// Validation of one page file: the page keys, the fields every element shares, and the checks of text,
// shape, line, image and icon elements; tables, charts, rich text and animations go to their own
// validators. The project check runs it once per usable page.
#pragma once
#include <filesystem>
#include <string_view>

#include "pptd/validate/values.h"

namespace pptd::validate {

struct PageInputs {
  std::filesystem::path root;
  std::string_view entry;  // the manifest entry: the "path" of every finding
  std::string_view text;
  double width = 960;
  double height = 540;
  const ThemeNames* theme = nullptr;
  IssueList* errors = nullptr;
  IssueList* warnings = nullptr;
};

// The number of elements examined (at most 500; 0 when the page does not load or has no elements).
size_t validate_page(const PageInputs& inputs);

}  // namespace pptd::validate
