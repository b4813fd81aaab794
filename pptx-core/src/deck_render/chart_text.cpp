/*
 * Predicts from a chart's XML which words and numbers its drawing should show, and tests single
 * words against those numbers. read_chart_text gathers titles, series names, categories and data
 * labels by plain text search, and sets host_words when the drawing may hold words that the XML
 * does not spell out. Each label leaves it as a cached value with a number format; shown_number
 * turns that pair into digits and a decimal count, and number_shows compares a word with the
 * result. An empty result from shown_number means the text can't be predicted, not that the value
 * is zero.
 */
#include "deck_render/chart_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "deck_render/word_compare.h"
#include "pptx_gen/opc.h"

namespace deck_render::chart_text {

namespace {

bool is_blank(std::string_view text) { return oxv::text::trim(text).empty(); }

// Text that can't be unescaped is kept raw, so a bad entity does not lose the whole string.
std::string unescaped(std::string_view raw) {
  auto text = oxv::xml::unescape(raw);
  return text ? std::move(*text) : std::string(raw);
}

// The elements named `name` in `xml`, each whole (an empty element is its tag); nested ones are not
// looked into.
std::vector<std::string_view> elements_named(std::string_view xml, std::string_view name) {
  // The results are views into `xml`, so its buffer must outlive them; `without` also relies on
  // this to work out offsets.
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(name), close = "</" + std::string(name) + ">";
  for (std::size_t pos = 0;;) {
    const std::size_t at = xml.find(open, pos);
    if (at == std::string_view::npos) break;
    // The character after the name must end it: a search for "c:pt" also hits "<c:ptCount", where
    // the next character is 'C', and moves on.
    const char next = at + open.size() < xml.size() ? xml[at + open.size()] : '>';
    if (next != '>' && next != ' ' && next != '/') {
      pos = at + 1;
      continue;
    }
    const std::size_t tag_end = xml.find('>', at);
    if (tag_end == std::string_view::npos) break;
    if (xml[tag_end - 1] == '/') {
      out.push_back(xml.substr(at, tag_end + 1 - at));
      pos = tag_end + 1;
      continue;
    }
    // The nearest close tag ends the element, which suits names that do not nest in themselves.
    // Without a close tag the scan stops and keeps what it found before.
    const std::size_t end = xml.find(close, tag_end);
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(at, end + close.size() - at));
    pos = end + close.size();
  }
  return out;
}

// The text inside an element, unescaped ("" for an empty element).
std::string content_of(std::string_view element) {
  // The cut runs from the end of the opening tag to the last close tag, so inner markup would stay
  // in the text. "<a:t/>" has no close tag and gives "".
  const std::size_t open = element.find('>');
  const std::size_t close = element.rfind("</");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  return unescaped(element.substr(open + 1, close - open - 1));
}

// Takes the first element of that name at any depth, so callers must narrow `xml` first when a
// nested element could answer instead. Only the opening tag is searched for the attribute.
std::optional<std::string> value_of(std::string_view xml, std::string_view name) {
  auto found = elements_named(xml, name);
  if (found.empty()) return std::nullopt;
  auto value = pptx_gen::extract_attr(found.front().substr(0, found.front().find('>')), "val");
  return value ? std::optional<std::string>(unescaped(*value)) : std::nullopt;
}

// A text of a chart: its paragraphs' runs (a rich text), else its cached string.
std::string chart_string(std::string_view xml) {
  // Runs are joined with nothing between them, since one word may be split over several;
  // paragraphs are joined with a newline and blank ones dropped. The cached c:v strings are read
  // only when no paragraph has text.
  std::string out;
  for (std::string_view p : elements_named(xml, "a:p")) {
    std::string line;
    for (std::string_view t : elements_named(p, "a:t")) line += content_of(t);
    if (is_blank(line)) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  if (!out.empty()) return out;
  for (std::string_view v : elements_named(xml, "c:v")) out += content_of(v);
  return out;
}

// `xml` without the elements named `name`.
std::string without(std::string_view xml, std::string_view name) {
  std::string out;
  std::size_t from = 0;
  for (std::string_view e : elements_named(xml, name)) {
    // Each element is a view into `xml`, so the pointer difference is its offset there.
    const std::size_t at = static_cast<std::size_t>(e.data() - xml.data());
    out += xml.substr(from, at - from);
    from = at + e.size();
  }
  out += xml.substr(from);
  return out;
}

// Which values a dLbls element shows: its own show flag and number format, and those of single points.
struct LabelRule {
  bool shown = false;
  std::optional<std::string> format;  // none: the values' own format
  struct Point {
    uint64_t idx = 0;
    bool shown = false;  // a custom text shows no value
    std::optional<std::string> format;
  };
  std::vector<Point> points;
};

// An empty result means the values' own format applies, either because no format is given or
// because it is linked to the source.
std::optional<std::string> label_format(std::string_view xml) {
  auto found = elements_named(xml, "c:numFmt");
  if (found.empty()) return std::nullopt;
  const std::string_view tag = found.front();
  if (pptx_gen::extract_attr(tag, "sourceLinked").value_or("0") == "1") return std::nullopt;
  auto code = pptx_gen::extract_attr(tag, "formatCode");
  return code ? std::optional<std::string>(unescaped(*code)) : std::nullopt;
}

LabelRule label_rule(std::string_view labels) {
  LabelRule rule;
  for (std::string_view p : elements_named(labels, "c:dLbl")) {
    LabelRule::Point point;
    point.idx = std::strtoull(value_of(p, "c:idx").value_or("0").c_str(), nullptr, 10);
    point.shown = value_of(p, "c:delete").value_or("0") != "1" && value_of(p, "c:showVal").value_or("0") == "1" &&
                  p.find("<c:tx>") == std::string_view::npos;
    point.format = label_format(p);
    rule.points.push_back(std::move(point));
  }
  // Single-point labels carry the same flags, and value_of takes the first match at any depth.
  // Unless they are removed, a point's c:showVal could pass for the flag of the whole set.
  const std::string own = without(labels, "c:dLbl");
  rule.shown = value_of(own, "c:delete").value_or("0") != "1" && value_of(own, "c:showVal").value_or("0") == "1";
  rule.format = label_format(own);
  return rule;
}

// The value points of a cache: (idx, value).
std::vector<std::pair<uint64_t, std::string>> cached_points(std::string_view xml) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (std::string_view pt : elements_named(xml, "c:pt")) {
    auto idx = pptx_gen::extract_attr(pt.substr(0, pt.find('>')), "idx");
    auto v = elements_named(pt, "c:v");
    // The idx is kept beside the value because a cache may have gaps, so position in the list does
    // not identify a point. Points lacking an idx or a value are skipped.
    if (idx && !v.empty()) out.emplace_back(std::strtoull(idx->c_str(), nullptr, 10), content_of(v.front()));
  }
  return out;
}

bool is_general_format(std::string_view format) {
  const std::string f = oxv::text::ascii_lower(oxv::text::trim(format));
  return f.empty() || f == "general";
}

}  // namespace

ChartText read_chart_text(std::string_view xml) {
  ChartText out;
  const std::size_t plot_at = xml.find("<c:plotArea");
  // The chart's own title stands before the plot area; cutting there keeps axis titles from being
  // taken for it. Without a plot area, `head` is the whole text.
  const std::string_view head = xml.substr(0, plot_at);
  const auto plots = elements_named(xml, "c:plotArea");
  const std::string_view plot = plots.empty() ? std::string_view() : plots.front();
  // Every text the chart holds: its strings, cached values and number formats (their literal words).
  for (std::string_view t : elements_named(xml, "a:t")) out.known.push_back(content_of(t));
  for (std::string_view v : elements_named(xml, "c:v")) out.known.push_back(content_of(v));
  for (std::string_view f : elements_named(xml, "c:formatCode")) out.known.push_back(content_of(f));
  for (std::string_view f : elements_named(xml, "c:numFmt"))
    out.known.push_back(unescaped(pptx_gen::extract_attr(f, "formatCode").value_or("")));

  // The title: written, or made by the host (which may name a chart after its one series).
  if (auto titles = elements_named(head, "c:title"); !titles.empty()) {
    const std::string title = chart_string(titles.front());
    if (is_blank(title)) out.host_words = true;
    else out.titles.push_back(title);
  } else if (value_of(head, "c:autoTitleDeleted").value_or("0") != "1") {
    out.host_words = true;
  }
  // Axis titles are known words, not required ones (a vertical axis turns its title); an axis title
  // without text is one the host writes.
  for (std::string_view title : elements_named(plot, "c:title"))
    if (is_blank(chart_string(title))) out.host_words = true;
  // The host formats the labels of a date axis itself, so their words can't be read from the
  // cache.
  if (!elements_named(plot, "c:dateAx").empty()) out.host_words = true;

  const auto legends = elements_named(xml, "c:legend");
  const bool legend = !legends.empty();
  // Legend entries can hide single series, so once there are any, no series name is required.
  const bool legend_edited = legend && !elements_named(legends.front(), "c:legendEntry").empty();
  // One visible category axis is enough; a second, deleted one does not undo it.
  bool category_axis = false;
  for (std::string_view axis : elements_named(plot, "c:catAx"))
    category_axis = category_axis ||
                    (value_of(axis, "c:delete").value_or("0") != "1" && value_of(axis, "c:tickLblPos").value_or("nextTo") != "none");

  bool categories_read = false, categories_wanted = false;
  std::vector<std::string> categories;
  // The chart groups of the plot area: c:barChart, c:lineChart, c:pieChart, ...
  for (std::size_t pos = 0; pos < plot.size();) {
    const std::size_t at = plot.find("<c:", pos);
    if (at == std::string_view::npos) break;
    std::size_t name_end = at + 1;
    while (name_end < plot.size() && plot[name_end] != '>' && plot[name_end] != ' ' && plot[name_end] != '/') ++name_end;
    const std::string name(plot.substr(at + 1, name_end - at - 1));
    pos = at + 1;
    // "c:" and "Chart" make seven characters, so a longer name is needed. Other elements are
    // stepped into by one character, while a chart group is skipped whole once read.
    if (name.size() <= 7 || !name.ends_with("Chart")) continue;
    const auto found = elements_named(plot.substr(at), name);
    if (found.empty()) continue;
    const std::string_view group = found.front();
    pos = at + group.size();
    // Lower case lets one search match both "c:pieChart" and "c:ofPieChart".
    const std::string lower = oxv::text::ascii_lower(name);
    const bool pie = lower.find("pie") != std::string::npos || lower.find("doughnut") != std::string::npos;
    const bool scatter = lower.find("scatter") != std::string::npos || lower.find("bubble") != std::string::npos;
    const auto series = elements_named(group, "c:ser");
    std::optional<LabelRule> group_rule;
    {
      const std::string rest = without(group, "c:ser");
      if (auto labels = elements_named(rest, "c:dLbls"); !labels.empty()) group_rule = label_rule(labels.front());
    }
    for (std::string_view ser : series) {
      // The series' own name comes before its labels and data.
      const std::size_t own_end = std::min({ser.find("<c:dLbls"), ser.find("<c:cat"), ser.find("<c:val"), ser.find("<c:xVal")});
      const auto tx = elements_named(ser.substr(0, own_end), "c:tx");
      const std::string name_text = tx.empty() ? "" : chart_string(tx.front());
      // A pie's legend lists its categories rather than its series, so series names are not
      // expected there.
      if (legend && !pie && !legend_edited) {
        if (is_blank(name_text)) out.host_words = true;
        else out.series_names.push_back(name_text);
      }
      // Labels on the series replace the group's rule as a whole; the two are not merged.
      std::optional<LabelRule> rule = group_rule;
      if (auto labels = elements_named(ser, "c:dLbls"); !labels.empty()) rule = label_rule(labels.front());
      if (!scatter && !categories_read) {
        if (auto cat = elements_named(ser, "c:cat"); !cat.empty()) {
          // Categories come from the first series that has them, across all groups, as series on
          // one axis share them.
          categories_read = true;
          const auto codes = elements_named(cat.front(), "c:formatCode");
          const bool numbers = cat.front().find("<c:numCache") != std::string_view::npos || cat.front().find("<c:numLit") != std::string_view::npos;
          const bool multi_level = cat.front().find("<c:multiLvl") != std::string_view::npos;
          // Categories with a number format of their own are drawn in a form the cache does not
          // hold. Multi-level ones are left out of the required words.
          if (numbers && !(codes.empty() || is_general_format(content_of(codes.front())))) out.host_words = true;
          else if (!multi_level)
            for (auto& [idx, text] : cached_points(cat.front())) categories.push_back(text);
          categories_wanted = pie ? legend || (rule && value_of(without(ser, "c:dLbl"), "c:showCatName").value_or("0") == "1")
                                  : category_axis;
        }
      }
      const auto values = elements_named(ser, scatter ? "c:yVal" : "c:val");
      if (values.empty() || !rule) continue;
      const auto codes = elements_named(values.front(), "c:formatCode");
      const std::string own_format = codes.empty() ? "General" : content_of(codes.front());
      for (auto& [idx, value] : cached_points(values.front())) {
        bool shown = rule->shown;
        // The format is chosen in order: the point's, then the label set's, then the one in the
        // value cache. If two point rules share an idx, the later one wins.
        std::optional<std::string> format = rule->format;
        for (const auto& point : rule->points)
          if (point.idx == idx) {
            shown = point.shown;
            if (point.format) format = point.format;
          }
        if (shown) out.labels.push_back(ChartNumber{value, format.value_or(own_format)});
      }
    }
  }
  // A host leaves out category labels that crowd their axis: only a few are required.
  if (categories_wanted && categories.size() <= 12)
    for (auto& c : categories)
      if (!is_blank(c)) out.categories.push_back(std::move(c));
  return out;
}

namespace {

// Drops leading zeros so that both sides of the comparison have one form: "0.50" gives the digits
// "050" and then "50", while "000" and "" give "0".
std::string strip_zeros(std::string digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

}  // namespace

// For "0.256" with "0.0%", one decimal and the percent sign are found, the value becomes 25.6, and
// the result has digits "256", decimals 1 and text "25.6%". The digits carry no sign; only the
// text does.
std::optional<ShownNumber> shown_number(const std::string& cached, std::string_view format) {
  char* end = nullptr;
  double value = std::strtod(cached.c_str(), &end);
  // The whole string must be a finite number; "12 kg", "" and "inf" are turned away.
  if (end == cached.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  int decimals = 0;
  bool percent = false;
  if (is_general_format(format)) {
    // General format shows the value as cached, so "4.25" has two decimals. Exponents and longer
    // fractions are given up, as the host may round them to fit.
    if (cached.find_first_of("eE") != std::string::npos) return std::nullopt;
    const std::size_t dot = cached.find('.');
    decimals = dot == std::string::npos ? 0 : int(cached.size() - dot - 1);
    if (decimals > 6) return std::nullopt;
  } else {
    bool after_point = false, placeholder = false, scaled = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
      const char c = format[i];
      // Only the first section is read: "0.0;(0.0)" counts as "0.0".
      if (c == ';') break;
      if (c == '"') {
        const std::size_t close = format.find('"', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        // Quoted text is jumped over, or its letters would reach the refusal at the end of this
        // chain.
        i = close;
      } else if (c == '\\') {
        ++i;
      } else if (c == '[') {
        const std::size_t close = format.find(']', i);
        if (close == std::string_view::npos || i + 1 >= format.size() || format[i + 1] != '$') {
          // A colour is drawn, a condition chooses: only colours are followed.
          if (close == std::string_view::npos || format.substr(i + 1, 1).find_first_of("<>=") == 0) return std::nullopt;
        }
        // "[Red]" and a currency block opening with "[$" are passed over, while "[>=100]" has
        // already returned.
        i = close;
      } else if (c == '0' || c == '#') {
        placeholder = true;
        // A later placeholder shows that the comma before it was for grouping: "#,##0" ends with
        // `scaled` false. In "0," nothing follows, so the comma divides by a thousand and the
        // format is refused below.
        scaled = false;
        if (after_point) ++decimals;
      } else if (c == '.') {
        after_point = true;
      } else if (c == ',') {
        scaled = placeholder;
      } else if (c == '%') {
        percent = true;
      } else if (std::string_view(" -+()$").find(c) == std::string_view::npos && static_cast<unsigned char>(c) < 0x80) {
        // Letters of date formats, exponents and fractions end up here, since their output is not
        // a plain decimal number. Bytes above ASCII, such as those of a currency sign, are let
        // through.
        return std::nullopt;
      }
    }
    if (scaled || !placeholder) return std::nullopt;
  }
  if (percent) value *= 100;
  std::string text = fmt::format("{:.{}f}", std::abs(value), decimals);
  std::string digits;
  for (char c : text)
    if (c != '.') digits += c;
  return ShownNumber{strip_zeros(digits), decimals, (value < 0 ? "-" : "") + text + (percent ? "%" : "")};
}

// A word of digits and separators ("4,2", "1.200", "42%").
bool is_number_word(const std::u32string& folded) {
  // A sign or letter rules the word out, a percent sign may only come last, and separators alone
  // are not a number.
  bool digit = false;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const char32_t c = folded[i];
    if (word_compare::is_digit(c)) digit = true;
    else if (!(c == U'.' || c == U',' || (c == U'%' && i + 1 == folded.size()))) return false;
  }
  return digit;
}

bool number_shows(std::u32string word, const ShownNumber& n) {
  // The percent sign is dropped without a check, because n.digits was already multiplied by 100.
  if (!word.empty() && word.back() == U'%') word.pop_back();
  std::string digits;
  std::vector<std::size_t> groups;  // digits after each separator
  for (char32_t c : word) {
    if (word_compare::is_digit(c)) {
      digits += char(c);
      if (!groups.empty()) ++groups.back();
    } else {
      groups.push_back(0);
    }
  }
  if (strip_zeros(digits) != n.digits) return false;
  // Either '.' or ',' may be the decimal mark, so position decides: "1.200,50" has groups of 3 and
  // 2, and fits digits "120050" with two decimals.
  if (n.decimals > 0) return !groups.empty() && groups.back() == std::size_t(n.decimals);
  // With no decimals, each separator must be followed by three digits: "1.200" fits 1200, but
  // "1.2" does not fit 12. A word without separators passes.
  return std::all_of(groups.begin(), groups.end(), [](std::size_t g) { return g == 3; });
}

}  // namespace deck_render::chart_text
