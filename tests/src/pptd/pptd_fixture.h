// Small PPTD projects written by the tests themselves, and the findings of one page or project in a
// compact "code|message" form for table tests.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "pptd/issues.h"
#include "pptd/validate/page.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace pptd_test {

inline const std::string kMain = "version: v2\nsize: [960, 540]\npages:\n  - pages/p1.page\n";
inline const std::string kPage = "elements:\n  - elementId: t1\n    elementType: text\n    bounds: [10, 10, 100, 50]\n"
                                 "    content:\n      text: 你好\n";

// A project folder "deck" under the home's root with the given main text and pages.
inline std::filesystem::path write_project(const oxv::testing::TempHome& home, const std::string& main,
                                           const std::vector<std::pair<std::string, std::string>>& pages,
                                           const std::string& folder = "deck") {
  const auto root = home.root() / folder;
  std::filesystem::create_directories(root);
  oxv::testing::write_file(root / "presentation.pptd", main);
  for (const auto& [path, text] : pages) {
    std::filesystem::create_directories((root / path).parent_path());
    oxv::testing::write_file(root / path, text);
  }
  return root;
}

inline std::vector<std::string> summary(const pptd::IssueList& list) {
  std::vector<std::string> out;
  for (const auto& issue : list) out.push_back(issue.code + "|" + issue.message);
  return out;
}

// The errors (then, after "--", the warnings) of one page text on a 960 × 540 slide.
inline std::vector<std::string> page_findings(const std::string& text, const std::filesystem::path& root = "/nonexistent",
                                              const pptd::validate::ThemeNames& theme = {}) {
  pptd::IssueList errors, warnings;
  pptd::validate::PageInputs inputs{root, "p.page", text, 960, 540, &theme, &errors, &warnings};
  pptd::validate::validate_page(inputs);
  auto out = summary(errors);
  if (!warnings.empty()) {
    out.push_back("--");
    for (auto& w : summary(warnings)) out.push_back(w);
  }
  return out;
}

// A page holding one element given as YAML flow-mapping entries.
inline std::string one_element(const std::string& fields) {
  return "elements:\n  - {elementId: e, bounds: [0, 0, 100, 100], " + fields + "}\n";
}

}  // namespace pptd_test
