/*
 * Judges the markup in a string value by wrapping it in a single root element and reading it with
 * the XML tokenizer. Start tags are checked for their name, their parent and their attributes, and
 * style and href values go on to their own helpers. The stack of open names carries the nesting
 * from one event to the next. Findings go to the context and reading continues, except after a
 * tokenizer failure or a broken limit, which end the run with one last finding.
 */
#include "pptd/validate/rich_text.h"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/url.h"
#include "common/xml.h"

namespace pptd::validate::text {

namespace {

// The wrapper element is counted too, as the first of them.
constexpr size_t kMaxRichTextElements = 100000;
// Compared before the new name is pushed and with the wrapper on the stack, so 64 nested elements
// inside the wrapper pass and a 65th level is refused.
constexpr size_t kMaxRichTextOpen = 64;

// pptd-root is listed because the wrapper goes through the same tag check as the elements inside
// it.
constexpr std::array<std::string_view, 13> kRichTextTags = {"p",  "span", "strong", "em", "u",  "s",        "sup",
                                                    "sub", "a",   "ul",     "ol", "li", "pptd-root"};

bool is_rich_text_tag(std::string_view name) {
  for (auto tag : kRichTextTags) {
    if (tag == name) return true;
  }
  return false;
}

// Names are compared exactly, so "Color" is refused for span. Tags other than these three have no
// permitted property.
bool rich_text_property_allowed(std::string_view tag, std::string_view property) {
  auto in = [&](std::initializer_list<std::string_view> list) {
    for (auto p : list) {
      if (p == property) return true;
    }
    return false;
  };
  if (tag == "span") return in({"color", "background-color", "font-size", "font-family"});
  if (tag == "p") return in({"text-align", "line-height", "margin-top", "margin-left", "margin-right"});
  if (tag == "li") {
    return in({"text-align", "line-height", "letter-spacing", "margin-top", "margin-left", "list-style",
               "list-style-type", "list-style-position", "list-style-image"});
  }
  return false;
}

// A bad declaration gets a finding and the walk goes on with the next one. font-family and the
// list-style properties need only be allowed for the tag and have a value.
void rich_text_check_declarations(const ValidationContext& cx, std::string_view tag, std::string_view style,
                        std::string_view path) {
  size_t start = 0;
  // start may equal the size, which yields one empty piece for an empty style or after a trailing
  // semicolon. After the last piece start is size + 1, and the loop ends.
  while (start <= style.size()) {
    size_t end = style.find(';', start);
    if (end == std::string_view::npos) end = style.size();
    const std::string_view piece = oxv::text::trim(style.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      cx.error("invalid_rich_text_style", path, "style 声明缺少冒号");
      continue;
    }
    const std::string_view property = oxv::text::trim(piece.substr(0, colon));
    const std::string_view value = oxv::text::trim(piece.substr(colon + 1));
    if (!rich_text_property_allowed(tag, property) || value.empty()) {
      cx.error("invalid_rich_text_style", path,
               std::string(tag) + " 的样式 " + std::string(property) + " 无效");
      continue;
    }
    if (property == "color" || property == "background-color") {
      // Wrapped as a string value so that inline colours obey the same rules as colours in YAML, $
      // theme tokens included.
      YamlValue colour;
      colour.kind = YamlValue::Kind::string;
      colour.text = std::string(value);
      check_color(cx, &colour, path);
    } else if (property == "text-align") {
      if (value != "left" && value != "center" && value != "right" && value != "justify" && value != "distributed") {
        cx.error("invalid_rich_text_style", path, "text-align 无效");
      }
    } else if (property == "font-size" || property == "line-height" || property == "letter-spacing" ||
               property == "margin-top" || property == "margin-left" || property == "margin-right") {
      std::string_view number = value;
      bool ok = true;
      // Lengths need the suffix: "12px" leaves "12", while a bare "12" is refused. line-height
      // alone may omit it, so "1.5" passes there as a multiple. In "12 px" the space stays in the
      // number and parse_decimal refuses it.
      if (number.ends_with("px")) {
        number.remove_suffix(2);
      } else if (property != "line-height") {
        ok = false;
      }
      std::optional<double> parsed = ok ? parse_decimal(number) : std::nullopt;
      // parse_decimal gives infinity for input such as "1e999", hence the test here. Margins and
      // letter-spacing may be zero or negative; font-size and line-height may not.
      ok = parsed && std::isfinite(*parsed);
      if (ok && (property == "font-size" || property == "line-height")) ok = *parsed > 0;
      if (!ok) {
        cx.error("invalid_rich_text_style", path,
                 std::string(property) + " 需要有限的 px 数值，line-height 也可为正倍数");
      }
    }
  }
}

// An href that does not parse gets the same finding as one with a scheme outside the three.
void rich_text_check_link(const ValidationContext& cx, std::string_view href, std::string_view path) {
  auto url = oxv::url::Url::parse(href);
  if (!url || (url->scheme() != "http" && url->scheme() != "https" && url->scheme() != "mailto")) {
    cx.error("invalid_rich_text_link", path, "超链接只支持 http、https、mailto");
  }
}

}  // namespace

// Examines the stretch from one less-than sign to the next. It counts as a tag if it contains a
// greater-than sign and starts with a slash or an ASCII letter, so "1 < 2 > 0" stays plain text
// because a space follows the sign.
bool has_markup(std::string_view text) {
  size_t at = text.find('<');
  while (at != std::string_view::npos) {
    const size_t next = text.find('<', at + 1);
    const std::string_view piece = text.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    const size_t close = piece.find('>');
    // close > 0 also guarantees that piece has a first character to read.
    if (close != std::string_view::npos && close > 0) {
      const char c = piece[0];
      if (c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    }
    at = next;
  }
  return false;
}

// Null, non-string and plain values end here at once, so callers can pass the result of get()
// untested and must report a wrong type themselves.
void validate_rich_text(const ValidationContext& cx, const YamlValue* value, std::string_view path) {
  if (value == nullptr || !value->is_string() || !has_markup(value->text)) return;
  std::string wrapped = "<pptd-root>";
  wrapped.reserve(value->text.size() + 32);
  const std::string& text = value->text;
  // XML predefines no nbsp entity, so it is replaced by the numeric reference to the same
  // character, U+00A0. Both spellings take six bytes, so the text keeps its length and the 32
  // spare bytes hold the 23 of the wrapper tags.
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 6, "&nbsp;") == 0) {
      wrapped += "&#160;";
      i += 6;
    } else {
      wrapped += text[i++];
    }
  }
  wrapped += "</pptd-root>";

  oxv::xml::Options options;
  options.raw_text = true;
  options.max_depth = kMaxRichTextOpen + 8;  // our own limit below speaks first
  oxv::xml::Tokenizer reader(wrapped, options);
  std::vector<std::string> open;
  size_t elements = 0;
  while (true) {
    auto next = reader.next();
    if (!next) {
      const auto* error = reader.error();
      using oxv::xml::ErrorKind;
      // A failure without details is treated as a syntax error.
      const ErrorKind kind = error ? error->kind : ErrorKind::syntax;
      if (kind == ErrorKind::attribute || kind == ErrorKind::duplicate_attribute) {
        cx.error("invalid_rich_text", path, "富文本属性无效");
      } else if (kind == ErrorKind::attribute_value) {
        cx.error("invalid_rich_text", path, "富文本属性转义无效");
      } else if (kind == ErrorKind::doctype) {
        cx.error("invalid_rich_text", path, "富文本不能包含 XML 声明、DTD 或处理指令");
      } else if (kind == ErrorKind::limit) {
        cx.error("rich_text_limit", path, "富文本超出节点或深度限制");
      } else {
        cx.error("invalid_rich_text", path, "富文本标签结构错误：" + next.error());
      }
      return;
    }
    const oxv::xml::Event& event = **next;
    using oxv::xml::EventKind;
    switch (event.kind) {
      // These arrive as events and do not stop the reading, unlike a DTD, which arrives as a
      // tokenizer error.
      case EventKind::declaration:
      case EventKind::processing_instruction:
        cx.error("invalid_rich_text", path, "富文本不能包含 XML 声明、DTD 或处理指令");
        break;
      case EventKind::end_element:
        if (!open.empty()) open.pop_back();
        break;
      case EventKind::end_of_input:
        if (!open.empty()) cx.error("invalid_rich_text", path, "富文本标签未闭合");
        return;
      case EventKind::start_element:
      case EventKind::empty_element: {
        const std::string name(event.name.qualified);
        if (++elements > kMaxRichTextElements || open.size() > kMaxRichTextOpen) {
          cx.error("rich_text_limit", path, "富文本超出节点或深度限制");
          return;
        }
        if (!is_rich_text_tag(name)) cx.error("unsupported_rich_text_tag", path, "不支持富文本标签 " + name);
        // The new element is not on the stack yet, so back() is its direct parent: an li in a p in
        // a ul is refused.
        if (name == "li" && (open.empty() || (open.back() != "ul" && open.back() != "ol"))) {
          cx.error("invalid_rich_text_list", path, "li 必须直接位于 ul 或 ol 内");
        }
        // Attributes of an unsupported tag are examined as well, so one element can give several
        // findings.
        for (const auto& attribute : event.attributes) {
          const std::string_view attr = attribute.name.qualified;
          if (attr == "style" && (name == "p" || name == "li" || name == "span")) {
            rich_text_check_declarations(cx, name, attribute.value, path);
          } else if (attr == "href" && name == "a") {
            rich_text_check_link(cx, attribute.value, path);
          } else {
            cx.error("unsupported_rich_text_attribute", path, name + " 不支持属性 " + std::string(attr));
          }
        }
        // An empty element cannot be a parent. Pushing it would make the next sibling look like
        // its child.
        if (event.kind == EventKind::start_element) open.push_back(name);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace pptd::validate::text
