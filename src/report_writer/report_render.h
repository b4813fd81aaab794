// Rendering a report specification: its structure is checked, then it becomes a Markdown text, a minimal
// DOCX package (three parts, deflate, fixed 1980 times, so the same spec always gives the same bytes)
// and a manifest of its sources, sections and claims. Everything stays in memory; the caller writes the
// files.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "report_writer/report_spec.h"

namespace report_writer {

inline constexpr std::size_t kMaxSources = 100;
inline constexpr std::size_t kMaxSections = 500;
inline constexpr std::size_t kMaxClaims = 5000;
inline constexpr std::size_t kMaxFieldChars = 20000;

struct RenderedReport {
  std::string markdown;
  std::string docx;  // the ZIP package's bytes
  std::vector<std::string> formats;  // "markdown", "docx", "manifest"
  oxv::Json manifest;
};

// The structure checks of render, in their order; the first failing one's message. Cheap (no source is
// read), so a caller runs it before verifying claims and refuses an oversized spec at once.
oxv::Status validate(const ReportSpec& spec);

// validate, then the three outputs.
oxv::Result<RenderedReport> render(const ReportSpec& spec);

}  // namespace report_writer
