// The bounded page fetch: an HTTP GET that admits every hop again (at most 6 requests, optionally kept
// to one origin), connects only to the addresses each admission checked, refuses oversized bodies
// before and while reading them, and turns an HTML page into its title, main text, links, image
// candidates and a recommendation whether a real browser should render it instead. The web_fetch tool
// and web research call it. Nothing is cached; every call builds its own client and parser.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "web_research/admission.h"
#include "web_research/records.h"

namespace web_research {

inline constexpr std::string_view kUserAgent = "OXVANTIS-WebResearch/1.0";
inline constexpr std::string_view kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.6";
inline constexpr std::string_view kPageAccept =
    "text/markdown,text/html,application/xhtml+xml,application/json,application/xml,text/plain;q=0.9,*/*;q=0.1";
inline constexpr std::size_t kPageBodyLimit = 5 * 1024 * 1024;
inline constexpr int kMaxRequests = 6;

struct FetchedResponse {
  std::string requested_url;
  std::string final_url;
  std::string content_type;
  std::string body;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::uint16_t status = 0;
};

struct FetchResult {
  std::string requested_url;
  std::string final_url;
  std::uint16_t status = 0;
  std::string content_type;
  std::string title;
  std::string content;
  std::string content_hash;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::vector<LinkCandidate> links;
  std::vector<ImageCandidate> images;
  bool browser_recommended = false;
  std::optional<std::string> browser_reason;
};
const oxv::Record<FetchResult>& record_fields(oxv::Of<FetchResult>);

// Asked before every hop and at least every 50 ms while a request waits on the site; true ends the
// fetch at once with kFetchCancelled. A site that accepts the connection and never answers would
// otherwise hold a stopped run for the whole 30 s request time-out, once per hop.
using FetchCancelled = std::function<bool()>;
inline constexpr std::string_view kFetchCancelled = "web_fetch_cancelled";

// The bounded GET. `allowed_origin`: every hop, the first included, must stay on its origin.
oxv::Result<FetchedResponse> http_get_public(std::string_view url, std::size_t limit, std::string_view accept,
                                             const std::optional<oxv::url::Url>& allowed_origin,
                                             const Resolver& resolver = system_resolver(),
                                             const FetchCancelled& cancelled = {});

oxv::Result<FetchResult> fetch_page(std::string_view url, FetchFormat format,
                                    const std::optional<oxv::url::Url>& allowed_origin,
                                    const Resolver& resolver = system_resolver(),
                                    const FetchCancelled& cancelled = {});

oxv::Result<FetchResult> web_fetch(std::string_view url, FetchFormat format,
                                   const Resolver& resolver = system_resolver(),
                                   const FetchCancelled& cancelled = {});
// The origin text is admitted first; the fetch then keeps to it on every hop.
oxv::Result<FetchResult> web_fetch_from_origin(std::string_view url, FetchFormat format, std::string_view origin,
                                               const Resolver& resolver = system_resolver(),
                                               const FetchCancelled& cancelled = {});

// The extraction of a fetched response (no network): what fetch_page returns for it.
oxv::Result<FetchResult> extract_page(FetchedResponse response, FetchFormat format);

}  // namespace web_research
