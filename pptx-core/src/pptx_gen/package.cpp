/*
 * Gathers the named parts of a package in memory, checks that they fit together and serialises
 * them as ZIP bytes. The two add functions append to `parts` and fill `defaults` from the name's
 * extension; overrides come only from the caller, and validate reports the .xml parts that lack
 * one. validate and content_types_xml read the builder without changing it. build_zip is called on
 * an rvalue, writes the content types before the parts and does not run validate, so a caller that
 * wants the check makes it first.
 */
#include "pptx_gen/package.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "common/zip.h"
#include "pptx_gen/core.h"
#include "pptx_gen/opc.h"

namespace pptx_gen {
namespace {

// content_types_xml spells out the same type in its literal text, so a change belongs in both
// places.
constexpr std::string_view kPackageRelsType = "application/vnd.openxmlformats-package.relationships+xml";

// The first type registered for an extension stays: one given earlier through set_ct_default is
// not replaced when a part is added. A name without an extension registers nothing and is reported
// later by validate.
void package_register_default(PackageBuilder& builder, std::string_view name) {
  const std::string ext = ext_of(name);
  if (!ext.empty() && !builder.defaults.contains(ext)) builder.defaults.emplace(ext, default_ct_for_ext(ext));
}

}  // namespace

void PackageBuilder::add_xml(std::string name, std::string xml) {
  // Must run before the move below, which leaves `name` with no dependable content.
  package_register_default(*this, name);
  parts.push_back(PackagePart{std::move(name), std::move(xml), false});
}

void PackageBuilder::add_binary(std::string name, std::string bytes) {
  package_register_default(*this, name);
  parts.push_back(PackagePart{std::move(name), std::move(bytes), true});
}

void PackageBuilder::set_ct_default(std::string_view extension, std::string content_type) {
  // Lower-casing makes "PNG" and "png" share one entry; the last call wins, also over a type
  // registered by an added part.
  defaults.insert_or_assign(oxv::text::ascii_lower(extension), std::move(content_type));
}

void PackageBuilder::set_ct_override(std::string_view part, std::string content_type) {
  // "ppt/a.xml" and "/ppt/a.xml" both become the key "/ppt/a.xml", the form validate looks up.
  std::string name = part.starts_with('/') ? std::string(part) : "/" + std::string(part);
  overrides.insert_or_assign(std::move(name), std::move(content_type));
}

std::unordered_map<std::string, std::string> PackageBuilder::parts_map() const {
  std::unordered_map<std::string, std::string> out;
  // With a repeated name the part added last wins here, whereas build_zip fails on it.
  for (const auto& part : parts) out.insert_or_assign(part.name, part.bytes);
  return out;
}

std::expected<void, std::vector<std::string>> PackageBuilder::validate() const {
  // The names are views of the parts, which nothing changes while this runs.
  std::set<std::string_view> names;
  // All names are collected before any relationship is checked, so a target may be added later
  // than the part that points to it.
  for (const auto& part : parts) names.insert(part.name);
  const auto has_part = [&](std::string_view name) { return names.contains(name); };

  std::vector<std::string> problems;
  // Declared outside the loop because `rels` may view it while the targets are checked.
  std::string repaired;
  for (const auto& part : parts) {
    if (!part.name.ends_with(".rels")) continue;
    auto owner = owner_part_for_rels(part.name);
    if (!owner) continue;
    // Relationships the builder wrote are valid UTF-8 and read as they are; others are read repaired.
    std::string_view rels = part.bytes;
    if (!oxv::text::is_valid_utf8(rels)) {
      repaired = oxv::text::to_valid_utf8(rels);
      rels = repaired;
    }
    for (auto& problem : missing_relationship_targets(*owner, rels, has_part))
      problems.push_back("dangling relationship: " + part.name + " " + problem);
  }
  // The buffer keeps its "/" and is reused: resize(1) cuts it back, then "ppt/a.xml" is appended
  // to give the override key "/ppt/a.xml".
  std::string override_name = "/";
  for (const auto& part : parts) {
    const std::string ext = ext_of(part.name);
    if (ext == "rels") continue;
    // An "xml" Default does not satisfy this branch, since it only states the generic
    // application/xml; each .xml part needs an override of its own.
    if (ext == "xml") {
      override_name.resize(1);
      override_name += part.name;
      if (!overrides.contains(override_name)) problems.push_back("missing content-type override for " + part.name);
    } else if (ext.empty()) {
      problems.push_back("part without an extension: " + part.name);
    } else if (!defaults.contains(ext)) {
      problems.push_back("missing content-type default for ." + ext + " (" + part.name + ")");
    }
  }
  if (problems.empty()) return {};
  std::sort(problems.begin(), problems.end());
  return std::unexpected(std::move(problems));
}

std::string PackageBuilder::content_types_xml() const {
  std::string types =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)";
  for (const auto& [ext, type] : defaults) {
    // Both are already in the fixed text above, and an extension may have only one Default. An
    // "xml" entry in `defaults` therefore does not reach the output.
    if (ext == "xml" || ext == "rels") continue;
    types += "<Default Extension=\"" + oxv::xml::escape_markup(ext) + "\" ContentType=\"" + oxv::xml::escape_markup(type) + "\"/>";
  }
  // Template part names may hold "&" (valid in a part name), so values are escaped like any attribute.
  for (const auto& [name, type] : overrides)
    types += "<Override PartName=\"" + oxv::xml::escape_markup(name) + "\" ContentType=\"" + oxv::xml::escape_markup(type) + "\"/>";
  types += "</Types>";
  return types;
}

oxv::Result<std::string> PackageBuilder::build_zip() && {
  defaults.insert_or_assign("rels", std::string(kPackageRelsType));
  const std::string types = content_types_xml();

  auto writer = oxv::zip::Writer::to_memory();
  // The ZIP writer takes any name twice; a package must not.
  std::set<std::string, std::less<>> written;
  auto add = [&](std::string_view name, std::string_view bytes, bool binary, std::string_view start_label,
                 std::string_view write_label) -> oxv::Status {
    oxv::zip::EntryOptions options;
    options.method = binary ? oxv::zip::Method::stored : oxv::zip::Method::deflated;
    // Checked before begin_file, so a repeat fails without opening an entry. As
    // "[Content_Types].xml" is added first, a part of that name is refused too.
    if (!written.emplace(name).second)
      return oxv::fail(fmt::format("{}: duplicate zip entry: {}", start_label, name));
    if (auto begun = writer.begin_file(name, options); !begun)
      return oxv::fail(fmt::format("{}: {}", start_label, begun.error()));
    if (auto wrote = writer.write_whole(bytes); !wrote)
      return oxv::fail(fmt::format("{}: {}", write_label, wrote.error()));
    return {};
  };
  OXV_TRY_VOID(add("[Content_Types].xml", types, false, "zip [Content_Types].xml", "write [Content_Types].xml"));
  for (const auto& part : parts)
    OXV_TRY_VOID(add(part.name, part.bytes, part.binary, "zip " + part.name, "write " + part.name));
  // The bytes are taken only after finish succeeds; a failure in any earlier step returns its
  // message and no bytes.
  if (auto finished = writer.finish(); !finished) return oxv::fail("finish zip: " + finished.error());
  return writer.take_bytes();
}

}  // namespace pptx_gen
