// Exhaustive checks of a Page IR document before a deck is generated from it and again before a page is
// rendered: every finding is kept, with its page, a stable code and a Chinese message, so that the agent
// can repair its blueprint in one round. Nothing is corrected silently. The fit, overlap, asset and
// typography checks run in the same pass (fit.h). The page renderer shares the small routines below.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/host_lines.h"

namespace pptx_gen::page_ir {

struct PageIrIssue {
  std::optional<uint32_t> page;  // 1-based; none for document findings
  std::string message;
  std::string code;

  // "<code>: <message>"
  std::string text() const;
};

struct PageIrValidation {
  std::vector<PageIrIssue> errors;
  std::vector<PageIrIssue> warnings;

  bool ok() const { return errors.empty(); }
};

struct ThemeFonts {
  std::string title_latin;
  std::string title_ea;
  std::string body_latin;
  std::string body_ea;
};

// A box on the canvas in points.
struct PointRect {
  double x = 0, y = 0, w = 0, h = 0;
};

// Collects findings of one validation run in detection order.
struct IssueSink {
  PageIrValidation& out;
  std::optional<uint32_t> page;
  void error(std::string code, std::string message);
  void warning(std::string code, std::string message);
};

// Compiles the design system, fills in the theme fonts and validates; a compile failure is reported as
// "page_ir_design_compile" after the findings of the uncompiled document. With `host`, texts are fitted
// by the host's measures where it has them for their faces (text_fit.h), as the text writer fits them.
PageIrValidation validate_with_theme(const oxv::Json& document, std::size_t expected_pages, bool template_in_use,
                                     std::size_t template_source_slides, const ThemeFonts& fonts,
                                     const HostLineTable* host = nullptr);

// Validation of an already compiled document.
PageIrValidation validate_document(const oxv::Json& document, std::size_t expected_pages, bool template_in_use,
                                   std::size_t template_source_slides, const HostLineTable* host = nullptr);

// The element's box in points, or none after reporting why (k is the 1-based element ordinal).
std::optional<PointRect> resolve_bounds(const oxv::Json& element, uint32_t page, uint32_t k, IssueSink& sink);

bool is_valid_style_value(std::string_view member, const oxv::Json& value);

// Title fonts for title and subtitle texts, body fonts for other texts and tables, only where absent.
void apply_theme_fonts(oxv::Json& page, const ThemeFonts& fonts);

// Replaces the name of the fragment's first p:cNvPr by the escaped name.
oxv::Result<std::string> rename_main_shape(std::string_view fragment, std::string_view name);

// Non-empty, only ASCII letters, digits, "-", "." and "_": safe to write as a relationship id.
bool is_safe_token(std::string_view text);

// The rows of a table element when they are a non-empty matrix of equally long string rows whose first
// row is not empty.
std::optional<std::vector<std::vector<std::string>>> string_matrix(const oxv::Json& rows);

// Style members each element kind takes, in their fixed order; empty for image, chart and unknown kinds.
const std::vector<std::string_view>& allowed_style_fields(std::string_view kind);

}  // namespace pptx_gen::page_ir
