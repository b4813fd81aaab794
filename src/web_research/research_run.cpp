#include "web_research/research_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <queue>
#include <set>
#include <unordered_set>

#include "common/beneath.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/xml.h"
#include "web_research/browser_render.h"
#include "web_research/page_fetch.h"
#include "web_research/research_assets.h"
#include "web_research/research_evidence.h"
#include "web_research/research_helpers.h"

namespace web_research {
namespace {

struct RunQueuedLink {
  std::string url;
  std::uint64_t seq = 0;
  std::uint16_t score = 0;
  std::uint64_t depth = 0;
};

struct RunLaterFirst {
  bool operator()(const RunQueuedLink& a, const RunQueuedLink& b) const {
    return a.score != b.score ? a.score > b.score : a.seq > b.seq;
  }
};

std::string run_padded(std::string_view prefix, std::size_t number) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%03zu", number);
  return std::string(prefix) + digits;
}

bool run_fallback_worthy(std::string_view error) {
  const std::string lower = oxv::text::ascii_lower(error);
  const bool status = lower.starts_with("web-http-403:") || lower.starts_with("web-http-503:") ||
                      lower.starts_with("web-http-521:");
  return status && lower.find("document.cookie") != std::string::npos && lower.find("location") != std::string::npos &&
         lower.find("captcha") == std::string::npos && lower.find("turnstile") == std::string::npos;
}

// The canvas captures of a render, as image candidates with the bytes read from the program's own copy.
std::vector<std::pair<ImageCandidate, std::optional<std::string>>> run_canvas_images(RenderedPage& render,
                                                                                     const std::string& title) {
  std::vector<std::pair<ImageCandidate, std::optional<std::string>>> images;
  const auto& paths = render.result.canvas_screenshots;
  for (std::size_t i = 0; i < paths.size() && i < render.canvas_bytes.size(); ++i) {
    if (!render.canvas_bytes[i]) continue;
    images.emplace_back(ImageCandidate{"file://" + paths[i], "Canvas capture from " + title, std::nullopt, std::nullopt,
                                       "canvas-screenshot"},
                        std::move(render.canvas_bytes[i]));
  }
  return images;
}

class ResearchCrawl {
 public:
  ResearchCrawl(const oxv::url::Url& seed, std::string_view objective, RenderMode mode, const Resolver& resolver,
                const std::function<bool()>& cancelled)
      : seed_(seed), objective_(objective), mode_(mode), resolver_(resolver), cancelled_(cancelled) {}

  std::vector<std::string> warnings;
  std::vector<PageText> pages;
  std::vector<AssetCandidate> images;
  std::uint64_t browser_pages = 0;
  std::optional<std::string> robots;
  RunFolder* folder = nullptr;

  void admit(std::string_view address, std::string_view link_text, std::uint64_t depth) {
    auto url = oxv::url::Url::parse(address);
    if (!url || !web_research::same_origin(*url, seed_)) return;
    if (robots_disallows(robots, url->path())) return;
    std::string href = url->href();
    if (!seen_.insert(href).second) return;
    const std::uint16_t score = link_priority(*url, link_text, objective_);
    queue_.push({std::move(href), next_seq_++, score, depth});
  }

  oxv::Status crawl(std::size_t site_budget) {
    std::size_t read = 0;
    while (read < site_budget && !queue_.empty()) {
      if (stopped()) return oxv::fail(std::string(kResearchCancelled));
      RunQueuedLink entry = queue_.top();
      queue_.pop();
      const std::size_t n = read + 1;
      OXV_TRY(const bool kept, read_one(entry, n));
      if (kept) ++read;
    }
    if (stopped()) return oxv::fail(std::string(kResearchCancelled));
    return {};
  }

  bool stopped() const { return cancelled_ && cancelled_(); }

 private:
  // One queued address; false when it was dropped.
  oxv::Result<bool> read_one(const RunQueuedLink& entry, std::size_t n) {
    std::string method = "web_fetch";
    std::vector<std::pair<ImageCandidate, std::optional<std::string>>> page_images;
    auto fetched = fetch_page(entry.url, FetchFormat::markdown, seed_, resolver_, cancelled_);
    if (!fetched && stopped()) return oxv::fail(std::string(kResearchCancelled));
    FetchResult result;
    if (!fetched) {
      warnings.push_back("fetch " + entry.url + ": " + fetched.error());
      if (mode_ == RenderMode::static_only || attempts_ >= kMaxBrowserRenders || !run_fallback_worthy(fetched.error())) {
        return false;
      }
      ++attempts_;
      auto rendered = fallback(entry.url, render_folder(run_padded("attempt-", attempts_)));
      if (!rendered && stopped()) return oxv::fail(std::string(kResearchCancelled));
      if (!rendered) {
        warnings.push_back("playwright HTTP fallback " + entry.url + ": " + rendered.error());
        return false;
      }
      result = std::move(rendered->first);
      page_images = std::move(rendered->second);
      method = "playwright";
      ++browser_pages;
    } else {
      result = std::move(*fetched);
      for (auto& image : result.images) page_images.emplace_back(image, std::nullopt);
      const bool wanted = mode_ == RenderMode::browser || (mode_ == RenderMode::automatic && result.browser_recommended);
      if (attempts_ < kMaxBrowserRenders && wanted) {
        ++attempts_;
        auto rendered = render_page(result.final_url, render_folder(run_padded("page-", n)), seed_, resolver_, cancelled_);
        if (!rendered && stopped()) return oxv::fail(std::string(kResearchCancelled));
        if (!rendered) {
          warnings.push_back("playwright fallback " + result.final_url + ": " + rendered.error() + "; kept static result");
        } else {
          const BrowserRenderResult& render = rendered->result;
          ++browser_pages;
          method = "playwright";
          if (!oxv::text::trim(render.title).empty()) result.title = render.title;
          if (oxv::text::char_count(render.text) > oxv::text::char_count(result.content)) {
            result.content = render.text;
          }
          for (auto& image : render.images) page_images.emplace_back(image, std::nullopt);
          for (auto& image : run_canvas_images(*rendered, result.title)) page_images.push_back(std::move(image));
          result.links.insert(result.links.end(), render.links.begin(), render.links.end());
        }
      }
    }

    ResearchPage page;
    page.id = run_padded("p", n);
    auto final_url = oxv::url::Url::parse(result.final_url);
    const oxv::url::Url fetched_url = *oxv::url::Url::parse(entry.url);
    const oxv::url::Url& page_url = final_url ? *final_url : fetched_url;
    const std::string slug = file_slug(result.title.empty() ? fetched_url.path() : result.title);
    const std::filesystem::path text_file = std::filesystem::path("pages") / (page.id + "-" + slug + ".txt");
    OXV_TRY_VOID(folder->write(text_file, result.content));
    const ResearchTopic topic = topic_class(page_url, result.title, result.content, objective_);
    int rank = topic_source_rank(topic, page_url);
    if (topic != ResearchTopic::site_index) {
      std::optional<std::string_view> modified;
      if (result.last_modified) modified = *result.last_modified;
      const auto age = year_age(page_url, result.title, modified);
      if (age && *age >= 5) rank += 2;
      else if (age && *age >= 2) rank += 1;
    }
    page.url = result.final_url;
    page.title = result.title;
    page.method = method;
    page.browser_reason = result.browser_reason;
    page.source_rank = static_cast<std::uint8_t>(rank);
    page.status = result.status;
    page.content_type = result.content_type;
    page.content_hash = result.content_hash;
    page.last_modified = result.last_modified;
    page.local_text_path = display_path(folder->path(text_file));
    page.text_chars = oxv::text::char_count(result.content);
    page.image_candidates = page_images.size();
    page.source_role = "primary";
    page.source_refs = {result.final_url};

    std::set<std::string> page_urls;
    for (auto& [image, capture] : page_images) {
      if (!page_urls.insert(image.url).second) continue;
      images.push_back({page.id, std::move(image), std::move(capture)});
    }
    if (entry.depth < 2) {
      for (const auto& link : result.links) admit(link.url, link.text, entry.depth + 1);
    }
    pages.push_back({std::move(page), std::move(result.content)});
    return true;
  }

  // A render's folder in the run's browser folder; what it publishes there is journalled with the run.
  RenderFolder render_folder(const std::string& name) const {
    return {&folder->dir(), std::filesystem::path("browser") / name, folder->workspace(), &folder->written()};
  }

  using PageImages = std::vector<std::pair<ImageCandidate, std::optional<std::string>>>;

  // The browser fallback for a page the static fetch could not read: the page built from the render and
  // its images (the render's, then its canvas captures), or the reason it failed.
  oxv::Result<std::pair<FetchResult, PageImages>> fallback(const std::string& address, const RenderFolder& into) {
    OXV_TRY(RenderedPage rendered, render_page(address, into, seed_, resolver_, cancelled_));
    const BrowserRenderResult& render = rendered.result;
    if (!render.status || *render.status < 200 || *render.status > 299) {
      return oxv::fail("browser_render_status_unverified");
    }
    OXV_TRY(const oxv::url::Url final_url, validate_public_url(render.url, resolver_));
    if (!web_research::same_origin(final_url, *oxv::url::Url::parse(address))) {
      return oxv::fail("web-cross-origin-redirect-blocked: browser recovery");
    }
    if (oxv::text::trim(render.text).empty()) return oxv::fail("browser_render_content_empty");
    FetchResult result;
    result.requested_url = address;
    result.final_url = final_url.href();
    result.status = *render.status;
    result.content_type = "text/html";
    result.title = render.title;
    result.content = render.text;
    result.content_hash = oxv::crypto::sha256_hex(render.html);
    result.links = render.links;
    result.browser_recommended = false;
    result.browser_reason = "http_js_cookie_challenge";
    PageImages found;
    for (const auto& image : render.images) found.emplace_back(image, std::nullopt);
    for (auto& image : run_canvas_images(rendered, render.title)) found.push_back(std::move(image));
    return std::pair{std::move(result), std::move(found)};
  }

  const oxv::url::Url& seed_;
  std::string objective_;
  RenderMode mode_;
  const Resolver& resolver_;
  const std::function<bool()>& cancelled_;
  std::priority_queue<RunQueuedLink, std::vector<RunQueuedLink>, RunLaterFirst> queue_;
  std::unordered_set<std::string> seen_;
  std::uint64_t next_seq_ = 0;
  std::size_t attempts_ = 0;
};

// The run's own folder in ".oxvantis/research" below the open workspace, named by the start time and the
// seed's digest. Calls of the tool may run side by side, and two researches of one seed started in the
// same millisecond would otherwise share a folder: it is made, never entered when something is there; a
// folder of another run at the name moves this one on to the next millisecond, anything else there (a
// link a command planted) is refused naming the path.
oxv::Result<oxv::fs::BeneathDir> make_run_folder(const oxv::fs::BeneathDir& root, const std::filesystem::path& canonical_root,
                                                 const std::string& seed_href) {
  const std::filesystem::path research = std::filesystem::path(".oxvantis") / "research";
  const std::string digest = oxv::crypto::sha256_hex(seed_href).substr(0, 10);
  const std::uint64_t started = now_unix_ms();
  const auto failure = [&](const std::string& name, const oxv::fs::BeneathError& error) {
    if (error.link_met()) return oxv::fs::beneath_refusal_text(canonical_root, canonical_root / research / name, error, "");
    return error.cause();
  };
  auto runs = root.make_dirs(research);
  if (!runs) return oxv::fail(failure(std::to_string(started) + "-" + digest, runs.error()));
  for (std::uint64_t step = 0;; ++step) {
    const std::string name = std::to_string(started + step) + "-" + digest;
    auto made = runs->make_dir(name);
    if (!made && made.error().code == EEXIST && step < 1000) {
      auto there = runs->stat(name);
      if (there && S_ISDIR(there->st_mode)) continue;
      if (there && S_ISLNK(there->st_mode)) return oxv::fail(failure(name, {ELOOP, name, {}}));
    }
    if (!made) return oxv::fail(failure(name, made.error()));
    auto opened = runs->open_dir(name);
    if (!opened) return oxv::fail(failure(name, opened.error()));
    return std::move(*opened);
  }
}

}  // namespace

std::vector<std::string> sitemap_locations(std::string_view xml) {
  std::vector<std::string> found;
  oxv::xml::Options options;
  options.raw_text = true;
  oxv::xml::Tokenizer reader(xml, options);
  bool inside = false;
  while (true) {
    auto event = reader.next();
    if (!event) break;
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    if (e.kind == oxv::xml::EventKind::start_element && e.name.qualified == "loc") {
      inside = true;
    } else if (e.kind == oxv::xml::EventKind::end_element && e.name.qualified == "loc") {
      inside = false;
    } else if (e.kind == oxv::xml::EventKind::text && inside) {
      std::string text(oxv::text::trim(oxv::text::to_valid_utf8(e.content.of(xml))));
      if (!text.empty()) found.push_back(std::move(text));
    }
  }
  return found;
}

oxv::Result<ResearchResult> web_research_with_sources(std::string_view seed_text, std::string_view objective,
                                                      RenderMode render_mode, std::uint64_t max_pages,
                                                      const std::filesystem::path& workspace_root,
                                                      const std::vector<std::string>& corroborating_urls,
                                                      const Resolver& resolver,
                                                      const std::function<bool()>& cancelled,
                                                      std::vector<std::filesystem::path>* written) {
  const auto stopped = [&] { return cancelled && cancelled(); };
  OXV_TRY(const oxv::url::Url seed, validate_public_url(seed_text, resolver));
  std::vector<std::string> warnings;
  std::vector<oxv::url::Url> sources;
  std::set<std::string> source_origins;
  for (std::size_t i = 0; i < corroborating_urls.size() && i < 6; ++i) {
    const std::string& entry = corroborating_urls[i];
    auto admitted = validate_public_url(entry, resolver);
    if (!admitted) {
      warnings.push_back("corroborating source " + entry + ": " + admitted.error());
      continue;
    }
    if (web_research::same_origin(*admitted, seed)) {
      warnings.push_back("corroborating source " + admitted->href() + " skipped: same origin as primary site");
      continue;
    }
    if (source_origins.insert(admitted->origin()).second) sources.push_back(std::move(*admitted));
  }

  const std::string seed_href = seed.href();
  // The workspace is the caller's folder, made when missing; everything below it is made and written
  // through the open canonical workspace and then through the open run folder, so a link a command
  // planted on the way, or a folder it swaps in during the run, is refused instead of followed.
  std::error_code made_error;
  std::filesystem::create_directories(workspace_root, made_error);
  if (made_error) return oxv::fail(made_error.message());
  OXV_TRY(const std::filesystem::path canonical_root, oxv::fs::canonical(workspace_root));
  OXV_TRY(oxv::fs::BeneathDir root, oxv::fs::BeneathDir::open(canonical_root));
  OXV_TRY(oxv::fs::BeneathDir run_dir, make_run_folder(root, canonical_root, seed_href));
  RunFolder folder(std::move(run_dir), canonical_root);
  // Whatever the run wrote is handed over, also when it then fails or is cancelled.
  struct HandOver {
    RunFolder& folder;
    std::vector<std::filesystem::path>* out;
    ~HandOver() {
      if (out) out->insert(out->end(), folder.written().begin(), folder.written().end());
    }
  } hand_over{folder, written};
  for (const char* sub : {"pages", "assets", "browser"}) {
    if (auto made = folder.dir().make_dirs(sub); !made) return oxv::fail(folder.failure_text(sub, made.error()));
  }

  const std::size_t budget = static_cast<std::size_t>(std::clamp<std::uint64_t>(max_pages, 1, 30));
  std::vector<FetchResult> read_sources;
  for (std::size_t i = 0; i < sources.size() && i + 1 < budget; ++i) {
    if (stopped()) return oxv::fail(std::string(kResearchCancelled));
    auto fetched = fetch_page(sources[i].href(), FetchFormat::markdown, sources[i], resolver, cancelled);
    if (!fetched && stopped()) return oxv::fail(std::string(kResearchCancelled));
    if (!fetched) {
      warnings.push_back("corroborating source " + sources[i].href() + ": " + fetched.error());
      continue;
    }
    read_sources.push_back(std::move(*fetched));
  }
  const std::size_t site_budget = std::max<std::size_t>(1, budget - std::min(budget, read_sources.size()));

  if (stopped()) return oxv::fail(std::string(kResearchCancelled));
  ResearchCrawl run(seed, objective, render_mode, resolver, cancelled);
  run.folder = &folder;
  run.warnings = std::move(warnings);
  std::string origin = seed.scheme() + "://" + (seed.has_host() ? seed.host().text : std::string());
  if (seed.port()) origin += ":" + std::to_string(*seed.port());
  if (auto robots = fetch_page(origin + "/robots.txt", FetchFormat::text, seed, resolver, cancelled)) {
    run.robots = robots->content;
  }
  if (stopped()) return oxv::fail(std::string(kResearchCancelled));
  std::vector<std::string> sitemap;
  if (auto fetched = fetch_page(origin + "/sitemap.xml", FetchFormat::text, seed, resolver, cancelled)) {
    sitemap = sitemap_locations(fetched->content);
  }
  if (stopped()) return oxv::fail(std::string(kResearchCancelled));
  std::vector<std::pair<std::uint16_t, std::string>> ordered;
  for (auto& address : sitemap) ordered.emplace_back(sitemap_priority(objective, address), std::move(address));
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  run.admit(seed_href, "", 0);
  run.admit(origin + "/llms.txt", "", 1);
  for (const auto& [score, address] : ordered) run.admit(address, "", 1);
  OXV_TRY_VOID(run.crawl(site_budget));

  for (FetchResult& source : read_sources) {
    ResearchPage page;
    page.id = run_padded("p", run.pages.size() + 1);
    std::string slug;
    if (!source.title.empty()) {
      slug = file_slug(source.title);
    } else if (auto url = oxv::url::Url::parse(source.final_url); url && url->has_host() && !url->host().text.empty()) {
      slug = file_slug(url->host().text);
    } else {
      slug = "source";
    }
    const std::filesystem::path text_file = std::filesystem::path("pages") / (page.id + "-corroborating-" + slug + ".txt");
    OXV_TRY_VOID(folder.write(text_file, source.content));
    page.url = source.final_url;
    page.title = source.title;
    page.method = "web_fetch_corroborating";
    page.browser_reason = source.browser_reason;
    page.source_rank = 4;
    page.status = source.status;
    page.content_type = source.content_type;
    page.content_hash = source.content_hash;
    page.last_modified = source.last_modified;
    page.local_text_path = display_path(folder.path(text_file));
    page.text_chars = oxv::text::char_count(source.content);
    page.image_candidates = 0;
    page.source_role = "corroborating";
    page.source_refs = {source.final_url};
    run.pages.push_back({std::move(page), std::move(source.content)});
  }

  std::vector<ResearchPage> page_records;
  for (const auto& pair : run.pages) page_records.push_back(pair.page);
  auto assets =
      rank_assets(download_assets(run.images, folder, run.warnings, resolver, cancelled), page_records);
  if (stopped()) return oxv::fail(std::string(kResearchCancelled));
  auto facts = build_facts(run.pages);
  auto conflicts = detect_conflicts(run.pages);
  auto verification = verify_research(run.pages, facts, conflicts);

  ClosingInputs closing;
  closing.run_folder = &folder;
  closing.seed_url = seed_href;
  closing.objective = std::string(objective);
  closing.render_mode = render_mode;
  closing.pages = std::move(run.pages);
  closing.assets = std::move(assets);
  closing.facts = std::move(facts);
  closing.conflicts = std::move(conflicts);
  closing.verification = std::move(verification);
  closing.warnings = std::move(run.warnings);
  closing.browser_pages = run.browser_pages;
  return finish_research(std::move(closing));
}

}  // namespace web_research
