// The project check: every rule of the main file, the pages manifest and every usable page, reported as
// one JSON report with every finding's file and line. The pptd_check tool and the PPTX import call it;
// it never changes a file and takes no lock.
#pragma once
#include <filesystem>
#include <functional>

#include "common/json.h"
#include "common/result.h"
#include "pptd/project.h"
#include "pptd/validate/values.h"

namespace pptd {

// Fails only when the entry does not lead to a main file with a parent folder, or when `before_page`
// (asked before each page, when given) fails: the check then ends with its message. Every problem of
// the content is an issue in the report.
oxv::Result<oxv::Json> check_project(const std::filesystem::path& entry,
                                     const std::function<oxv::Status()>& before_page = {});

// What the main file's rules leave for the pages: the slide size, the theme's names and the manifest.
struct MainFileFacts {
  double width = 960;
  double height = 540;
  validate::ThemeNames theme;
  Manifest manifest;
};

// Every rule of a loaded main file, in order, each failure an issue of `errors` or `warnings`.
MainFileFacts check_main_file(const YamlValue& doc, const LineIndex& lines, const std::filesystem::path& root,
                              std::string_view name, IssueList& errors, IssueList& warnings);

// The constant statement of what the check does and does not cover.
oxv::Json check_contract();

}  // namespace pptd
