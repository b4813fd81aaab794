// What the page fetch takes from an HTML page: the title, the main text, the links and the image
// candidates, found by walking the parsed document for the few fixed selectors the fetch uses
// ("title", "main, article" else "body", "a[href]", "img", the og:image and twitter:image metas).
// The HTML5 parser never fails: malformed markup gives whatever tree the parsing algorithm builds.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"
#include "web_research/records.h"

namespace web_research {

struct HtmlPage {
  std::string title;
  std::string main_text;
  std::vector<LinkCandidate> links;
  std::vector<ImageCandidate> images;
};

// `html` must be valid UTF-8; links and images are resolved against `base`.
HtmlPage extract_html(std::string_view html, const oxv::url::Url& base);

}  // namespace web_research
