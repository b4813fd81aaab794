#include "pptd/convert/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fs.h"
#include "pptd/convert/convert.h"

namespace pptd::convert {

oxv::Json TextBinding::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["page"] = page;
  out["source_part"] = source_part;
  out["shape_id"] = shape_id;
  out["element_id"] = element_id;
  out["source_text"] = source_text;
  return out;
}

oxv::Status check_interrupted(const ConversionContext& context) {
  if (context.cancelled && context.cancelled()) return oxv::fail(std::string(kConversionCancelled));
  if (context.deadline && std::chrono::steady_clock::now() >= *context.deadline) {
    return oxv::fail("PPTX import exceeded its time budget of " + std::to_string(context.budget_secs) + " seconds");
  }
  if (context.loss_report_bytes > kMaxGeneratedDocumentBytes) return oxv::fail(std::string(kGeneratedDocumentTooLarge));
  return {};
}

oxv::Result<std::shared_ptr<const XmlNode>> chart_part(ConversionContext& context, const std::string& name) {
  if (auto it = context.chart_parts.find(name); it != context.chart_parts.end()) return it->second;
  OXV_TRY(const std::string bytes, read_part(context.package, name, kMaxXmlPartBytes));
  OXV_TRY(XmlNode root, parse_xml_bytes(bytes, name));
  ++context.chart_parts_parsed;
  auto tree = std::make_shared<const XmlNode>(std::move(root));
  if (context.chart_part_bytes + bytes.size() > kMaxCachedChartBytes) {
    context.chart_parts.clear();
    context.chart_part_bytes = 0;
  }
  context.chart_parts.emplace(name, tree);
  context.chart_part_bytes += bytes.size();
  return tree;
}

oxv::Result<std::shared_ptr<const SharedSlidePart>> slide_part(ConversionContext& context,
                                                               const Relationships& relationships,
                                                               std::string_view type) {
  const Relationship* rel = relationship_by_type(relationships, type);
  if (rel == nullptr) return std::shared_ptr<const SharedSlidePart>();
  if (auto it = context.slide_parts.find(rel->target); it != context.slide_parts.end()) return it->second;
  OXV_TRY(auto loaded, load_related_part(context.package, relationships, type));
  ++context.slide_parts_parsed;
  // The lookups point into the tree, so they are taken once it sits where it stays.
  auto shared = std::make_shared<SharedSlidePart>();
  shared->part = std::move(*loaded);
  shared->shape_tree = shared->part.root.find("spTree");
  shared->text_styles = shared->part.root.find("txStyles");
  if (shared->shape_tree != nullptr) {
    for (const XmlNode& c : shared->shape_tree->children) {
      const auto key = placeholder_key(c);
      if (!key) continue;
      shared->placeholder_by_type.emplace(key->first, &c);
      shared->placeholder_by_index.emplace(key->second, &c);
    }
  }
  context.slide_part_roots[&shared->part.root] = shared.get();
  context.slide_parts.emplace(rel->target, shared);
  return std::shared_ptr<const SharedSlidePart>(std::move(shared));
}

const SharedSlidePart* shared_slide_part(const ConversionContext& context, const XmlNode* root) {
  if (root == nullptr) return nullptr;
  const auto it = context.slide_part_roots.find(root);
  return it == context.slide_part_roots.end() ? nullptr : it->second;
}

namespace {

// The bytes one loss entry takes in the import report apart from its five texts and its slide number:
// keys, punctuation, line breaks and the indentation of an entry two levels deep.
uint64_t loss_entry_overhead() {
  static const uint64_t overhead = [] {
    oxv::Json entry = oxv::Json::object();
    for (const char* key : {"code", "slide", "part", "element", "action", "detail"}) entry[key] = "";
    entry["slide"] = 0;
    const std::string text = generated_json_text(entry);
    const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    return text.size() - 1 + 4 * lines + 2;
  }();
  return overhead;
}

}  // namespace

void record_loss(ConversionContext& context, std::string_view code, std::string_view element,
                 std::string_view action, std::string_view detail) {
  context.loss_report_bytes += loss_entry_overhead() + code.size() + element.size() + action.size() +
                               detail.size() + context.current_part.size() +
                               std::to_string(context.current_slide).size();
  oxv::Json entry = oxv::Json::object();
  entry["code"] = std::string(code);
  entry["slide"] = context.current_slide;
  entry["part"] = context.current_part;
  entry["element"] = std::string(element);
  entry["action"] = std::string(action);
  entry["detail"] = std::string(detail);
  context.losses.push_back(std::move(entry));
}

std::string generated_json_text(const oxv::Json& value) {
  const std::string text = oxv::json::pretty(value);
  // DEL (one byte) and the C1 controls (C2 80 to C2 9F in UTF-8) occur only inside strings of the
  // written text; a YAML 1.1 reader refuses them raw, so they are written as escapes of the same value.
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      const auto code = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

oxv::Status write_json_new(const std::filesystem::path& path, const oxv::Json& value) {
  const std::string text = generated_json_text(value);
  if (text.size() > kMaxGeneratedDocumentBytes) return oxv::fail(std::string(kGeneratedDocumentTooLarge));
  return write_new_file(path, text);
}

oxv::Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return oxv::fail("Cannot create " + path.string() + ": " + std::strerror(errno));
  if (const int err = oxv::fs::write_all(fd, bytes); err != 0) {
    ::close(fd);
    return oxv::fail("Cannot write " + path.string() + ": " + std::strerror(err));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return oxv::fail("Cannot write " + path.string() + ": " + std::strerror(err));
  }
  ::close(fd);
  return {};
}

}  // namespace pptd::convert
