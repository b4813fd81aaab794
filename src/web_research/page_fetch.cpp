/*
 * Fetches a page over HTTP, following redirects by hand, and turns the reply into a FetchResult.
 * http_get_public admits and pins each hop before contacting it and bounds the body while it
 * streams in; extract_page then hashes the bytes, decides whether they are HTML, and for HTML
 * takes out the text, links and images and judges whether a browser render would give more.
 * fetch_page joins the two, and the web_fetch entry points differ only in whether the hops are
 * held to one origin.
 */
#include "web_research/page_fetch.h"

#include <fmt/format.h>

#include <chrono>

#include "common/crypto.h"
#include "common/http.h"
#include "common/text.h"
#include "web_research/html_extract.h"

namespace web_research {
namespace {

constexpr std::size_t kErrorExcerptBytes = 4096;
// Inclusive: a page of 599 characters is short, one of 600 is not.
constexpr std::size_t kShortPageChars = 599;
constexpr std::size_t kScriptHeavyCount = 12;

std::string too_large(std::size_t limit) { return fmt::format("web-response-too-large: limit={}", limit); }

// None for a missing, empty or non-numeric value, which only skips the early refusal; the body is
// still counted as it arrives.
std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, so that number * 10 + 9 still fits in 64 bits.
    if (number > (UINT64_MAX - 9) / 10) return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number;
}

// How one request ended, as far as the page fetch cares.
enum class HopStop { none, error_excerpt_full, redirect, declared_too_large, body_too_large };

// Counts matches that do not overlap. The needle must not be empty, or the search would find the
// same place for ever.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Returns the first reason that applies, so the order of the tests decides the label. The needles
// are lower case because they are matched against the lower-cased markup; a 200-character text
// with 12 script tags gives the short-text reason even when the page also has a canvas.
std::optional<std::string> browser_reason(std::string_view page_text, const std::string& content,
                                          const std::vector<ImageCandidate>& images) {
  const std::string lower = oxv::text::ascii_lower(page_text);
  if (oxv::text::char_count(content) <= kShortPageChars &&
      (contains(lower, "__next_data__") || contains(lower, "id=\"root\"") || count_of(lower, "<script") >= kScriptHeavyCount)) {
    return "static_text_too_short_for_script_heavy_page";
  }
  if (contains(lower, "<canvas") || contains(lower, "webgl")) return "canvas_or_webgl_content";
  // The style and url( marks may stand anywhere in the page, not necessarily in the same
  // attribute.
  if (contains(lower, "background-image:") || (contains(lower, "style=") && contains(lower, "url("))) {
    return "css_background_images";
  }
  bool lazy = contains(lower, "data-src=");
  // Catches images chosen by data-lazy-src, which the text search for "data-src=" does not match.
  for (const auto& image : images) lazy = lazy || image.extraction == "lazy-src";
  if (lazy) return "lazy_loaded_images";
  for (std::string_view marker : {"js render", "<!-- js", "loading more", "加载更多", "certcardgrid", "clientsmarquee"}) {
    if (contains(lower, marker)) return "dynamic_content_container";
  }
  return std::nullopt;
}

bool looks_like_html(std::string_view content_type, std::string_view page_text) {
  if (contains(oxv::text::ascii_lower(content_type), "html")) return true;
  // 14 is the length of "<!doctype html", the longer of the two openings tested.
  const std::string head = oxv::text::ascii_lower(oxv::text::trim_start(page_text).substr(0, 14));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

}  // namespace

const oxv::Record<FetchResult>& record_fields(oxv::Of<FetchResult>) {
  using F = FetchResult;
  // Built on the first call and kept, so the returned reference stays valid.
  static const oxv::Record<F> record(
      "FetchResult", {}, oxv::required("requested_url", &F::requested_url), oxv::required("final_url", &F::final_url),
      oxv::required("status", &F::status), oxv::required("content_type", &F::content_type),
      oxv::required("title", &F::title), oxv::required("content", &F::content),
      oxv::required("content_hash", &F::content_hash), oxv::optional("etag", &F::etag),
      oxv::optional("last_modified", &F::last_modified), oxv::required("links", &F::links),
      oxv::required("images", &F::images), oxv::required("browser_recommended", &F::browser_recommended),
      oxv::optional("browser_reason", &F::browser_reason));
  return record;
}

// Runs one request per turn of the loop until a reply below 300 is complete. A redirect only
// replaces `current`, so its target passes the same admission and origin checks as the first URL;
// any other outcome returns an error text starting with "web-" or the admission's own.
oxv::Result<FetchedResponse> http_get_public(std::string_view url, std::size_t limit, std::string_view accept,
                                             const std::optional<oxv::url::Url>& allowed_origin,
                                             const Resolver& resolver, const FetchCancelled& cancelled) {
  const auto stopped = [&] { return cancelled && cancelled(); };
  OXV_TRY(AdmittedUrl first, admit_public_url(url, resolver));
  FetchedResponse out;
  out.requested_url = first.url.href();
  oxv::url::Url current = std::move(first.url);

  // Counts requests, not redirects: a redirect in reply to the last permitted request ends in
  // web-too-many-redirects.
  for (int request_number = 0; request_number < kMaxRequests; ++request_number) {
    if (stopped()) return oxv::fail(std::string(kFetchCancelled));
    // Every hop is admitted again and then reached only at the addresses this admission checked.
    OXV_TRY(AdmittedUrl hop, admit_public_url(current.href(), resolver));
    // Tested before the request is sent, on the first URL too, so no request goes to a host
    // outside the origin.
    if (allowed_origin && !web_research::same_origin(hop.url, *allowed_origin)) {
      return oxv::fail("web-cross-origin-redirect-blocked: " + hop.url.origin());
    }
    oxv::http::Request request;
    request.url = hop.url.href();
    request.user_agent = std::string(kUserAgent);
    request.headers = {{"Accept", std::string(accept)}, {"Accept-Language", std::string(kAcceptLanguage)}};
    request.connect_timeout = std::chrono::seconds(10);
    request.total_timeout = std::chrono::seconds(30);
    for (const auto& address : hop.addresses) request.pinned_addresses.push_back(address.text());
    // Lets a cancel end a transfer in progress; stopped() covers the time between hops.
    request.cancelled = cancelled;

    std::optional<oxv::http::ResponseHead> head;
    std::string body;
    HopStop stop = HopStop::none;
    auto sent = oxv::http::send_streaming(
        request,
        [&](const oxv::http::ResponseHead& h) {
          head = h;
          if (h.status >= 300 && h.status <= 399) {
            // Only the Location header matters, so the redirect's body is not read.
            stop = HopStop::redirect;
            return false;
          }
          // Error replies skip this test because their body is cut to an excerpt anyway.
          if (h.status < 400) {
            const auto declared = parse_content_length(h.header("Content-Length"));
            if (declared && *declared > limit) {
              stop = HopStop::declared_too_large;
              return false;
            }
          }
          return true;
        },
        [&](std::string_view piece) {
          const bool error_status = head && head->status >= 400;
          // Never more than the limit plus one byte: enough to know the body is too large.
          const std::size_t cap = error_status ? kErrorExcerptBytes : limit + 1;
          // The subtraction cannot wrap, since reaching the cap ends the transfer below. With a
          // limit of 10 and 8 bytes held, a piece of 5 adds 3, making 11, which is over the limit;
          // a body of exactly 10 is accepted.
          body.append(piece.substr(0, cap - body.size()));
          if (error_status && body.size() >= kErrorExcerptBytes) {
            stop = HopStop::error_excerpt_full;
            return false;
          }
          if (!error_status && body.size() > limit) {
            stop = HopStop::body_too_large;
            return false;
          }
          return true;
        });
    // Tested first, so a cancel is not reported as a connection or read failure.
    if (!sent && sent.error().kind == oxv::http::ErrorKind::cancelled) return oxv::fail(std::string(kFetchCancelled));
    if (!sent && stop == HopStop::none) {
      if (!head) return oxv::fail("web-connect: " + sent.error().message);
      // A success reply that broke off would pass for a whole page, so it is refused.
      if (head->status < 300) return oxv::fail("web-read: " + sent.error().message);
      // An error or redirect reply whose body broke off: what arrived is enough.
    }
    if (stop == HopStop::declared_too_large || stop == HopStop::body_too_large) return oxv::fail(too_large(limit));

    // Relies on a send that succeeded, or was stopped by a callback, having delivered a head.
    const int status = head->status;
    if (status >= 400) {
      // The cut at kErrorExcerptBytes can fall inside a character, hence the repair before the
      // text goes into the message.
      const std::string excerpt = oxv::text::to_valid_utf8(body);
      return oxv::fail(fmt::format("web-http-{}: {}", status, oxv::text::trim(excerpt)));
    }
    if (status >= 300) {
      const auto location = head->header("Location");
      if (!location) return oxv::fail("web-redirect-missing-location");
      // Parsed against the current hop, so a relative Location works: "c" from /a/b leads to /a/c.
      auto next = oxv::url::Url::parse(*location, &hop.url);
      if (!next) return oxv::fail("web-redirect-invalid: " + next.error());
      current = std::move(*next);
      continue;
    }
    out.final_url = hop.url.href();
    out.content_type = head->header("Content-Type").value_or("");
    out.etag = head->header("ETag");
    out.last_modified = head->header("Last-Modified");
    out.status = static_cast<std::uint16_t>(status);
    out.body = std::move(body);
    return out;
  }
  return oxv::fail("web-too-many-redirects");
}

oxv::Result<FetchResult> extract_page(FetchedResponse response, FetchFormat format) {
  FetchResult out;
  out.requested_url = std::move(response.requested_url);
  out.final_url = std::move(response.final_url);
  out.status = response.status;
  out.content_type = std::move(response.content_type);
  // Hashes the bytes as received, before the UTF-8 conversion can change them.
  out.content_hash = oxv::crypto::sha256_hex(response.body);
  out.etag = std::move(response.etag);
  out.last_modified = std::move(response.last_modified);
  // Whatever charset the response declares, the text is read as UTF-8.
  std::string page_text = oxv::text::to_valid_utf8(response.body);
  response.body.clear();
  // Anything else is returned as plain text, without title, links, images or a browser reason.
  if (!looks_like_html(out.content_type, page_text)) {
    out.content = std::move(page_text);
    return out;
  }
  // The final URL is the base, so relative links resolve from where the redirects ended.
  auto base = oxv::url::Url::parse(out.final_url);
  if (!base) return oxv::fail(base.error());
  HtmlPage page = extract_html(page_text, *base);
  out.title = std::move(page.title);
  out.links = std::move(page.links);
  out.images = std::move(page.images);
  // The markup is copied, not moved, because browser_reason still searches it on the next line. In
  // html format the short-page test therefore counts the markup's characters rather than the main
  // text's.
  out.content = format == FetchFormat::html ? page_text : std::move(page.main_text);
  out.browser_reason = browser_reason(page_text, out.content, out.images);
  out.browser_recommended = out.browser_reason.has_value();
  return out;
}

oxv::Result<FetchResult> fetch_page(std::string_view url, FetchFormat format,
                                    const std::optional<oxv::url::Url>& allowed_origin, const Resolver& resolver,
                                    const FetchCancelled& cancelled) {
  OXV_TRY(FetchedResponse response,
          http_get_public(url, kPageBodyLimit, kPageAccept, allowed_origin, resolver, cancelled));
  return extract_page(std::move(response), format);
}

// Passes no origin, so redirects may lead to any host that is admitted.
oxv::Result<FetchResult> web_fetch(std::string_view url, FetchFormat format, const Resolver& resolver,
                                   const FetchCancelled& cancelled) {
  return fetch_page(url, format, std::nullopt, resolver, cancelled);
}

oxv::Result<FetchResult> web_fetch_from_origin(std::string_view url, FetchFormat format, std::string_view origin,
                                               const Resolver& resolver, const FetchCancelled& cancelled) {
  // An origin that fails validation ends the call before the page URL is looked at.
  OXV_TRY(oxv::url::Url allowed, validate_public_url(origin, resolver));
  return fetch_page(url, format, allowed, resolver, cancelled);
}

}  // namespace web_research
