// Title, subtitle and body text of the named shapes the engine writes, by object id or by slide index.
#include <charconv>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/core.h"
#include "pptx_gen/edit/ops.h"
#include "pptx_gen/object_manifest/manifest.h"

namespace pptx_gen::edit {
namespace {

// Opens a paragraph and stops inside the run's text element, so escaped text and then kBulletTail
// must follow. The negative indent equals the left margin of 228600 EMU (a quarter inch), which
// hangs the bullet character at the edge while wrapped lines align with the text. Size 1800 is 18
// points.
constexpr std::string_view kBulletHead =
    R"(<a:p><a:pPr marL="228600" indent="-228600"><a:buFont typeface="Arial" panose="020B0604020202020204" pitchFamily="34" charset="0"/><a:buChar char="•"/></a:pPr><a:r><a:rPr lang="zh-CN" altLang="en-US" sz="1800" spc="0"><a:solidFill><a:srgbClr val="334155"/></a:solidFill><a:latin typeface="Arial"/><a:ea typeface="PingFang SC"/></a:rPr><a:t>)";
constexpr std::string_view kBulletTail = "</a:t></a:r></a:p>";

// Offsets into the whole slide XML, not into the shape, so callers can splice the slide text
// directly.
struct Slice {
  std::size_t begin = 0;
  std::size_t end = 0;  // the start of "</p:sp>"
};

// The first "<p:sp>" ... "</p:sp>" whose cNvPr names `name`.
std::optional<Slice> find_named_shape(std::string_view xml, std::string_view name) {
  // The closing bracket in "<p:sp>" matters: it keeps "<p:spPr>" and "<p:spTree>" from being taken
  // for shapes.
  for (std::size_t at = xml.find("<p:sp>"); at != std::string_view::npos;) {
    const std::size_t end = xml.find("</p:sp>", at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view shape = xml.substr(at, end - at);
    if (const std::size_t c = shape.find("<p:cNvPr"); c != std::string_view::npos) {
      const std::size_t close = shape.find("/>", c);
      const std::string_view tag = shape.substr(c, close == std::string_view::npos ? std::string_view::npos : close - c);
      if (const std::size_t n = tag.find("name=\""); n != std::string_view::npos) {
        // Adding 6 skips `name="`. The complete quoted value is compared, so a name that merely
        // starts with the wanted one doesn't match.
        const std::size_t q = tag.find('"', n + 6);
        if (q != std::string_view::npos && tag.substr(n + 6, q - n - 6) == name) return Slice{at, end};
      }
    }
    at = xml.find("<p:sp>", end);
  }
  return std::nullopt;
}

// "<a:t" also begins longer names such as "<a:tab" or "<a:tbl". The character four places on
// decides: a bracket or whitespace means a real run text element. "<a:t/>" is turned down here
// too, which suits the caller because it has no content to replace.
bool is_run_text_start(std::string_view xml, std::size_t at) {
  if (at + 4 >= xml.size()) return false;
  const char c = xml[at + 4];
  return c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The slide XML with the shape's first run text set to `text` and its later run texts emptied.
std::optional<std::string> replace_shape_text(std::string_view xml, std::string_view name, std::string_view text) {
  auto shape = find_named_shape(xml, name);
  if (!shape) return std::nullopt;
  // Cutting the view at the shape's end confines the search to this shape while the offsets stay
  // valid for the full slide. Without the cut, a shape lacking a text body would match the body of
  // a later one.
  const std::size_t body = xml.substr(0, shape->end).find("<p:txBody", shape->begin);
  if (body == std::string_view::npos) return std::nullopt;
  const std::size_t body_end = xml.substr(0, shape->end).find("</p:txBody>", body);
  if (body_end == std::string_view::npos) return std::nullopt;
  // Begin and end of each run's content, in document order and without overlap; the splice below
  // depends on that order.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t at = xml.find("<a:t", body); at != std::string_view::npos && at < body_end;
       at = xml.find("<a:t", at + 1)) {
    if (!is_run_text_start(xml, at)) continue;
    const std::size_t gt = xml.find('>', at);
    if (gt == std::string_view::npos || gt >= body_end) return std::nullopt;
    if (xml[gt - 1] == '/') continue;  // an empty run text has no content to replace
    const std::size_t close = xml.find("</a:t>", gt);
    if (close == std::string_view::npos || close > body_end) return std::nullopt;
    runs.emplace_back(gt + 1, close);
    at = close;
  }
  if (runs.empty()) return std::nullopt;
  // Only text content changes, so run and paragraph formatting survives. Runs "Old " and "title"
  // with the new text "New" become "New" and an empty run: the new text takes the look of the
  // first run. Escaping keeps characters such as "&" or "<" from breaking the XML.
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    out.append(xml.substr(copied, runs[i].first - copied));
    if (i == 0) out += oxv::xml::escape_markup(text);
    copied = runs[i].second;
  }
  out.append(xml.substr(copied));
  return out;
}

// Replaces the paragraphs of the body shape with one per bullet, keeping the text body's leading
// properties. Old paragraph and run formatting is not carried over; new paragraphs get the fixed
// look of kBulletHead. Returns nullopt when the shape or its text body can't be found.
std::optional<std::string> write_bullets(std::string_view xml, const std::vector<std::string>& bullets) {
  if (xml.find("name=\"OXVANTIS_BODY\"") == std::string_view::npos) return std::nullopt;
  auto shape = find_named_shape(xml, "OXVANTIS_BODY");
  if (!shape) return std::nullopt;
  const std::string_view inside = xml.substr(0, shape->end);
  const std::size_t open = inside.find("<p:txBody>", shape->begin);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t content = open + std::string_view("<p:txBody>").size();
  const std::size_t close = inside.find("</p:txBody>", content);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view body = xml.substr(content, close - content);
  // Count of leading characters of the body to keep. For `<a:bodyPr/><a:lstStyle/><a:p>` the
  // self-closed properties end at 11 and the list style adds 13, so 24 characters stay and
  // everything from `<a:p>` on is replaced.
  std::size_t keep = 0;
  const std::size_t props = body.find("<a:bodyPr");
  const std::size_t props_gt = props == std::string_view::npos ? props : body.find('>', props);
  if (props_gt != std::string_view::npos && body[props_gt - 1] != '/' &&
      body.find("</a:bodyPr>", props_gt) != std::string_view::npos) {
    // Body properties with children (an autofit setting, as office suites write them) are kept whole:
    // cutting at their first "/>" would leave the element unclosed.
    keep = body.find("</a:bodyPr>", props_gt) + std::string_view("</a:bodyPr>").size();
  } else if (const std::size_t end = body.find("/>"); end != std::string_view::npos) {
    keep = end + 2;
  }
  // The list style is kept only in its empty form and directly behind the properties.
  if (keep != 0 && body.substr(keep).starts_with("<a:lstStyle/>")) keep += std::string_view("<a:lstStyle/>").size();
  std::string out(xml.substr(0, content));
  out.append(body.substr(0, keep));
  for (const auto& bullet : bullets) {
    out += kBulletHead;
    out += oxv::xml::escape_markup(bullet);
    out += kBulletTail;
  }
  // A text body needs at least one paragraph.
  if (bullets.empty()) out += "<a:p/>";
  out.append(xml.substr(close));
  return out;
}

// Accepts a value only if the digits fill the whole text: "12" gives 12 and "007" gives 7, while
// "12a", "+5", an empty text and a number beyond 64 bits give nullopt.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Any role other than title and subtitle maps to the body shape, so the role has to be checked
// before the call, as set_object_text does.
std::string_view shape_for_role(std::string_view role) {
  if (role == "title") return "OXVANTIS_TITLE";
  if (role == "subtitle") return "OXVANTIS_SUBTITLE";
  return "OXVANTIS_BODY";
}

}  // namespace

oxv::Status set_title_like(PptxDocument& doc, const oxv::Json& op, bool subtitle) {
  auto index = op_index(op);
  if (!index) return oxv::fail(std::string(kIndexMessage));
  const char* alternative = subtitle ? "subtitle" : "title";
  std::optional<std::string> text;
  // "text" wins over the key named after the target. A key whose value isn't a string is passed
  // over, so a valid "title" is still used next to a numeric "text". An empty string counts as
  // text and clears the shape.
  for (const char* key : {"text", alternative})
    if (op.contains(key) && op[key].is_string()) {
      text = op[key].get<std::string>();
      break;
    }
  if (!text) return oxv::fail("op requires string `text`");
  auto xml = doc.slide_xml(*index);
  if (!xml) return oxv::fail(fmt::format("slide {} not found", *index));
  const std::string_view shape = subtitle ? "OXVANTIS_SUBTITLE" : "OXVANTIS_TITLE";
  auto replaced = replace_shape_text(*xml, shape, *text);
  if (!replaced) return oxv::fail(fmt::format("shape `{}` not found on slide {}", shape, *index));
  return doc.replace_slide_xml(*index, std::move(*replaced));
}

oxv::Status set_bullets(PptxDocument& doc, const oxv::Json& op) {
  auto index = op_index(op);
  if (!index) return oxv::fail(std::string(kIndexMessage));
  if (!op.contains("bullets") || !op["bullets"].is_array()) return oxv::fail("set_bullets requires `bullets` array");
  // Items that aren't strings are dropped silently here, whereas set_object_text rejects them. An
  // empty array is valid and leaves the body with a single empty paragraph.
  std::vector<std::string> bullets;
  for (const auto& item : op["bullets"])
    if (item.is_string()) bullets.push_back(item.get<std::string>());
  auto xml = doc.slide_xml(*index);
  if (!xml) return oxv::fail(fmt::format("slide {} not found", *index));
  auto written = write_bullets(*xml, bullets);
  if (!written) return oxv::fail(fmt::format("OXVANTIS_BODY not found on slide {}", *index));
  return doc.replace_slide_xml(*index, std::move(*written));
}

// Works in the order identity, role, page binding, new content, then the slide itself. The only
// write is the last step, so each earlier failure leaves the document as it was. Errors carry a
// code, and many also carry JSON details that name the object.
EditResult set_object_text(PptxDocument& doc, const oxv::Json& op, bool object_binding) {
  auto fail = [](std::string code, std::string message, std::optional<oxv::Json> details = std::nullopt) {
    return std::unexpected(edit_error(std::move(code), std::move(message), std::move(details)));
  };
  auto index = op_index(op);
  if (!index) return fail("invalid_slide_index", std::string(kIndexMessage));
  if (!op.contains("object_id") || !op["object_id"].is_string())
    return fail("invalid_object_id", "set_object_text requires string `object_id`");
  const std::string object_id = op["object_id"].get<std::string>();
  const oxv::Json id_details{{"object_id", object_id}};
  // "slide-3:title" splits at offset 7 into the identity "slide-3" and the role "title". The
  // identity is checked before the code further down cuts a fixed-length prefix off it.
  const std::size_t colon = object_id.find(':');
  if (colon == std::string::npos)
    return fail("invalid_object_id", "object_id must use `{stable-slide-id}:title|subtitle|body`", id_details);
  const std::string slide_id = object_id.substr(0, colon);
  const std::string role = object_id.substr(colon + 1);
  if (role.find(':') != std::string::npos)
    return fail("invalid_object_id", "object_id must contain exactly one role separator", id_details);
  if (!is_stable_slide_id(slide_id)) return fail("invalid_object_id", "object_id slide identity is invalid", id_details);
  const oxv::Json role_details{{"object_id", object_id}, {"role", role}};
  // These roles get their own error code, so a caller can tell an object that exists but holds no
  // editable text from a mistyped role.
  if (role == "chart" || role == "visual" || role == "table")
    return fail("object_role_not_text", fmt::format("object role `{}` cannot be edited as text", role), role_details);
  if (role != "title" && role != "subtitle" && role != "body")
    return fail("unknown_object_role", fmt::format("object role `{}` is not supported by set_object_text", role),
                role_details);
  // Adding 1 to the largest 64-bit value would wrap to page 0.
  if (*index == UINT64_MAX)
    return fail("invalid_slide_index", "slide index cannot be represented as a 1-based page number",
                oxv::Json{{"index", *index}});
  const uint64_t page = *index + 1;
  // Without object binding the number in the id must itself name the page: index 2 is page 3 and
  // needs "slide-3". The 6 skipped characters are "slide-". A suffix that isn't a plain decimal
  // gives nullopt, which never equals the page, so it is refused as well and reported as null in
  // the details. With object binding the number isn't compared.
  if (!object_binding) {
    auto number = decimal(std::string_view(slide_id).substr(6));
    if (number != std::optional<uint64_t>(page)) {
      oxv::Json details{{"index", *index},
                        {"expected_object_id_prefix", fmt::format("slide-{}:", page)},
                        {"object_id", object_id}};
      details["object_slide"] = number ? oxv::Json(*number) : oxv::Json(nullptr);
      return fail("object_slide_mismatch",
                  fmt::format("object `{}` is not bound to index {} (legacy expected slide {})", object_id, *index, page),
                  details);
    }
  }

  std::string text;
  std::vector<std::string> bullets;
  if (role != "body") {
    // Refused even when `text` is present too, so that bullets sent to a title or subtitle aren't
    // lost without notice.
    if (op.contains("bullets"))
      return fail("invalid_object_text", fmt::format("object `{}` accepts `text`, not `bullets`", object_id), role_details);
    if (!op.contains("text") || !op["text"].is_string())
      return fail("invalid_object_text", fmt::format("object `{}` requires string `text`", object_id), role_details);
    text = op["text"].get<std::string>();
  } else {
    if (op.contains("text")) {
      if (!op["text"].is_string()) return fail("invalid_object_text", "body `text` must be a string", id_details);
      const std::string whole = op["text"].get<std::string>();
      // Each non-blank line becomes a bullet, trimmed: "A\n\n  B " gives "A" and "B". The
      // condition allows `start` to equal the size, which happens after a trailing newline; the
      // rest is then empty, adds nothing and ends the loop.
      std::size_t start = 0;
      while (start <= whole.size()) {
        const std::size_t nl = whole.find('\n', start);
        const std::string_view line = oxv::text::trim(
            std::string_view(whole).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (!line.empty()) bullets.emplace_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    // Reached when `text` is absent or holds nothing but blank lines, so lines from `text` take
    // precedence over the array. Blank text alone is an error, but an empty `bullets` array is
    // accepted and clears the body.
    if (bullets.empty()) {
      if (!op.contains("bullets"))
        return fail("invalid_object_text", "body requires non-empty string `text` or a `bullets` array", id_details);
      if (!op["bullets"].is_array())
        return fail("invalid_object_text", "body `bullets` must be an array of strings", id_details);
      // Zero-based place in the array, reported so the caller can find the offending item.
      std::size_t position = 0;
      for (const auto& item : op["bullets"]) {
        if (!item.is_string())
          return fail("invalid_object_text", "body `bullets` must contain only strings",
                      oxv::Json{{"object_id", object_id}, {"bullet_index", position}});
        bullets.push_back(item.get<std::string>());
        ++position;
      }
    }
  }

  auto xml = doc.slide_xml(*index);
  if (!xml) return fail("slide_not_found", fmt::format("slide {} not found", *index));
  const std::string_view shape_name = shape_for_role(role);
  auto binding = object_manifest::named_shape_binding(*xml, shape_name);
  if (!binding) return fail("object_binding_invalid", binding.error());
  // The writers below change only the first shape with the name. With two or more there is no
  // telling which one the id means, so the edit is refused and the shape ids are returned instead.
  if (binding->shape_count >= 2)
    return fail("object_ambiguous", fmt::format("object `{}` matches multiple shapes on slide {}", object_id, page),
                oxv::Json{{"index", *index},
                          {"object_id", object_id},
                          {"shape_name", shape_name},
                          {"shape_count", binding->shape_count},
                          {"shape_ids", binding->shape_ids}});
  auto written = role == "body" ? write_bullets(*xml, bullets) : replace_shape_text(*xml, shape_name, text);
  if (!written)
    return fail("object_not_found", fmt::format("object `{}` was not found on slide {}", object_id, page),
                oxv::Json{{"index", *index}, {"object_id", object_id}});
  if (auto status = doc.replace_slide_xml(*index, std::move(*written)); !status) return fail("edit_failed", status.error());
  // The effect tells the caller which role was written; body is what remains, since the other
  // roles were turned away above.
  if (role == "title") return EditEffect::TitleSet;
  if (role == "subtitle") return EditEffect::SubtitleSet;
  return EditEffect::BodySet;
}

}  // namespace pptx_gen::edit
