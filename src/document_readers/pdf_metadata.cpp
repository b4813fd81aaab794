#include "document_readers/pdf_metadata.h"

#include "common/text.h"
#include "document_readers/pdf_objects.h"

namespace document_readers {
namespace {

std::string pdf_unescape_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find(from, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace

std::optional<uint32_t> pdf_page_count(std::string_view file) {
  const std::string text = oxv::text::to_valid_utf8(file);
  const std::string_view view(text);
  std::optional<uint32_t> largest;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = view.find("/Count", pos);
    if (at == std::string_view::npos) break;
    std::string_view rest = oxv::text::trim_start(view.substr(at + 6));
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    pos = static_cast<std::size_t>(rest.data() - view.data()) + digits;
    if (digits == 0) continue;
    // A sign is not a digit, so "+" never reaches the parser here.
    if (auto n = parse_pdf_u32(rest.substr(0, digits)); n && (!largest || *n > *largest)) largest = n;
  }
  return largest;
}

std::optional<std::string> pdf_info_string(std::string_view file, std::string_view key) {
  const std::string text = oxv::text::to_valid_utf8(file);
  const std::string_view view(text);
  const std::string needle = "/" + std::string(key);
  // Whether any ")" lies after a given "(" is known from the last one in the file, so an entry without a
  // closing parenthesis costs no search of the rest of the file.
  const std::size_t last_close = view.rfind(')');
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = view.find(needle, pos);
    if (at == std::string_view::npos) return std::nullopt;
    pos = at + needle.size();
    const std::string_view rest = oxv::text::trim_start(view.substr(pos));
    const std::size_t open = static_cast<std::size_t>(rest.data() - view.data());
    if (rest.starts_with('(') && last_close != std::string_view::npos && last_close > open) {
      const std::size_t close = view.find(')', open + 1);
      std::string value(view.substr(open + 1, close - open - 1));
      value = pdf_unescape_all(std::move(value), "\\(", "(");
      value = pdf_unescape_all(std::move(value), "\\)", ")");
      return pdf_unescape_all(std::move(value), "\\\\", "\\");
    }
  }
}

}  // namespace document_readers
