#include "deck_render/host_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/text.h"
#include "common/xml.h"
#include "deck_render/deck_snapshot.h"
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

HostObservation host_check_deck(const hcfs::path& pptx, const RenderTools& tools) {
  const auto converter = find_converter(tools);
  std::string application;
  if (converter)
    application = office_application_version(*converter, tools).value_or(hcfs::path(*converter).filename().string());

  auto bytes = hc_read_deck(pptx);
  if (!bytes) return hc_seen(HostVerdict::NotObserved, application, "", "宿主打开检查未运行：PPTX " + bytes.error());
  const std::string sha = oxv::crypto::sha256_hex(*bytes);
  if (bytes->empty()) return hc_seen(HostVerdict::Shown, application, sha, "PPTX 文件为空");
  auto original = pptx_gen::PptxDocument::from_bytes(*bytes);
  if (!original)
    return hc_seen(HostVerdict::Shown, application, sha, "PPTX 包无法读取：" + hc_one_line(original.error()));
  if (!converter)
    return hc_seen(HostVerdict::NotObserved, "", sha,
                   "宿主打开检查未运行：未找到 LibreOffice（soffice）。装 LibreOffice 或设 OXVANTIS_SOFFICE "
                   "后即可用它确认宿主打开。");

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
  if (auto written = write_new_private_file(source, *bytes); !written)
    return hc_seen(HostVerdict::NotObserved, application, sha,
                   "宿主打开检查未运行：临时副本写入失败：" + written.error());
  if (::mkdir(outdir.c_str(), 0700) != 0)
    return hc_seen(HostVerdict::NotObserved, application, sha,
                   std::string("宿主打开检查未运行：临时目录不可用：") + std::strerror(errno));

  auto conversion = run_office_conversion(*converter, source, "pptx", outdir, dir, tools);
  if (!conversion)
    return hc_seen(HostVerdict::NotObserved, application, sha, "宿主打开检查未运行：" + conversion.error().message);
  // Every verdict from here on is of LibreOffice run in this locale.
  const HcObserved seen = hc_observed(*conversion);
  const auto& run = conversion->run;
  if (!run)
    return seen.as(HostVerdict::NotObserved, application, sha,
                   "宿主打开检查未运行：LibreOffice 无法启动：" + run.error());
  if (run->timed_out)
    return seen.as(HostVerdict::Shown, application, sha,
                   fmt::format("LibreOffice 在 {} 秒内没有打开并保存文件，已终止",
                               (tools.converter_timeout.count() + 999) / 1000));
  if (!run->status.success()) {
    const std::string how = run->status.signal ? fmt::format("因信号 {} 结束", *run->status.signal)
                                               : fmt::format("退出码 {}", run->status.code.value_or(-1));
    return seen.as(HostVerdict::Shown, application, sha,
                   fmt::format("LibreOffice 打开失败（{}）：{}", how, hc_one_line(run->err)));
  }
  auto saved = oxv::fs::read_regular_file(outdir / "deck.pptx", kMaxHostCheckDeckBytes);
  if (!saved || saved->empty())
    return seen.as(HostVerdict::Shown, application, sha,
                   "LibreOffice 没有写出 PPTX：" + hc_one_line(run->err.empty() ? run->out : run->err));
  auto reopened = pptx_gen::PptxDocument::from_bytes(*saved);
  if (!reopened)
    return seen.as(HostVerdict::Shown, application, sha,
                   "LibreOffice 写出的 PPTX 无法读取：" + hc_one_line(reopened.error()));

  auto before = visible_slide_texts(*original);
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

}  // namespace deck_render
