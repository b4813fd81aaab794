// Website research: from an entry URL and an objective, discovers the site's pages (robots.txt,
// sitemap.xml, llms.txt and the links of the pages read), reads the most promising same-site pages in
// priority order within a page budget, falls back to or enhances with a real browser where the static
// fetch is not enough, reads up to six corroborating pages of other sites, and leaves page texts, images,
// a manifest and a brief in one run folder under the workspace's ".oxvantis/research". One blocking call;
// failures of single pages, renders, sources and images become warnings. The run folder is made below
// the open workspace and every file of the run is written through its descriptor: a link or a swapped
// folder met on the way fails the run (or, for an image or a render, becomes its warning) with the
// refusal naming the path.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "web_research/admission.h"
#include "web_research/research_records.h"

namespace web_research {

inline constexpr std::size_t kMaxBrowserRenders = 6;

// The error of a research stopped by `cancelled`: asked between its steps, while every request waits
// on a site (robots.txt, sitemap.xml, pages, corroborating pages, images) and while a browser render
// runs (which it then ends at once), so a site that holds a request never holds a stopped run.
inline constexpr std::string_view kResearchCancelled = "web_research_cancelled";

// `written`, when given, receives the full path of every file the run wrote, whatever its outcome.
oxv::Result<ResearchResult> web_research_with_sources(std::string_view seed, std::string_view objective,
                                                      RenderMode render_mode, std::uint64_t max_pages,
                                                      const std::filesystem::path& workspace_root,
                                                      const std::vector<std::string>& corroborating_urls,
                                                      const Resolver& resolver = system_resolver(),
                                                      const std::function<bool()>& cancelled = {},
                                                      std::vector<std::filesystem::path>* written = nullptr);

// The <loc> texts of a sitemap (raw, entities as written), up to its first XML error.
std::vector<std::string> sitemap_locations(std::string_view xml);

}  // namespace web_research
