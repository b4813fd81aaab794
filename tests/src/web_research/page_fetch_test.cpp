// The bounded page fetch against loopback servers: pinned addresses, headers, redirect chains, body
// limits before and while reading, error excerpts, and the extraction of pages (no network).
#include "web_research/page_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>

#include "common/crypto.h"
#include "common/settings.h"
#include "support/loopback_server.h"

namespace {

using oxv::testing::http_reply;
using oxv::testing::LoopbackConnection;
using oxv::testing::LoopbackServer;
using oxv::testing::ReceivedRequest;
using web_research::FetchFormat;
using web_research::IpAddress;

// Answers name lookups from a fixed table instead of the system's resolver, so a test decides
// which address a name is checked against. A name absent from the table fails, and the requested
// port is ignored.
class PinResolver final : public web_research::Resolver {
 public:
  // Host name to address literal. A test may change an entry between fetches, as the
  // pinned-address test does to move the same name to another address.
  std::map<std::string, std::string> answers;
  // Counts lookups, failed ones included. It is mutable because resolve() is const.
  mutable std::atomic<int> calls{0};
  oxv::Result<std::vector<IpAddress>> resolve(const std::string& host, std::uint16_t) const override {
    ++calls;
    auto it = answers.find(host);
    if (it == answers.end()) return oxv::fail("no such host");
    // The parse result is dereferenced without a check, so each table value must be a valid
    // address literal.
    return std::vector<IpAddress>{*IpAddress::parse(it->second)};
  }
};

// Loopback servers are private addresses: each test names its own sites as allowed hosts.
struct PfEnv {
  oxv::settings::ScopedOverrides env;
  PfEnv() { env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt); }
  // Takes host:port entries separated by commas; a space after the comma is accepted, as the
  // redirect test relies on.
  void allow(const std::string& hosts) { env.set("OXVANTIS_WEB_ALLOW_HOSTS", hosts); }
};

// Folds a fetch into one comparable string: the error text, or "ok" on success. It calls
// fetch_page directly because that is where an origin can be given; without one, redirects may
// leave the first site.
std::string fetch_error(std::string_view url, const std::optional<oxv::url::Url>& origin = std::nullopt) {
  auto result = web_research::fetch_page(url, FetchFormat::markdown, origin);
  return result ? "ok" : result.error();
}

TEST(PageFetch, ConnectsOnlyToThePinnedAddress) {
  PfEnv env;
  LoopbackServer server([](const ReceivedRequest& request, LoopbackConnection& c) {
    // Echoes the Host header into the page, so the caller can see which name the request carried
    // as well as where it connected.
    c.write(http_reply(200, "text/html", "<title>Pinned</title><p>" + request.header("Host").value_or("") + "</p>"));
  });
  const std::string port = std::to_string(server.port());
  env.allow("pinned.invalid:" + port);
  PinResolver resolver;
  // The system cannot resolve this name: the fetch succeeds only through the checked address.
  resolver.answers["pinned.invalid"] = "127.0.0.1";
  auto page = web_research::web_fetch("http://pinned.invalid:" + port + "/", FetchFormat::text, resolver);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->title, "Pinned");
  EXPECT_EQ(page->content, "pinned.invalid:" + port);
  EXPECT_EQ(resolver.calls.load(), 2);  // the first hop is admitted twice

  // A checked address where nothing listens is a connect failure, never a fall-back to another address.
  resolver.answers["pinned.invalid"] = "127.0.0.2";
  auto refused = web_research::web_fetch("http://pinned.invalid:" + port + "/", FetchFormat::text, resolver);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("web-connect: ")) << refused.error();
}

TEST(PageFetch, HeadersAndResultKeys) {
  PfEnv env;
  ReceivedRequest seen;
  LoopbackServer server([&](const ReceivedRequest& request, LoopbackConnection& c) {
    // Stored before the reply is written, so the request is complete here by the time the fetch
    // has returned and the test reads it.
    seen = request;
    c.write(http_reply(200, "text/html; charset=utf-8", "<html><body>x</body></html>",
                       {"ETag: \"v1\"", "Last-Modified: Mon, 01 Jan 2026 00:00:00 GMT"}));
  });
  env.allow("127.0.0.1:" + std::to_string(server.port()));
  auto page = web_research::web_fetch(server.url("/p?q=1"), FetchFormat::markdown);
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> names;
  // Keeps just the three headers of interest in the order they arrived, so the comparison pins
  // their order and would also catch a duplicate.
  for (const auto& [name, value] : seen.headers) {
    if (name == "User-Agent" || name == "Accept" || name == "Accept-Language") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Accept", "Accept-Language"}));
  EXPECT_EQ(seen.header("User-Agent"), "OXVANTIS-WebResearch/1.0");
  EXPECT_EQ(seen.header("Accept"), std::string(web_research::kPageAccept));
  EXPECT_EQ(seen.header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.6");

  // The expected key order is not alphabetical, so this also requires the encoder and the Json
  // type to keep insertion order.
  const oxv::Json json = oxv::encode(*page);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"requested_url", "final_url", "status", "content_type", "title", "content",
                                            "content_hash", "etag", "last_modified", "links", "images",
                                            "browser_recommended", "browser_reason"}));
  // The quotes belong to the ETag value and are kept.
  EXPECT_EQ(json["etag"], "\"v1\"");
  EXPECT_EQ(json["content_type"], "text/html; charset=utf-8");
  // A missing reason is encoded as null; the key itself stays, as the list above requires.
  EXPECT_EQ(json["browser_reason"], nullptr);
}

TEST(PageFetch, RedirectChains) {
  PfEnv env;
  LoopbackServer server([](const ReceivedRequest& request, LoopbackConnection& c) {
    const std::string& t = request.target;
    if (t.starts_with("/hop/")) {
      // The number after "/hop/" is how many more hops follow this one. /hop/4 redirects through
      // 3, 2, 1 and 0 and then to /done, which makes five redirects.
      const int left = std::stoi(t.substr(5));
      c.write(http_reply(302, "", "", {left == 0 ? "Location: /done" : "Location: /hop/" + std::to_string(left - 1)}));
    } else if (t == "/nolocation") {
      c.write(http_reply(301, "", ""));
    } else if (t == "/badlocation") {
      // The bracket of the IPv6 host is never closed, so the target cannot be parsed as a URL.
      c.write(http_reply(302, "", "", {"Location: http://[::1"}));
    } else if (t == "/away") {
      c.write(http_reply(307, "", "", {"Location: http://127.0.0.2:9/x"}));
    } else if (t == "/unnamed") {
      c.write(http_reply(302, "", "", {"Location: http://127.0.0.3:9/x"}));
    } else if (t == "/ftp") {
      c.write(http_reply(302, "", "", {"Location: ftp://example.com/f"}));
    } else {
      c.write(http_reply(200, "text/plain", "done"));
    }
  });
  env.allow("127.0.0.1:" + std::to_string(server.port()) + ", 127.0.0.2:9");
  // Five redirects and the page: six requests.
  auto five = web_research::web_fetch(server.url("/hop/4"), FetchFormat::text);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->final_url, server.url("/done"));
  EXPECT_EQ(five->requested_url, server.url("/hop/4"));
  // One hop more than above: six redirects, which is past the limit.
  EXPECT_EQ(fetch_error(server.url("/hop/5")), "web-too-many-redirects");
  EXPECT_EQ(fetch_error(server.url("/nolocation")), "web-redirect-missing-location");
  // The streamed operand is evaluated only when the expectation fails, so the second fetch happens
  // only then.
  EXPECT_TRUE(fetch_error(server.url("/badlocation")).starts_with("web-redirect-invalid: ")) << fetch_error(server.url("/badlocation"));
  EXPECT_EQ(fetch_error(server.url("/ftp")), "web-invalid-scheme");
  // Naming one site opens no other private address.
  EXPECT_TRUE(fetch_error(server.url("/unnamed")).starts_with("web-private-address-blocked: 127.0.0.3"))
      << fetch_error(server.url("/unnamed"));

  auto origin = oxv::url::Url::parse(server.url("/"));
  // The error names the origin of the refused target, without its path /x.
  EXPECT_EQ(fetch_error(server.url("/away"), *origin), "web-cross-origin-redirect-blocked: http://127.0.0.2:9");
  EXPECT_EQ(fetch_error(server.url("/hop/1"), *origin), "ok");
  // The first hop is held to the origin too.
  auto other = oxv::url::Url::parse("http://127.0.0.2:9/");
  EXPECT_EQ(fetch_error(server.url("/done"), *other),
            "web-cross-origin-redirect-blocked: http://127.0.0.1:" + std::to_string(server.port()));
  // The same rule through the entry point that takes the origin as text.
  auto from_origin = web_research::web_fetch_from_origin(server.url("/away"), FetchFormat::text, server.url(""));
  ASSERT_FALSE(from_origin);
  EXPECT_EQ(from_origin.error(), "web-cross-origin-redirect-blocked: http://127.0.0.2:9");
}

TEST(PageFetch, BodyLimitsAndErrors) {
  PfEnv env;
  // Declared before the server because the handler holds a reference to it; locals are destroyed
  // in reverse order, so the server goes first.
  std::atomic<bool> body_sent{false};
  LoopbackServer server([&](const ReceivedRequest& request, LoopbackConnection& c) {
    const std::string& t = request.target;
    if (t == "/exact") {
      // The limit is inclusive: a body of exactly kPageBodyLimit bytes is accepted, and one byte
      // more is refused.
      c.write(http_reply(200, "application/octet-stream", std::string(web_research::kPageBodyLimit, 'a')));
    } else if (t == "/over") {
      c.write(http_reply(200, "application/octet-stream", std::string(web_research::kPageBodyLimit + 1, 'a')));
    } else if (t == "/endless") {
      // A chunked reply declares no length, so the limit can only act while reading. The loop
      // offers 200 chunks of 64 KiB, 13107200 bytes; 80 chunks reach the limit of 5242880 exactly
      // and the next one passes it. A failed write ends the loop early.
      c.write(oxv::testing::http_chunked_head(200, "text/plain"));
      const std::string chunk = oxv::testing::http_chunk(std::string(64 * 1024, 'e'));
      for (int i = 0; i < 200 && c.write(chunk); ++i) {
      }
    } else if (t == "/declared") {
      // Declares one byte over the limit and sends no body before the pause, so a prompt refusal
      // can only come from the header.
      c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5242881\r\n\r\n");
      c.pause_ms(3000);
      body_sent = c.write("late");
    } else if (t == "/lying") {
      // Promises 100 bytes, sends 5 and closes. The fetch must report a read error rather than
      // return the short body as a page.
      c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nshort");
      c.close();
    } else if (t == "/missing") {
      c.write(http_reply(404, "text/plain", "  Not Found \r\n"));
    } else if (t == "/bigerror") {
      c.write(http_reply(500, "text/plain", std::string(10000, 'x')));
    } else if (t == "/latin1") {
      c.write(http_reply(200, "text/plain; charset=iso-8859-1", "caf\xe9"));
    }
  });
  env.allow("127.0.0.1:" + std::to_string(server.port()));
  auto exact = web_research::web_fetch(server.url("/exact"), FetchFormat::text);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->content.size(), web_research::kPageBodyLimit);
  EXPECT_EQ(fetch_error(server.url("/over")), "web-response-too-large: limit=5242880");
  EXPECT_EQ(fetch_error(server.url("/endless")), "web-response-too-large: limit=5242880");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_error(server.url("/declared")), "web-response-too-large: limit=5242880");
  // Below the handler's 3000 ms pause, which shows that the fetch did not wait for the body.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_TRUE(fetch_error(server.url("/lying")).starts_with("web-read: ")) << fetch_error(server.url("/lying"));
  // The error excerpt is trimmed at both ends.
  EXPECT_EQ(fetch_error(server.url("/missing")), "web-http-404: Not Found");
  // Of the 10000 bytes sent, the excerpt keeps the first 4096.
  EXPECT_EQ(fetch_error(server.url("/bigerror")), "web-http-500: " + std::string(4096, 'x'));

  auto latin = web_research::web_fetch(server.url("/latin1"), FetchFormat::text);
  ASSERT_TRUE(latin) << latin.error();
  // The declared charset is not used for decoding: the lone byte E9 is invalid UTF-8 and becomes
  // U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(latin->content, "caf\xEF\xBF\xBD");
  // The hash covers the body as received, not the repaired text.
  EXPECT_EQ(latin->content_hash, oxv::crypto::sha256_hex("caf\xe9"));
  server.stop();
}

// Runs the extraction alone on a hand-made response. The page URL has a directory, so relative
// links show how they are resolved: "one" becomes /dir/one. A failed extraction is recorded as a
// test failure and yields an empty result, so the caller can go on.
web_research::FetchResult extract(std::string body, std::string content_type = "text/html",
                                  FetchFormat format = FetchFormat::markdown) {
  web_research::FetchedResponse response;
  response.requested_url = response.final_url = "https://example.com/dir/page.html";
  response.status = 200;
  response.content_type = std::move(content_type);
  response.body = std::move(body);
  auto result = web_research::extract_page(std::move(response), format);
  EXPECT_TRUE(result) << result.error();
  return result ? *result : web_research::FetchResult{};
}

TEST(PageExtraction, TitleTextLinksAndImages) {
  const auto page = extract(R"HTML(<!doctype html><html><head><title> The
   Title </title>
<meta property="og:image" content="/social.png"><meta name="twitter:image" content="/a.png">
</head><body><nav>menu</nav>
<main><h1>Head  line</h1><p>first <b>para</b></p><script>var x=1;</script><!-- hidden --></main>
<a href="/one">One</a><a href="one#frag">Frag</a><a href="/one"> Again </a><a href="mailto:x@example.com">m</a>
<a href="javascript:void(0)">j</a><a>no href</a>
<img data-src="/lazy.png" src="/plain.png" alt=" lazy " width="100px" height="+40">
<img srcset="/s1.png 1x, /s2.png 2x" width="12">
<img src="data:image/png;base64,AAAA">
<img src="/a.png" alt="dup-later">
</body></html>)HTML");
  // Each line of the title is trimmed, but the line break inside it stays.
  EXPECT_EQ(page.title, "The\nTitle");
  // The text comes from main, so "menu" is absent. Runs of spaces collapse, each piece of text
  // gets its own line, script source counts as text and the comment is dropped.
  EXPECT_EQ(page.content, "Head line\nfirst\npara\nvar x=1;");
  // Links are gathered outside main too. The second /one is a duplicate and the first text wins;
  // mailto, javascript and the anchor without href are skipped. A fragment is kept.
  ASSERT_EQ(page.links.size(), 2u);
  EXPECT_EQ(page.links[0].url, "https://example.com/one");
  EXPECT_EQ(page.links[0].text, "One");
  EXPECT_EQ(page.links[1].url, "https://example.com/dir/one#frag");
  // Images from img tags come before those from meta tags. /a.png occurs in both and is listed
  // once, as img-src; the data: image is skipped.
  ASSERT_EQ(page.images.size(), 4u);
  EXPECT_EQ(page.images[0].url, "https://example.com/lazy.png");
  // data-src wins over src, which here is taken to be a placeholder.
  EXPECT_EQ(page.images[0].extraction, "lazy-src");
  EXPECT_EQ(page.images[0].alt, "lazy");
  // "100px" is not a plain number and gives no width, while "+40" is read as 40.
  EXPECT_EQ(page.images[0].width, std::nullopt);
  EXPECT_EQ(page.images[0].height, 40u);
  // The 2x candidate is chosen over the 1x one listed first.
  EXPECT_EQ(page.images[1].url, "https://example.com/s2.png");
  EXPECT_EQ(page.images[1].extraction, "srcset");
  EXPECT_EQ(page.images[1].width, 12u);
  EXPECT_EQ(page.images[2].url, "https://example.com/a.png");
  EXPECT_EQ(page.images[2].extraction, "img-src");
  EXPECT_EQ(page.images[3].url, "https://example.com/social.png");
  EXPECT_EQ(page.images[3].extraction, "social-meta");
  // A meta tag has no alt text of its own, so the page title fills in.
  EXPECT_EQ(page.images[3].alt, page.title);
  EXPECT_EQ(page.browser_reason, "lazy_loaded_images");
  EXPECT_TRUE(page.browser_recommended);
  EXPECT_EQ(oxv::encode(page.images[3]).dump(), R"({"url":"https://example.com/social.png","alt":"The\nTitle","width":null,"height":null,"extraction":"social-meta"})");

  const auto html = extract("<p>x</p>", "text/html", FetchFormat::html);
  EXPECT_EQ(html.content, "<p>x</p>");
}

TEST(PageExtraction, KindsOfDocumentsAndMalformedMarkup) {
  // The declared JSON type keeps the body from being treated as HTML, although it contains a tag.
  const auto json = extract(R"({"a": "<html>"})", "application/json");
  EXPECT_EQ(json.content, R"({"a": "<html>"})");
  EXPECT_EQ(json.title, "");
  EXPECT_TRUE(json.links.empty());
  EXPECT_FALSE(json.browser_recommended);

  // A doctype after leading whitespace, in any letter case, makes the body HTML despite its
  // text/plain type.
  const auto sniffed = extract("\n  <!DOCTYPE HTML><title>T</title><body>b</body>", "text/plain");
  EXPECT_EQ(sniffed.title, "T");
  EXPECT_EQ(sniffed.content, "b");

  // Unclosed tags, stray brackets, invalid UTF-8 and an empty body must each still give a result,
  // not an error.
  for (const char* broken : {"<html><body><div><p>unclosed <b>bold <a href='/x'>link", "<<<>>></title>&amp;&bogus;",
                             "\xff\xfe<title>\x80</title>", ""}) {
    web_research::FetchedResponse response;
    response.final_url = "https://example.com/";
    response.content_type = "text/html";
    response.body = broken;
    EXPECT_TRUE(web_research::extract_page(response, FetchFormat::markdown)) << broken;
  }
  const auto unclosed = extract("<html><body><div><p>unclosed <b>bold <a href='/x'>link");
  EXPECT_EQ(unclosed.content, "unclosed\nbold\nlink");
  ASSERT_EQ(unclosed.links.size(), 1u);
}

TEST(PageExtraction, BrowserRecommendation) {
  // Short enough that the number of scripts decides: 12 bring the recommendation, 11 do not.
  const std::string text(400, 'w');
  auto scripts = [](int n) {
    std::string s;
    // The scripts are empty because their source would count as page text and change the length
    // being tested.
    for (int i = 0; i < n; ++i) s += "<script></script>";
    return s;
  };
  EXPECT_EQ(extract("<html><body><p>" + text + "</p>" + scripts(12) + "</body></html>").browser_reason,
            "static_text_too_short_for_script_heavy_page");
  EXPECT_EQ(extract("<html><body><p>" + text + "</p>" + scripts(11) + "</body></html>").browser_reason, std::nullopt);
  // Counted on the whole source for the html format.
  EXPECT_EQ(extract("<html><body><p>" + text + "</p>" + scripts(12) + "</body></html>", "text/html",
                    FetchFormat::html)
                .browser_reason,
            std::nullopt);
  // With almost no text, the short-text reason takes precedence over the canvas.
  EXPECT_EQ(extract("<body><div id=\"root\"></div><canvas></canvas></body>").browser_reason,
            "static_text_too_short_for_script_heavy_page");
  // The same markers with 700 characters of text: the page is no longer too short, so the canvas
  // reason shows.
  EXPECT_EQ(extract("<body><p>" + std::string(700, 'w') + "</p><div id=\"root\"></div><canvas></canvas></body>").browser_reason,
            "canvas_or_webgl_content");
  // The style value is only "x" and url( stands in the text, so the check does not depend on a
  // real CSS declaration.
  EXPECT_EQ(extract("<body><div style=\"x\">url(a.png)</div></body>").browser_reason, "css_background_images");
  // The text means "load more"; the phrase alone triggers the reason.
  EXPECT_EQ(extract("<body>加载更多</body>").browser_reason, "dynamic_content_container");
}

}  // namespace
