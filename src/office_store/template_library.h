// The template library: one folder of .pptx and .potx files under the office root shared by every
// session. Files come in by import or promotion, are used in a session through a template reference
// (attached and selected there) and are deleted together with every session's reference to them. The
// template commands call these; the probe command stores its result through office_template_configure.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "office_store/reference.h"
#include "office_store/store.h"

namespace office_store {

// Built from the folder whenever it is listed; never stored.
struct TemplateLibraryEntry {
  std::string id;  // "tpl_" + hash of the file name
  std::string path;
  std::string title;
  std::string extension;  // "pptx" or "potx"
  uint64_t size_bytes = 0;
  TimePair time;  // creation and modification time of the file

  oxv::Json to_json_value() const;
};

// "tpl_" and the lower-case hex (no leading zeros) of SipHash-1-3 (keys 0) over the UTF-8 file name and
// one 0xFF byte; the empty name when it has none or it is not UTF-8. Stable across runs.
std::string template_id(const std::filesystem::path& canonical_path);
// "pptx" or "potx" when the lower-cased extension is one of them.
std::optional<std::string> template_extension(const std::filesystem::path& path);
// Milliseconds since the epoch; 0 for a time before it.
uint64_t system_time_ms(int64_t seconds, uint32_t nanoseconds);

// Newest modification first, then by title. A missing folder is an empty library.
oxv::Result<std::vector<TemplateLibraryEntry>> office_templates();
// The library path of a copy of `source`: the source itself when it already lies in the library, an
// existing library file with the same name and content, or a new copy under the source's name or the
// next free "<stem>-<n>.<ext>". A library file is never replaced, also when two imports race.
oxv::Result<std::filesystem::path> import_template_file(const std::filesystem::path& source);

oxv::Result<std::vector<ReferenceEntry>> office_template_import(std::string_view session_id,
                                                                const std::vector<std::string>& paths);
oxv::Result<std::vector<ReferenceEntry>> office_template_use(std::string_view session_id, std::string_view template_id);
oxv::Result<std::vector<ReferenceEntry>> office_template_promote(std::string_view session_id,
                                                                 std::string_view reference_id);
// Removes the library file and every session's reference to exactly that path; the library after it.
oxv::Result<std::vector<TemplateLibraryEntry>> office_template_delete(std::string_view template_id);
// Selects R and stores the confirmed options and the probe report on it (an absent value removes the key).
oxv::Result<std::vector<ReferenceEntry>> office_template_configure(std::string_view session_id,
                                                                   std::string_view reference_id,
                                                                   std::optional<oxv::Json> template_options,
                                                                   std::optional<oxv::Json> template_probe);

}  // namespace office_store
