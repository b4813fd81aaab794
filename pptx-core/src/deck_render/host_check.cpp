#include "deck_render/host_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <variant>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/xml.h"
#include "deck_render/deck_snapshot.h"
#include "deck_render/office_load.h"
#include "deck_render/version_probe.h"
#include "pptx_gen/document.h"

namespace deck_render {

namespace {

namespace hcfs = std::filesystem;

constexpr std::string_view kHcDrawingMl = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kHcMarkupCompatibility = "http://schemas.openxmlformats.org/markup-compatibility/2006";

std::atomic<uint64_t> g_host_check_counter{0};

// Removes the check's private folder on every way out.
struct HcRemoveOnExit {
  hcfs::path dir;
  ~HcRemoveOnExit() {
    if (!dir.empty()) (void)oxv::fs::remove_all(dir);
  }
};

HostObservation hc_seen(HostVerdict verdict, const std::string& application, const std::string& sha,
                        std::string reason) {
  return HostObservation{verdict, application, sha, std::move(reason)};
}

// What the host check saw in the locale of one conversion: the same verdict and text as hc_seen, with
// the locale the office application ran in.
struct HcObserved {
  RenderLocale locale;
  HostObservation as(HostVerdict verdict, const std::string& application, const std::string& sha,
                     std::string reason) const {
    HostObservation out = hc_seen(verdict, application, sha, std::move(reason));
    out.locale = locale;
    return out;
  }
};
HcObserved hc_observed(const OfficeConversion& conversion) { return HcObserved{conversion.locale}; }

std::string hc_one_line(std::string_view text, std::size_t max_chars = 200) {
  std::string out;
  bool space = false;
  for (char32_t c : oxv::text::to_chars32(oxv::text::to_valid_utf8(text))) {
    if (oxv::text::is_white_space(c) || c < 0x20) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    oxv::text::append_utf8(out, c);
  }
  return std::string(oxv::text::first_chars(out, max_chars));
}

// White space runs folded to one space, both ends trimmed. Control characters (a vertical tab is a line
// break) count as white space.
std::string hc_fold_space(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (oxv::text::is_white_space(c) || c < 0x20 || c == 0x7F) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    oxv::text::append_utf8(out, c);
  }
  return out;
}

int hc_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the "_xHHHH_" escapes of office text: each becomes the character it names.
std::string hc_unescape_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '_' && i + 7 <= text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      uint32_t code = 0;
      bool hex = true;
      for (std::size_t k = 2; k < 6 && hex; ++k) {
        const int digit = hc_hex_digit(text[i + k]);
        hex = digit >= 0;
        code = code * 16 + static_cast<uint32_t>(digit < 0 ? 0 : digit);
      }
      if (hex && (code < 0xD800 || code > 0xDFFF)) {
        oxv::text::append_utf8(out, static_cast<char32_t>(code));
        i += 7;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// The text an "_xHHHH_" escape stands for. One office application writes a vertical tab as "_x000B_";
// LibreOffice keeps that as written and saves it with its underscore escaped ("_x005F_x000B_"), so both
// sides are unescaped until nothing changes (a few passes at most) and name the same characters.
std::string hc_unescape(std::string_view text) {
  std::string current(text);
  for (int pass = 0; pass < 4 && current.find("_x") != std::string::npos; ++pass) {
    std::string next = hc_unescape_once(current);
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

oxv::Result<std::string> hc_slide_text(std::string_view xml) {
  oxv::xml::Tokenizer reader(xml);
  std::string text;
  std::string run;      // the text of the a:t element being read
  int in_text = 0;      // open a:t elements
  int in_field = 0;     // open a:fld elements
  int in_fallback = 0;  // open mc:Fallback elements: a host shows either the choice or the fallback
  for (;;) {
    auto event = reader.next();
    if (!event) return oxv::fail(event.error());
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    const bool element = e.kind == oxv::xml::EventKind::start_element || e.kind == oxv::xml::EventKind::end_element ||
                         e.kind == oxv::xml::EventKind::empty_element;
    if (element && e.name.local == "Fallback") {
      const auto ns = reader.namespace_uri(e.name.prefix);
      if (ns && *ns == kHcMarkupCompatibility) {
        if (e.kind == oxv::xml::EventKind::start_element) ++in_fallback;
        if (e.kind == oxv::xml::EventKind::end_element && in_fallback > 0) --in_fallback;
      }
      continue;
    }
    if (element) {
      const auto ns = reader.namespace_uri(e.name.prefix);
      if (!ns || *ns != kHcDrawingMl) continue;
      const std::string_view local = e.name.local;
      if (e.kind == oxv::xml::EventKind::start_element) {
        if (local == "t" && in_text++ == 0) run.clear();
        if (local == "fld") ++in_field;
        // A line break shows the same whether it is written empty or, as LibreOffice writes it, with
        // its run properties inside.
        if (local == "br") text.push_back(' ');
      } else if (e.kind == oxv::xml::EventKind::end_element) {
        if (local == "t" && in_text > 0 && --in_text == 0) {
          // Field text (slide numbers, dates) is left out: the host computes it.
          if (in_field == 0 && in_fallback == 0) text += hc_unescape(run);
          run.clear();
        }
        if (local == "fld" && in_field > 0) --in_field;
        if (local == "p") text.push_back(' ');
      } else if (local == "br" || local == "p") {
        text.push_back(' ');
      }
      continue;
    }
    if ((e.kind == oxv::xml::EventKind::text || e.kind == oxv::xml::EventKind::cdata) && in_text > 0) run += e.text;
  }
  return hc_fold_space(text);
}

// The deck's bytes, read once through a descriptor that refuses links, FIFOs, devices and folders.
std::expected<std::string, std::string> hc_read_deck(const hcfs::path& pptx) {
  auto fd = oxv::fs::open_regular_file(pptx, /*no_follow=*/true);
  if (!fd) {
    if (fd.error().kind == oxv::fs::ReadErrorKind::not_found) return std::unexpected("文件不存在");
    return std::unexpected("不是可读的普通文件（" + fd.error().cause + "）");
  }
  auto bytes = oxv::fs::read_open_file(*fd, kMaxHostCheckDeckBytes);
  ::close(*fd);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large)
      return std::unexpected(fmt::format("文件超过 {} MiB", kMaxHostCheckDeckBytes >> 20));
    return std::unexpected("读取失败（" + bytes.error().cause + "）");
  }
  return std::move(*bytes);
}

// Characters shown on either side of the first difference.
constexpr std::size_t kHcContextChars = 12;

// Up to kHcContextChars characters before `at` and from `at` on, "…" where the text goes on.
std::string hc_excerpt(const std::u32string& text, std::size_t at) {
  const std::size_t from = at > kHcContextChars ? at - kHcContextChars : 0;
  const std::size_t to = std::min(text.size(), at + kHcContextChars);
  std::string out = from > 0 ? "…" : "";
  for (std::size_t i = from; i < to; ++i) oxv::text::append_utf8(out, text[i]);
  if (to < text.size()) out += "…";
  return out;
}


}  // namespace

std::string describe_text_change(std::size_t page, std::string_view before, std::string_view after) {
  const std::u32string a = oxv::text::to_chars32(before);
  const std::u32string b = oxv::text::to_chars32(after);
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const auto shown = [&](const std::u32string& text) {
    const std::string excerpt = hc_excerpt(text, at);
    return excerpt.empty() ? std::string("（无文字）") : "「" + excerpt + "」";
  };
  return fmt::format("第 {} 页可见文字在 LibreOffice 打开后改变，自第 {} 个字起不同：原稿{}，打开后{}", page, at + 1,
                     shown(a), shown(b));
}

oxv::Result<std::vector<std::string>> visible_slide_texts(const pptx_gen::PptxDocument& document) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < document.slides.size(); ++i) {
    const auto xml = document.slide_xml(i);
    if (!xml) return oxv::fail(fmt::format("第 {} 页的幻灯片部件缺失或不是 UTF-8", i + 1));
    auto text = hc_slide_text(*xml);
    if (!text)
      return oxv::fail(fmt::format("第 {} 页的幻灯片 XML 无法读取：{}", i + 1, hc_one_line(text.error(), 120)));
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::string> office_application_version(const std::string& converter, const RenderTools& tools) {
  const auto answer = program_version_answer(converter, tools.probe_timeout);
  if (!answer) return std::nullopt;
  // "LibreOffice 7.4.7.2 40(Build:2)": the words up to and including the first that starts with a digit.
  std::string version;
  const std::string text = oxv::text::to_valid_utf8(*answer);
  for (std::string_view rest = oxv::text::trim(text); !rest.empty();) {
    const std::size_t end = rest.find_first_of(" \t\r\n");
    const std::string_view word = rest.substr(0, end);
    if (!version.empty()) version.push_back(' ');
    version += word;
    if (!word.empty() && word[0] >= '0' && word[0] <= '9') break;
    if (end == std::string_view::npos) break;
    rest = oxv::text::trim_start(rest.substr(end));
  }
  version = hc_one_line(version, 80);
  if (version.empty()) return std::nullopt;
  return version;
}

namespace {

// The office suite's load of `bytes` (whose digest is `sha` and which read as `original`) and our
// comparison of what it saved: the part of the check that starts LibreOffice.
// `settled` is set once the office suite ran to its end within its time: only such an observation is
// kept for a later check of the same bytes.
HostObservation hc_observe(const std::string& bytes, const std::string& sha, const pptx_gen::PptxDocument& original,
                           const std::string& converter, const std::string& application, const RenderTools& tools,
                           bool& settled) {
  // The exact bytes just hashed, copied into this instance's private area, which no command of a run
  // reaches: the host opens them, not whatever the path holds a moment later.
  auto base = oxv::fs::instance_private_dir();
  if (!base)
    return hc_seen(HostVerdict::NotObserved, application, sha, "宿主打开检查未运行：临时目录不可用：" + base.error());
  const hcfs::path dir = *base / fmt::format("host-check-{}-{}", ::getpid(), g_host_check_counter.fetch_add(1));
  if (::mkdir(dir.c_str(), 0700) != 0)
    return hc_seen(HostVerdict::NotObserved, application, sha,
                   std::string("宿主打开检查未运行：临时目录不可用：") + std::strerror(errno));
  HcRemoveOnExit cleanup{dir};
  const hcfs::path source = dir / "deck.pptx";
  const hcfs::path outdir = dir / "out";
  if (auto written = write_new_private_file(source, bytes); !written)
    return hc_seen(HostVerdict::NotObserved, application, sha,
                   "宿主打开检查未运行：临时副本写入失败：" + written.error());
  if (::mkdir(outdir.c_str(), 0700) != 0)
    return hc_seen(HostVerdict::NotObserved, application, sha,
                   std::string("宿主打开检查未运行：临时目录不可用：") + std::strerror(errno));

  // The office suite's one load of these bytes, shared with their render (office_load.h); where there
  // is none, LibreOffice opens them and saves them again for this check alone.
  std::shared_ptr<const OfficeLoad> load;
  if (const auto load_key = office_load_key(sha, converter, tools))
    load = office_load(*load_key, sha, converter, source, tools, render_locale());
  std::optional<OfficeConversion> own;
  if (!load) {
    auto conversion = run_office_conversion(converter, source, "pptx", outdir, dir, tools);
    if (!conversion)
      return hc_seen(HostVerdict::NotObserved, application, sha, "宿主打开检查未运行：" + conversion.error().message);
    own.emplace(std::move(*conversion));
  }
  const OfficeConversion& conversion = load ? load->conversion : *own;
  // Every verdict from here on is of LibreOffice run in this locale.
  const HcObserved seen = hc_observed(conversion);
  const auto& run = conversion.run;
  if (!run)
    return seen.as(HostVerdict::NotObserved, application, sha,
                   "宿主打开检查未运行：LibreOffice 无法启动：" + run.error());
  if (run->timed_out)
    return seen.as(HostVerdict::Shown, application, sha,
                   fmt::format("LibreOffice 在 {} 秒内没有打开并保存文件，已终止",
                               (tools.converter_timeout.count() + 999) / 1000));
  settled = true;
  if (!run->status.success()) {
    const std::string how = run->status.signal ? fmt::format("因信号 {} 结束", *run->status.signal)
                                               : fmt::format("退出码 {}", run->status.code.value_or(-1));
    return seen.as(HostVerdict::Shown, application, sha,
                   fmt::format("LibreOffice 打开失败（{}）：{}", how, hc_one_line(run->err)));
  }
  auto saved = load ? std::expected<std::string, oxv::fs::ReadError>(load->pptx)
                    : oxv::fs::read_regular_file(outdir / "deck.pptx", kMaxHostCheckDeckBytes);
  if (!saved || saved->empty())
    return seen.as(HostVerdict::Shown, application, sha,
                   "LibreOffice 没有写出 PPTX：" + hc_one_line(run->err.empty() ? run->out : run->err));
  auto reopened = pptx_gen::PptxDocument::from_bytes(*saved);
  if (!reopened)
    return seen.as(HostVerdict::Shown, application, sha,
                   "LibreOffice 写出的 PPTX 无法读取：" + hc_one_line(reopened.error()));

  auto before = visible_slide_texts(original);
  if (!before) return seen.as(HostVerdict::Shown, application, sha, "原稿" + before.error());
  auto after = visible_slide_texts(*reopened);
  if (!after) return seen.as(HostVerdict::Shown, application, sha, "LibreOffice 保存结果" + after.error());
  if (before->size() != after->size())
    return seen.as(HostVerdict::Shown, application, sha,
                   fmt::format("LibreOffice 打开后为 {} 页，原稿 {} 页", after->size(), before->size()));
  for (std::size_t i = 0; i < before->size(); ++i) {
    if ((*before)[i] == (*after)[i]) continue;
    return seen.as(HostVerdict::Shown, application, sha, describe_text_change(i + 1, (*before)[i], (*after)[i]));
  }
  return seen.as(HostVerdict::NotShown, application, sha, "");
}

// The observations of the latest deck versions this process had the host open, by deck bytes and
// everything else the office suite's load depends on (see hc_kept_key), as rendering keeps its PDFs.
// An entry is made when a check starts, so a check of the same bytes asked for meanwhile waits for
// that one instead of starting the office suite again; a check that could not run is not kept.
struct HcKept {
  std::string key;
  std::shared_future<HostObservation> seen;
};
constexpr std::size_t kHcKeptCount = 8;

std::mutex& hc_kept_lock() {
  static std::mutex lock;
  return lock;
}
std::vector<HcKept>& hc_kept() {
  static std::vector<HcKept> kept;
  return kept;
}

// The converter and its fonts (converter_output_key), its time limit and the environment it inherits
// (the locale and font settings among it). None when the converter's file cannot be examined: nothing is
// kept or taken then.
std::optional<std::string> hc_kept_key(const std::string& sha, const std::string& converter, const RenderTools& tools) {
  auto base = converter_output_key(hcfs::path(converter), tools);
  if (!base) return std::nullopt;
  return fmt::format("{}\n{}\n{}\n{}", sha, tools.converter_timeout.count(), *base, child_environment_digest());
}

// The kept or running observation of `key`; otherwise registers `promise` as the one running for it.
std::optional<std::shared_future<HostObservation>> hc_find_or_claim(const std::string& key,
                                                                    std::promise<HostObservation>& promise) {
  std::lock_guard guard(hc_kept_lock());
  auto& kept = hc_kept();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->key != key) continue;
    HcKept found = *it;
    std::rotate(it, it + 1, kept.end());  // the latest use last
    return found.seen;
  }
  kept.push_back({key, promise.get_future().share()});
  if (kept.size() > kHcKeptCount) kept.erase(kept.begin());
  return std::nullopt;
}

bool hc_is_kept(const std::string& key) {
  std::lock_guard guard(hc_kept_lock());
  return std::any_of(hc_kept().begin(), hc_kept().end(), [&](const HcKept& k) { return k.key == key; });
}

void hc_forget(const std::string& key) {
  std::lock_guard guard(hc_kept_lock());
  std::erase_if(hc_kept(), [&](const HcKept& k) { return k.key == key; });
}

// The right to open one deck version for the process (see hc_find_or_claim). Whatever happens to the
// load, those waiting for it get an answer: a claim dropped without an observation gives them none, and
// they open the deck themselves.
class HcClaim {
 public:
  explicit HcClaim(std::string key) : key_(std::move(key)) {}
  HcClaim(const HcClaim&) = delete;
  HcClaim& operator=(const HcClaim&) = delete;
  ~HcClaim() {
    if (!claimed_ || done_) return;
    hc_forget(key_);
    promise_.set_value(HostObservation{});
  }
  // The kept or running observation of the key, or none when this claim now holds it.
  std::optional<std::shared_future<HostObservation>> claim() {
    auto running = hc_find_or_claim(key_, promise_);
    claimed_ = !running;
    return running;
  }
  void fulfil(const HostObservation& seen, bool settled) {
    if (!settled) hc_forget(key_);
    promise_.set_value(seen);
    done_ = true;
  }

 private:
  std::string key_;
  std::promise<HostObservation> promise_;
  bool claimed_ = false;
  bool done_ = false;
};

// A deck version read and recognised as a package, ready for the office suite.
struct HcDeck {
  std::string bytes;
  std::string sha;
  std::optional<pptx_gen::PptxDocument> original;
  std::optional<std::string> key;  // none: nothing is kept or taken for it
};

// The outcome of the checks that need no office suite, or the deck ready for it.
std::variant<HostObservation, HcDeck> hc_prepare(std::string bytes, const std::optional<std::string>& converter,
                                                 const std::string& application, const RenderTools& tools) {
  HcDeck deck;
  deck.sha = oxv::crypto::sha256_hex(bytes);
  if (bytes.empty()) return hc_seen(HostVerdict::Shown, application, deck.sha, "PPTX 文件为空");
  auto original = pptx_gen::PptxDocument::from_bytes(bytes);
  if (!original)
    return hc_seen(HostVerdict::Shown, application, deck.sha, "PPTX 包无法读取：" + hc_one_line(original.error()));
  if (!converter)
    return hc_seen(HostVerdict::NotObserved, "", deck.sha,
                   "宿主打开检查未运行：未找到 LibreOffice（soffice）。装 LibreOffice 或设 OXVANTIS_SOFFICE "
                   "后即可用它确认宿主打开。");
  deck.original.emplace(std::move(*original));
  deck.key = hc_kept_key(deck.sha, *converter, tools);
  deck.bytes = std::move(bytes);
  return deck;
}

HostObservation hc_observe_claimed(const HcDeck& deck, const std::string& converter, const std::string& application,
                                   const RenderTools& tools, HcClaim* claim) {
  bool settled = false;
  const HostObservation seen = hc_observe(deck.bytes, deck.sha, *deck.original, converter, application, tools, settled);
  if (claim) claim->fulfil(seen, settled);
  return seen;
}

std::string hc_application(const std::optional<std::string>& converter, const RenderTools& tools) {
  if (!converter) return {};
  return office_application_version(*converter, tools).value_or(hcfs::path(*converter).filename().string());
}

}  // namespace

HostObservation host_check_deck(const hcfs::path& pptx, const RenderTools& tools) {
  const auto converter = find_converter(tools);
  const std::string application = hc_application(converter, tools);
  auto bytes = hc_read_deck(pptx);
  if (!bytes) return hc_seen(HostVerdict::NotObserved, application, "", "宿主打开检查未运行：PPTX " + bytes.error());
  auto prepared = hc_prepare(std::move(*bytes), converter, application, tools);
  if (auto* seen = std::get_if<HostObservation>(&prepared)) return std::move(*seen);
  const HcDeck& deck = std::get<HcDeck>(prepared);
  if (!deck.key) return hc_observe_claimed(deck, *converter, application, tools, nullptr);
  HcClaim claim(*deck.key);
  if (auto running = claim.claim()) {
    HostObservation seen = running->get();
    // Kept observations are settled ones; one that ran meanwhile and did not settle is not taken.
    if (seen.verdict != HostVerdict::NotObserved && hc_is_kept(*deck.key)) {
      seen.application = application;
      return seen;
    }
    return hc_observe_claimed(deck, *converter, application, tools, nullptr);
  }
  return hc_observe_claimed(deck, *converter, application, tools, &claim);
}

void start_host_check(const hcfs::path& pptx, const RenderTools& tools) {
  const auto converter = find_converter(tools);
  if (!converter) return;
  const std::string application = hc_application(converter, tools);
  auto bytes = hc_read_deck(pptx);
  if (!bytes) return;
  auto prepared = hc_prepare(std::move(*bytes), converter, application, tools);
  auto* deck = std::get_if<HcDeck>(&prepared);
  if (!deck || !deck->key) return;
  // Claimed here, in the caller's settings, so that a check asked for next waits for this one.
  auto claim = std::make_shared<HcClaim>(*deck->key);
  if (claim->claim()) return;
  // The render that follows opens these bytes once for both.
  if (const auto load_key = office_load_key(deck->sha, *converter, tools)) want_office_load(*load_key);
  (void)oxv::runtime::spawn_blocking(
      [claim, deck = std::make_shared<HcDeck>(std::move(*deck)), converter = *converter, application, tools] {
        (void)hc_observe_claimed(*deck, converter, application, tools, claim.get());
      });
}

}  // namespace deck_render
