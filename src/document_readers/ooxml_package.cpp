#include "document_readers/ooxml_package.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <set>
#include <span>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "common/xml_encoding.h"
#include "common/zip.h"
#include "document_readers/document_input.h"
#include "document_readers/xml_text.h"

namespace document_readers {

namespace {

constexpr std::string_view kOoxmlOleSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};
constexpr std::size_t kOoxmlMessageNameChars = 512;
constexpr std::size_t kOoxmlMaxNameBytes = 4096;
// The least room a read of a part's inflated bytes is given.
constexpr std::size_t kOoxmlReadBlockBytes = 64 * 1024;
// Parts from this size are inflated into memory asked for in huge pages.
constexpr uint64_t kOoxmlHugePagePartBytes = uint64_t{4} << 20;

// A large part's memory is written once, front to back, by the inflater: in huge pages, where the system
// gives them on request, that is one page fault per 2 MiB rather than one per 4 KiB. Only the whole
// pages inside the room are advised.
void ooxml_advise_huge_pages(char* room, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(room) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(room) + bytes) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)room;
  (void)bytes;
#endif
}

bool ooxml_ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && oxv::text::equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// Plain "/"-separated name components only: no leading "/", no "..", no "." first, no "\" or NUL.
bool ooxml_safe_part_name(std::string_view name) {
  if (name.empty() || name.size() > kOoxmlMaxNameBytes) return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") return false;
    if (component == "." && first) return false;
    if (!component.empty()) first = false;
    start = end + 1;
  }
  return true;
}

// Reads one part through an archive already open over the package bytes.
agent_records::tool::ToolResult<std::string> ooxml_read_with(const oxv::zip::Reader& reader, std::string_view part, uint64_t declared) {
  const auto index = reader.find(part);
  if (!index) return agent_records::tool::tool_error(fmt::format("ooxml_part_unreadable: 无法读取 {} (no such zip entry)", part));
  // One byte past the limit is allowed through, so a part that inflates beyond it is seen as too large.
  auto stream = reader.open_entry(*index);
  if (!stream) return agent_records::tool::tool_error(fmt::format("ooxml_part_unreadable: 无法读取 {} ({})", part, stream.error()));
  // The part is inflated straight into its string, reserved once at its declared size (already held to
  // 64 MiB and 100:1): reserving touches no memory, while growing by copies and reading through a
  // second buffer cost more than the inflating itself.
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(declared, kPartMaxBytes)) + 1);
  if (declared >= kOoxmlHugePagePartBytes) ooxml_advise_huge_pages(out.data(), out.capacity());
  while (true) {
    // The stream gives no more than the declared size, so this grows nothing unless the reservation failed
    // to cover it; the last read, which only finds the end, needs no room.
    if (out.size() == out.capacity()) out.reserve(out.size() + std::max(out.size(), kOoxmlReadBlockBytes));
    const std::size_t old_size = out.size();
    oxv::Result<std::size_t> got = 0;
    out.resize_and_overwrite(out.capacity(), [&](char* data, std::size_t room) {
      got = stream->read(std::span<char>(data + old_size, room - old_size));
      return old_size + (got ? *got : 0);
    });
    if (!got) {
      if (stream->fault() == oxv::zip::StreamFault::shorter_than_declared)
        return agent_records::tool::tool_error(fmt::format("ooxml_part_size_mismatch: {} 声明 {} bytes，实际 {} bytes", part, declared,
                                            stream->bytes_read()));
      return agent_records::tool::tool_error(fmt::format("ooxml_part_unreadable: 解压 {} 失败 ({})", part, got.error()));
    }
    if (*got == 0) break;
    if (out.size() > kPartMaxBytes) return agent_records::tool::tool_error(fmt::format("ooxml_part_too_large: {} 实际解压超过 64 MiB", part));
  }
  if (out.size() != declared)
    return agent_records::tool::tool_error(fmt::format("ooxml_part_size_mismatch: {} 声明 {} bytes，实际 {} bytes", part, declared, out.size()));
  return out;
}

agent_records::tool::ToolResult<std::string> ooxml_read_checked(const OoxmlPackage& package, const oxv::zip::Reader* open,
                                                 std::string_view part) {
  const auto found = package.parts.find(part);
  if (found == package.parts.end()) return agent_records::tool::tool_error(fmt::format("ooxml_part_missing: 缺少必需 part {}", part));
  const PartEntry& entry = found->second;
  if (entry.encrypted) return agent_records::tool::tool_error(fmt::format("ooxml_encrypted_part: {} 已加密，工具不会尝试解密", part));
  if (auto sized = check_part_size(part, entry.uncompressed_size, entry.compressed_size); !sized)
    return std::unexpected(std::move(sized).error());
  if (open) return ooxml_read_with(*open, part, entry.uncompressed_size);
  auto reader = package.archive.over(package.bytes);
  if (!reader) return agent_records::tool::tool_error(fmt::format("ooxml_zip_invalid: 重新打开 ZIP 失败 ({})", reader.error()));
  return ooxml_read_with(**reader, part, entry.uncompressed_size);
}

// The parts every scan checks as XML: everything named .xml or .rels that is not encrypted.
bool ooxml_is_xml_part(std::string_view name, const PartEntry& entry) {
  return !entry.encrypted && (ooxml_ends_with_ascii_ci(name, ".xml") || ooxml_ends_with_ascii_ci(name, ".rels"));
}

// The workbook parts that hold the cells, as spreadsheet applications name them: the worksheets
// ("xl/worksheets/<name>.xml") and the shared strings.
bool ooxml_is_cell_part(std::string_view name) {
  constexpr std::string_view kFolder = "xl/worksheets/";
  if (name == "xl/sharedStrings.xml") return true;
  return name.starts_with(kFolder) && name.ends_with(".xml") && name.find('/', kFolder.size()) == std::string_view::npos;
}

// Reads and checks the parts left to the reader, in name order, up to (not including) `before` when
// given and skipping those in `checked`, through `open` when the archive is already open.
agent_records::tool::ToolResult<void> ooxml_check_left(const OoxmlPackage& package, const oxv::zip::Reader* open,
                                        const std::set<std::string, std::less<>>* checked,
                                        std::optional<std::string_view> before) {
  std::shared_ptr<const oxv::zip::Reader> reopened;
  for (const auto& [name, entry] : package.parts) {
    if (before && name >= *before) break;
    if (!entry.left_to_reader || (checked && checked->contains(name))) continue;
    if (!open) {
      auto reader = package.archive.over(package.bytes);
      if (!reader) return agent_records::tool::tool_error(fmt::format("ooxml_zip_invalid: 重新打开 ZIP 失败 ({})", reader.error()));
      reopened = std::move(*reader);
      open = reopened.get();
    }
    OXV_TRY(const std::string xml, ooxml_read_checked(package, open, name));
    OXV_TRY_VOID(validate_xml_part(name, xml));
  }
  return {};
}

}  // namespace

OpenArchive& OpenArchive::operator=(const OpenArchive& other) {
  if (this != &other) {
    std::lock_guard lock(mutex_);
    reader_.reset();
    opened_over_ = {};
  }
  return *this;
}

oxv::Result<std::shared_ptr<const oxv::zip::Reader>> OpenArchive::over(std::string_view bytes) const {
  std::lock_guard lock(mutex_);
  if (reader_ && opened_over_.data() == bytes.data() && opened_over_.size() == bytes.size()) return reader_;
  auto reader = oxv::zip::Reader::from_view(bytes);
  if (!reader) return std::unexpected(std::move(reader).error());
  reader_ = std::make_shared<const oxv::zip::Reader>(std::move(*reader));
  opened_over_ = bytes;
  return reader_;
}

std::string_view ooxml_kind_name(OoxmlKind kind) { return kind == OoxmlKind::docx ? "docx" : "xlsx"; }

agent_records::tool::ToolResult<void> check_part_size(std::string_view part, uint64_t uncompressed, uint64_t compressed) {
  if (uncompressed > kPartMaxBytes)
    return agent_records::tool::tool_error(fmt::format("ooxml_part_too_large: {} 解压后超过 64 MiB ({} bytes)", part, uncompressed));
  if (uncompressed == 0) return {};
  const bool product_fits = compressed <= std::numeric_limits<uint64_t>::max() / kMaxCompressionRatio;
  if (compressed == 0 || (product_fits && compressed * kMaxCompressionRatio < uncompressed))
    return agent_records::tool::tool_error(
        fmt::format("ooxml_compression_ratio_exceeded: {} 超过 100:1 ({}:{})", part, uncompressed, compressed));
  return {};
}

std::string relationships_source_part(std::string_view rels_part) {
  const auto slash = rels_part.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : rels_part.substr(0, slash);
  std::string_view file = slash == std::string_view::npos ? rels_part : rels_part.substr(slash + 1);
  if (file.ends_with(".rels")) file.remove_suffix(5);
  if (!dir.ends_with("_rels")) return {};
  std::string_view base = dir.substr(0, dir.size() - 5);
  while (base.ends_with('/')) base.remove_suffix(1);
  return base.empty() ? std::string(file) : fmt::format("{}/{}", base, file);
}

std::optional<std::string> resolve_relationship_target(std::string_view source_part, std::string_view target) {
  if (target.empty() || target.find('\\') != std::string_view::npos || target.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string_view> stack;
  auto push_segments = [&](std::string_view path) -> bool {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view segment = path.substr(start, end - start);
      start = end + 1;
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        if (stack.empty()) return false;
        stack.pop_back();
        continue;
      }
      stack.push_back(segment);
    }
    return true;
  };
  if (target.front() == '/') {
    target.remove_prefix(1);
  } else if (const auto slash = source_part.rfind('/'); slash != std::string_view::npos) {
    // The source part's directory, taken segment by segment as written.
    std::string_view dir = source_part.substr(0, slash);
    std::size_t start = 0;
    while (start <= dir.size()) {
      std::size_t end = dir.find('/', start);
      if (end == std::string_view::npos) end = dir.size();
      stack.push_back(dir.substr(start, end - start));
      start = end + 1;
    }
  }
  if (!push_segments(target) || stack.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out.push_back('/');
    out.append(stack[i]);
  }
  return out;
}

namespace {

// Whether "<!doctype" or "<!entity" appears anywhere in `xml`, ignoring ASCII case (comments and text
// included). One pass that stops only at "!", which markup seldom holds, rather than at every "<".
bool utf8_declares_dtd(std::string_view xml) {
  std::size_t at = 1;
  while (at < xml.size()) {
    const void* bang = std::memchr(xml.data() + at, '!', xml.size() - at);
    if (!bang) return false;
    at = static_cast<std::size_t>(static_cast<const char*>(bang) - xml.data());
    if (xml[at - 1] == '<') {
      const std::string_view rest = xml.substr(at + 1);
      if ((rest.size() >= 7 && oxv::text::equal_ignoring_ascii_case(rest.substr(0, 7), "doctype")) ||
          (rest.size() >= 6 && oxv::text::equal_ignoring_ascii_case(rest.substr(0, 6), "entity")))
        return true;
    }
    ++at;
  }
  return false;
}

}  // namespace

// A part in UTF-16 or UTF-32 is searched in its characters: the reader refuses such a part anyway, but a
// declaration in it is named for what it is.
bool xml_declares_dtd(std::string_view xml) {
  const oxv::xml::EncodedText text = oxv::xml::detect_text_encoding(xml);
  if (text.encoding != oxv::xml::TextEncoding::utf8) return utf8_declares_dtd(oxv::xml::text_as_utf8(text));
  return utf8_declares_dtd(xml);
}

agent_records::tool::ToolResult<void> check_xml_event(std::string_view part, std::string_view xml, const oxv::xml::Event& e) {
  switch (e.kind) {
    case oxv::xml::EventKind::start_element:
    case oxv::xml::EventKind::empty_element:
      for (const auto& attribute : e.attributes) {
        const std::string_view raw = attribute.raw_value.of(xml);
        // The reader hands out a value as written only when it holds no reference.
        if (attribute.value.data() == raw.data() || raw.find('&') == std::string_view::npos) continue;
        if (auto decoded = decode_xml_text(raw); !decoded)
          return agent_records::tool::tool_error(fmt::format("ooxml_entity_rejected: {} 包含未允许的实体引用 ({})", part,
                                              decoded.error().message));
      }
      return {};
    case oxv::xml::EventKind::text: {
      const std::string_view raw = e.content.of(xml);
      if (e.text.data() == raw.data() || raw.find('&') == std::string_view::npos) return {};
      if (auto decoded = decode_xml_text(raw); !decoded) return std::unexpected(std::move(decoded).error());
      return {};
    }
    default: return {};
  }
}

agent_records::tool::ToolResult<void> validate_xml_part(std::string_view part, std::string_view xml) {
  if (xml_declares_dtd(xml))
    return agent_records::tool::tool_error(fmt::format("ooxml_dtd_rejected: {} 包含 DTD/entity 声明", part));
  oxv::xml::Tokenizer reader(xml, document_xml_options());
  while (true) {
    auto event = reader.next();
    if (!event) {
      const oxv::xml::Error& error = *reader.error();
      switch (classify_xml_failure(error)) {
        case XmlFailureClass::doctype: return agent_records::tool::tool_error(fmt::format("ooxml_dtd_rejected: {} 包含 DTD", part));
        case XmlFailureClass::attribute:
          return agent_records::tool::tool_error(fmt::format("ooxml_xml_invalid: {} 属性无效 ({})", part, error.message));
        case XmlFailureClass::reference:
          if (error.kind == oxv::xml::ErrorKind::attribute_value)
            return agent_records::tool::tool_error(fmt::format("ooxml_entity_rejected: {} 包含未允许的实体引用 ({})", part, error.message));
          return agent_records::tool::tool_error(xml_text_failure_message(error));
        case XmlFailureClass::encoding: return agent_records::tool::tool_error(xml_text_failure_message(error));
        case XmlFailureClass::structure:
          return agent_records::tool::tool_error(
              fmt::format("ooxml_xml_invalid: {} 在字节 {} 附近无效 ({})", part, error.offset, error.message));
      }
    }
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) return {};
    OXV_TRY_VOID(check_xml_event(part, xml, e));
  }
}

agent_records::tool::ToolResult<std::vector<PackageRelationship>> parse_relationships(std::string_view rels_part, std::string_view xml) {
  std::vector<PackageRelationship> out;
  oxv::xml::Tokenizer reader(xml, document_xml_options());
  while (true) {
    auto event = reader.next();
    if (!event) {
      const oxv::xml::Error& error = *reader.error();
      if (error.kind == oxv::xml::ErrorKind::doctype)
        return agent_records::tool::tool_error(fmt::format("ooxml_dtd_rejected: {} 包含 DTD", rels_part));
      return agent_records::tool::tool_error(fmt::format("ooxml_xml_invalid: {} relationships 无效 ({})", rels_part, error.message));
    }
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) return out;
    if (e.kind != oxv::xml::EventKind::start_element && e.kind != oxv::xml::EventKind::empty_element) continue;
    if (xml_local_name(e.name.qualified) != "Relationship") continue;
    auto id = xml_attribute(xml, e, "Id");
    if (!id) return std::unexpected(std::move(id).error());
    auto type = xml_attribute(xml, e, "Type");
    if (!type) return std::unexpected(std::move(type).error());
    auto target = xml_attribute(xml, e, "Target");
    if (!target) return std::unexpected(std::move(target).error());
    auto mode = xml_attribute(xml, e, "TargetMode");
    if (!mode) return std::unexpected(std::move(mode).error());
    if (!*id || id->value().empty() || !*target || target->value().empty()) continue;
    out.push_back(PackageRelationship{std::move(**id), type->value_or(std::string()), std::move(**target),
                                      *mode && oxv::text::equal_ignoring_ascii_case(**mode, "External")});
  }
}

agent_records::tool::ToolResult<std::string> read_package_part(const OoxmlPackage& package, std::string_view part) {
  return ooxml_read_checked(package, nullptr, part);
}

bool left_unchecked(const OoxmlPackage& package, std::string_view part, const std::set<std::string, std::less<>>& checked) {
  const auto found = package.parts.find(part);
  return found != package.parts.end() && found->second.left_to_reader && !checked.contains(part);
}

agent_records::tool::ToolResult<std::string> read_xml_part(const OoxmlPackage& package, std::string_view part) {
  auto bytes = read_package_part(package, part);
  if (!bytes) return bytes;
  const auto found = package.parts.find(part);
  if (found != package.parts.end() && found->second.xml_checked) return bytes;
  if (auto valid = validate_xml_part(part, *bytes); !valid) return std::unexpected(std::move(valid).error());
  return bytes;
}

agent_records::tool::ToolResult<std::optional<std::string>> read_optional_xml_part(const OoxmlPackage& package, std::string_view part) {
  if (!package.parts.contains(part)) return std::optional<std::string>();
  auto bytes = read_xml_part(package, part);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return std::optional<std::string>(std::move(*bytes));
}

agent_records::tool::ToolResult<std::vector<PackageRelationship>> read_part_relationships(const OoxmlPackage& package,
                                                                           std::string_view part) {
  const auto slash = part.rfind('/');
  const std::string rels = slash == std::string_view::npos
                               ? fmt::format("_rels/{}.rels", part)
                               : fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
  auto xml = read_optional_xml_part(package, rels);
  if (!xml) return std::unexpected(std::move(xml).error());
  if (!*xml) return std::vector<PackageRelationship>();
  return parse_relationships(rels, **xml);
}

agent_records::tool::ToolResult<void> check_parts_left_to_reader(const OoxmlPackage& package,
                                                  const std::set<std::string, std::less<>>& checked) {
  return ooxml_check_left(package, nullptr, &checked, std::nullopt);
}

namespace {

// The scan, leaving to the reader the worksheets and shared strings of a workbook with `leave_cells` and
// the body of a Word document with `leave_document`.
agent_records::tool::ToolResult<OoxmlPackage> ooxml_scan(std::string bytes, bool leave_cells, bool leave_document) {
  OoxmlPackage package;
  package.bytes = std::move(bytes);
  auto opened = oxv::zip::Reader::from_view(package.bytes);
  if (!opened) return agent_records::tool::tool_error(fmt::format("ooxml_zip_invalid: 无法读取 OOXML ZIP ({})", opened.error()));
  const oxv::zip::Reader& reader = *opened;
  if (reader.size() > kZipMaxEntries)
    return agent_records::tool::tool_error(fmt::format("ooxml_too_many_entries: ZIP entries 超过 10000 ({})", reader.size()));

  RiskReport& risk = package.risk;
  PackageStats& stats = package.stats;
  std::set<std::string, std::less<>> lowered_names;
  for (const oxv::zip::Entry& entry : reader.entries()) {
    const std::string& name = entry.name;
    if (!ooxml_safe_part_name(name) || entry.is_symlink())
      return agent_records::tool::tool_error(
          fmt::format("ooxml_unsafe_part_name: ZIP part 路径不安全：{}", truncate_chars(oxv::text::to_valid_utf8(name), kOoxmlMessageNameChars)));
    std::string lowered = oxv::text::ascii_lower(name);
    if (package.parts.contains(name) || !lowered_names.insert(lowered).second)
      return agent_records::tool::tool_error(fmt::format("ooxml_duplicate_part: ZIP 包含重复或大小写冲突 part：{}",
                                          truncate_chars(oxv::text::to_valid_utf8(name), kOoxmlMessageNameChars)));
    if (auto sized = check_part_size(name, entry.uncompressed_size, entry.compressed_size); !sized)
      return std::unexpected(std::move(sized).error());
    if (stats.compressed_bytes > std::numeric_limits<uint64_t>::max() - entry.compressed_size)
      return agent_records::tool::tool_error("ooxml_size_overflow: ZIP 压缩大小溢出");
    stats.compressed_bytes += entry.compressed_size;
    if (stats.uncompressed_bytes > std::numeric_limits<uint64_t>::max() - entry.uncompressed_size)
      return agent_records::tool::tool_error("ooxml_size_overflow: ZIP 解压大小溢出");
    stats.uncompressed_bytes += entry.uncompressed_size;
    if (stats.uncompressed_bytes > kZipMaxTotalBytes)
      return agent_records::tool::tool_error(
          fmt::format("ooxml_total_uncompressed_too_large: ZIP 解压总量超过 512 MiB ({} bytes)", stats.uncompressed_bytes));
    stats.largest_part_bytes = std::max(stats.largest_part_bytes, entry.uncompressed_size);

    const bool encrypted = entry.is_encrypted();
    if (encrypted) {
      ++risk.encrypted_entry_count;
      push_risk_sample(risk.encrypted_entries, name);
    }
    if (lowered.starts_with("xl/externallinks/") && lowered.find("/_rels/") == std::string::npos &&
        lowered.ends_with(".xml")) {
      ++risk.external_link_part_count;
      push_risk_sample(risk.external_link_parts, name);
    }
    if (lowered.ends_with("vbaproject.bin") || lowered.ends_with("vbadata.xml") ||
        lowered.find("/macros/") != std::string::npos) {
      ++risk.macro_part_count;
      push_risk_sample(risk.macro_parts, name);
    }
    if (lowered.find("/embeddings/") != std::string::npos || lowered.find("oleobject") != std::string::npos ||
        lowered.ends_with("/object.bin")) {
      ++risk.ole_part_count;
      push_risk_sample(risk.ole_parts, name);
    }
    package.parts.emplace(name, PartEntry{entry.uncompressed_size, entry.compressed_size, encrypted});
  }
  stats.entry_count = reader.size();

  if (package.parts.contains("word/document.xml")) {
    package.kind = OoxmlKind::docx;
  } else if (package.parts.contains("xl/workbook.xml")) {
    package.kind = OoxmlKind::xlsx;
  } else {
    return agent_records::tool::tool_error("ooxml_unsupported_package: ZIP 不是受支持的 DOCX/XLSX 包");
  }

  // Every XML part is read once here, through the archive opened for the scan, but for the worksheets
  // and shared strings left to the workbook reader and the body left to the Word reader. A part that fails after one of those is reported only once the ones
  // before it in name order are found sound, as a scan that checks them all would.
  const bool leave_worksheets = leave_cells && package.kind == OoxmlKind::xlsx;
  const bool leave_body = leave_document && package.kind == OoxmlKind::docx;
  bool left_any = false;
  for (auto& [name, entry] : package.parts) {
    if (!ooxml_is_xml_part(name, entry)) continue;
    if ((leave_worksheets && ooxml_is_cell_part(name)) || (leave_body && name == "word/document.xml")) {
      entry.left_to_reader = left_any = true;
      continue;
    }
    auto fail = [&, &part = name](agent_records::tool::ToolError error) -> agent_records::tool::ToolResult<OoxmlPackage> {
      if (left_any) OXV_TRY_VOID(ooxml_check_left(package, &reader, nullptr, std::string_view(part)));
      return std::unexpected(std::move(error));
    };
    auto xml = ooxml_read_checked(package, &reader, name);
    if (!xml) return fail(std::move(xml).error());
    if (auto valid = validate_xml_part(name, *xml); !valid) return fail(std::move(valid).error());
    entry.xml_checked = true;
    if (name.ends_with(".rels")) {
      const std::string source = relationships_source_part(name);
      auto relationships = parse_relationships(name, *xml);
      if (!relationships) return fail(std::move(relationships).error());
      for (auto& relationship : *relationships) {
        if (!relationship.external) continue;
        ++risk.external_relationship_count;
        if (risk.external_relationships.size() < kRiskListMax)
          risk.external_relationships.push_back(ExternalRelationship{source, relationship.id, relationship.type,
                                                                     truncate_chars(relationship.target, kRiskNameChars)});
      }
    }
    if (name == "[Content_Types].xml") {
      const std::string lowered = oxv::text::ascii_lower(oxv::text::to_valid_utf8(*xml));
      if (lowered.find("macroenabled") != std::string::npos && risk.macro_part_count == 0) {
        risk.macro_part_count = 1;
        push_risk_sample(risk.macro_parts, "[Content_Types].xml:macroEnabled");
      }
      if (lowered.find("oleobject") != std::string::npos && risk.ole_part_count == 0) {
        risk.ole_part_count = 1;
        push_risk_sample(risk.ole_parts, "[Content_Types].xml:oleObject");
      }
    }
  }
  risk.records_truncated = risk.external_relationship_count > risk.external_relationships.size() ||
                           risk.external_link_part_count > risk.external_link_parts.size() ||
                           risk.macro_part_count > risk.macro_parts.size() ||
                           risk.ole_part_count > risk.ole_parts.size() ||
                           risk.encrypted_entry_count > risk.encrypted_entries.size();
  risk.execution_performed = false;
  return package;
}

}  // namespace

agent_records::tool::ToolResult<OoxmlPackage> scan_ooxml_package(std::string bytes, WorksheetChecks worksheets) {
  return ooxml_scan(std::move(bytes), worksheets == WorksheetChecks::by_reader, false);
}

namespace {

// Only the kind expected is opened for its reader: any other kind is refused, which must come after every
// part has been checked.
agent_records::tool::ToolResult<OoxmlPackage> ooxml_open(const InputDocument& input, OoxmlKind expected, bool leave_to_reader) {
  if (std::string_view(input.bytes).starts_with(kOoxmlOleSignature))
    return agent_records::tool::tool_error(
        "ooxml_encrypted_container: 检测到 OLE/CFB 容器，可能是加密 Office 文件；工具不会解密或执行其中内容");
  auto package = ooxml_scan(input.bytes, leave_to_reader && expected == OoxmlKind::xlsx,
                            leave_to_reader && expected == OoxmlKind::docx);
  if (!package) return package;
  if (package->kind != expected)
    return agent_records::tool::tool_error(fmt::format("ooxml_wrong_document_type: 需要 {}，实际为 {}", ooxml_kind_name(expected),
                                        ooxml_kind_name(package->kind)));
  return package;
}

}  // namespace

agent_records::tool::ToolResult<OoxmlPackage> open_ooxml_package(const InputDocument& input, OoxmlKind expected,
                                                 WorksheetChecks worksheets) {
  return ooxml_open(input, expected, worksheets == WorksheetChecks::by_reader);
}

agent_records::tool::ToolResult<OoxmlPackage> open_ooxml_package(const InputDocument& input, OoxmlKind expected,
                                                 DocumentChecks document) {
  return ooxml_open(input, expected, document == DocumentChecks::by_reader);
}

}  // namespace document_readers
