// A small web site on loopback for the website research tests, with a second site that corroborates it
// and a "CDN" server an image redirects to. Every request target is logged per server.
//
// Primary site: robots.txt (the star group disallows /private), sitemap.xml (five <loc> entries, one on
// another host, one with an entity, then a broken sixth tag), llms.txt, the home page, a product page
// with a certificate image, a photo, a WebP banner, a GIF and a logo redirected to the CDN, a news page
// that states a different percentage than the product page, an old page, a 503 page that sets a cookie by
// script and reloads (the real page comes with the cookie), and a page whose text a script writes with a
// canvas. The corroborating site repeats one product sentence.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/image_files.h"
#include "support/loopback_server.h"
#include "support/test_files.h"

namespace oxv::testing {

inline std::string research_site_image(const std::string& format, int width, int height) {
  const auto dir = std::filesystem::temp_directory_path() / ("oxv-research-image-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / ("img." + format);
  const std::string failure =
      run_convert({"-size", std::to_string(width) + "x" + std::to_string(height), "gradient:red-blue", file.string()});
  std::string bytes = failure.empty() ? read_file(file) : std::string();
  std::filesystem::remove_all(dir);
  return bytes;
}

class ResearchSite {
 public:
  ResearchSite()
      : cdn_([this](const ReceivedRequest& req, LoopbackConnection& conn) { serve_cdn(req, conn); }),
        site_([this](const ReceivedRequest& req, LoopbackConnection& conn) { serve_site(req, conn); }),
        source_([this](const ReceivedRequest& req, LoopbackConnection& conn) { serve_source(req, conn); }) {
    certificate_ = png_of(pattern_pixels(400, 300, 3), 400, 300, 3);
    logo_ = png_of(pattern_pixels(100, 40, 3), 100, 40, 3);
    photo_ = jpeg_of(pattern_pixels(300, 200, 3), 300, 200);
    webp_ = research_site_image("webp", 64, 48);
    gif_ = research_site_image("gif", 32, 32);
  }

  std::string site(std::string_view path = "") const { return site_.url(path); }
  std::string source(std::string_view path = "") const { return source_.url(path); }
  std::string cdn(std::string_view path = "") const { return cdn_.url(path); }
  // The three loopback sites as OXVANTIS_WEB_ALLOW_HOSTS names them, so that only they are reachable.
  std::string allowed_hosts() const {
    return "127.0.0.1:" + std::to_string(site_.port()) + ",127.0.0.1:" + std::to_string(source_.port()) +
           ",127.0.0.1:" + std::to_string(cdn_.port());
  }

  // Called (on the server's thread) before robots.txt is answered: a research has made its run folder by
  // then and reads no page before the answer, so a test can change the folder at that point of the run.
  void on_robots(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_robots_ = std::move(hook);
  }

  std::vector<std::string> site_log() const {
    std::lock_guard lock(mutex_);
    return site_log_;
  }
  bool site_requested(std::string_view prefix) const {
    for (const auto& target : site_log()) {
      if (target.starts_with(prefix)) return true;
    }
    return false;
  }
  // The position of the first request of `target` in the log; -1 when it never came.
  int site_order(std::string_view target) const {
    const auto log = site_log();
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i] == target) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  static std::string page(std::string_view title, std::string_view body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
           "</title></head><body><main>" + std::string(body) + "</main></body></html>";
  }

  void serve_site(const ReceivedRequest& req, LoopbackConnection& conn) {
    {
      std::lock_guard lock(mutex_);
      site_log_.push_back(req.target);
    }
    const std::string& t = req.target;
    const std::string html = "text/html; charset=utf-8";
    if (t == "/robots.txt") {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        hook = on_robots_;
      }
      if (hook) hook();
      conn.write(http_reply(200, "text/plain", "User-agent: *\nDisallow: /private\n"));
    } else if (t == "/sitemap.xml") {
      const std::string body = "<?xml version=\"1.0\"?><urlset><url><loc>" + site("/products") +
                               "</loc></url><url><loc> " + site("/news") + " </loc></url><url><loc>" +
                               site("/certificates?a=1&amp;b=2") + "</loc></url><url><loc>" +
                               source("/elsewhere") + "</loc></url><url><loc>" + site("/old-2012") +
                               "</loc></url><url><loc" + site("/after-broken") + "</loc></url></urlset>";
      conn.write(http_reply(200, "application/xml", body));
    } else if (t == "/llms.txt") {
      conn.write(http_reply(200, "text/plain", "# Site index\nProducts and news of the XR-200 platform.\n"));
    } else if (t == "/") {
      conn.write(http_reply(200, html,
                            page("Home", "<h1>Welcome</h1><p>Home of the widget makers.</p>"
                                         "<a href=\"/news\">News</a> <a href=\"/products\">产品中心</a> "
                                         "<a href=\"/private/secret\">Secret</a> <a href=\"/challenge\">Challenge</a>")));
    } else if (t == "/products") {
      conn.write(http_reply(
          200, html,
          page("Products", "<h1>XR-200 platform</h1><p>The XR-200 platform serves 1200 enterprise customers.</p>"
                           "<p>Our product reduces energy cost by 30% in the first year.</p>"
                           "<img src=\"/img/photo.jpg\" alt=\"team photo\"><img src=\"/img/cert.png\" alt=\"ISO certificate 证书\">"
                           "<img src=\"/img/banner.webp\" alt=\"banner\"><img src=\"/img/anim.gif\" alt=\"animation\">"
                           "<img src=\"/img/logo.png\" alt=\"logo\"><img src=\"/img/missing.png\" alt=\"missing\">")));
    } else if (t == "/news") {
      conn.write(http_reply(200, html,
                            page("News", "<h1>News</h1><p>Our product reduces energy cost by 35% in the first year.</p>")));
    } else if (t == "/certificates?a=1&amp;b=2") {
      conn.write(http_reply(200, html, page("Certificates", "<p>Certification and patent list of the company.</p>")));
    } else if (t == "/old-2012") {
      conn.write(http_reply(200, html, page("Archive 2012", "<p>The legacy OLD-100 product line from 2012.</p>")));
    } else if (t == "/challenge") {
      const auto cookie = req.header("cookie");
      if (cookie && cookie->find("passed=1") != std::string::npos) {
        conn.write(http_reply(200, html, page("Challenge", "<p>Challenge page content after the cookie check.</p>")));
      } else {
        conn.write(http_reply(503, html,
                              "<html><body><script>document.cookie='passed=1; path=/';"
                              "location.reload();</script></body></html>"));
      }
    } else if (t == "/scripted") {
      conn.write(http_reply(
          200, html,
          "<html><head><title>Scripted</title></head><body><div id=\"out\"></div>"
          "<canvas id=\"c\" width=\"120\" height=\"80\"></canvas><script>"
          "document.getElementById('out').textContent='Text written by script 7781';"
          "var g=document.getElementById('c').getContext('2d');g.fillStyle='#c00';g.fillRect(0,0,120,80);"
          "</script></body></html>"));
    } else if (t == "/leave") {
      conn.write(http_reply(302, "text/plain", "", {"Location: " + source("/report")}));
    } else if (t == "/img/cert.png") {
      conn.write(http_reply(200, "image/png", certificate_));
    } else if (t == "/img/photo.jpg") {
      conn.write(http_reply(200, "image/jpeg", photo_));
    } else if (t == "/img/banner.webp") {
      conn.write(http_reply(200, "image/webp", webp_));
    } else if (t == "/img/anim.gif") {
      conn.write(http_reply(200, "image/gif", gif_));
    } else if (t == "/img/logo.png") {
      conn.write(http_reply(302, "text/plain", "", {"Location: " + cdn("/logo.png")}));
    } else {
      conn.write(http_reply(404, "text/plain", "not found"));
    }
  }

  void serve_source(const ReceivedRequest& req, LoopbackConnection& conn) {
    if (req.target == "/report") {
      conn.write(http_reply(200, "text/html; charset=utf-8",
                            page("Industry report", "<p>The XR-200 platform serves 1200 enterprise customers.</p>")));
    } else {
      conn.write(http_reply(404, "text/plain", "not found"));
    }
  }

  void serve_cdn(const ReceivedRequest& req, LoopbackConnection& conn) {
    if (req.target == "/logo.png") {
      conn.write(http_reply(200, "image/png", logo_));
    } else {
      conn.write(http_reply(404, "text/plain", "not found"));
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::string> site_log_;
  std::function<void()> on_robots_;
  std::string certificate_, logo_, photo_, webp_, gif_;
  LoopbackServer cdn_;
  LoopbackServer site_;
  LoopbackServer source_;
};

}  // namespace oxv::testing
