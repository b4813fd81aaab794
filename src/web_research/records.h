// The records web pages come back as: the content form a caller asks for, the research render mode, the
// links and image candidates found on a page, and one browser render as the render worker prints it.
// The page fetch writes links and images; the web tools read the enumerations from their arguments and
// the browser render reads the worker's output through here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"

namespace web_research {

// "markdown" and "text" give the same extracted text; "html" gives the page source.
enum class FetchFormat { markdown, text, html };
const oxv::EnumWords<FetchFormat>& enum_words(oxv::Of<FetchFormat>);

enum class RenderMode { automatic, static_only, browser };
const oxv::EnumWords<RenderMode>& enum_words(oxv::Of<RenderMode>);

struct LinkCandidate {
  std::string url;
  std::string text;
  bool operator==(const LinkCandidate&) const = default;
};
const oxv::Record<LinkCandidate>& record_fields(oxv::Of<LinkCandidate>);

struct ImageCandidate {
  std::string url;
  std::string alt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // Where it came from: "lazy-src", "srcset", "img-src", "social-meta", or a value of the render worker.
  std::string extraction;
  bool operator==(const ImageCandidate&) const = default;
};
const oxv::Record<ImageCandidate>& record_fields(oxv::Of<ImageCandidate>);

struct BrowserRenderResult {
  std::string url;
  std::optional<std::uint16_t> status;
  std::string title;
  std::string text;
  std::string html;
  std::optional<std::string> aria_snapshot;
  std::vector<ImageCandidate> images;
  std::vector<LinkCandidate> links;
  std::vector<std::string> canvas_screenshots;
  std::optional<std::string> diagnostic_screenshot;
  std::uint64_t network_requests = 0;
  std::string runtime;
  // The program's own note, never read from the worker: which confinement of the worker and its browser
  // the kernel refused here.
  std::optional<std::string> review_not_shielded;
};
const oxv::Record<BrowserRenderResult>& record_fields(oxv::Of<BrowserRenderResult>);

// The worker's standard output: one JSON value, white space around it allowed, nothing else.
oxv::Result<BrowserRenderResult> read_browser_render_result(std::string_view output);

}  // namespace web_research
