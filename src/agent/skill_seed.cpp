/*
 * Connects the builtin skill pack with the files a user works on. One half finds the folder the
 * pack is discovered from, writing the built-in copies to a seed folder when the resources hold
 * none. The other half maps file extensions to skill ids through one fixed table, used both for
 * paths and for file names found in prose. Path recommendations are checked against the discovered
 * registry, while matches in text are returned as bare ids. Both return nothing for agents that
 * keep the pack out.
 */
#include "agent/skill_seed.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "common/fs.h"
#include "common/text.h"
#include "module_market/agent_catalog.h"
#include "platform/app_home.h"

namespace agent::skill_seed {

namespace fsys = std::filesystem;

namespace {

// These skills are on unless the user turns them off; the on-demand ones below stay off until they
// are turned on (see SkillRegistry::discover). An id belongs in one of the two lists only.
constexpr std::array<std::string_view, 4> kSeedCoreSkills = {"docx-word", "xlsx-excel", "pdf-tools", "quillmark-suite"};
constexpr std::array<std::string_view, 17> kSeedOnDemandSkills = {
    "abaqus",          "acrobat-pro",         "after-effects",      "ansys",     "autocad-com",
    "evs",             "illustrator-scripting", "indesign-scripting", "midas-api", "midas-gen",
    "photoshop-scripting", "pptx-powerpoint", "premiere-pro",       "revit-api", "rhino-scripting",
    "sap2000-oapi",    "solidworks-api"};

// Extensions are written in lower case without a dot, because skills_for_extension compares them
// in that form.
struct SeedExtensionRow {
  std::vector<std::string_view> extensions;
  std::vector<std::string_view> skills;
};

// The first row that holds an extension answers for it, so an extension repeated in a later row
// would have no effect there. The order of the skills in a row is the order callers receive.
const std::vector<SeedExtensionRow>& seed_extension_table() {
  static const std::vector<SeedExtensionRow> table = {
      {{"doc", "docx", "dotx", "docm", "rtf"}, {"docx-word", "quillmark-suite"}},
      {{"xls", "xlsx", "xlsm", "xlsb", "csv", "tsv"}, {"xlsx-excel", "quillmark-suite"}},
      {{"pdf"}, {"pdf-tools", "quillmark-suite", "acrobat-pro"}},
      {{"ppt", "pptx", "potx", "ppsx"}, {"pptx-powerpoint", "quillmark-suite"}},
      {{"odt", "ods", "odp", "hwpx"}, {"quillmark-suite"}},
      {{"dwg", "dxf", "lsp", "dwt"}, {"autocad-com"}},
      {{"mct"}, {"midas-api"}},
      {{"mgt"}, {"midas-gen"}},
      {{"rvt", "rfa", "rte"}, {"revit-api"}},
      {{"3dm", "gh"}, {"rhino-scripting"}},
      {{"sdb", "s2k"}, {"sap2000-oapi"}},
      {{"sldprt", "sldasm", "slddrw"}, {"solidworks-api"}},
      {{"cdb", "apdl", "mac", "rst"}, {"ansys"}},
      {{"inp", "cae", "odb"}, {"abaqus"}},
      {{"apdv", "aidv"}, {"evs"}},
      {{"psd", "psb"}, {"photoshop-scripting"}},
      {{"ai", "eps"}, {"illustrator-scripting"}},
      {{"indd", "idml"}, {"indesign-scripting"}},
      {{"aep"}, {"after-effects"}},
      {{"prproj"}, {"premiere-pro"}},
  };
  return table;
}

// A folder is looked into only this far: recommendations are a hint, not an index of the user's disk.
constexpr std::size_t kSeedFolderEntries = 32;
constexpr std::size_t kSeedFilesPerSkill = 4;

std::optional<fsys::path> seed_prepare() {
  const fsys::path seed = platform::app_home() / kSeedFolderName;
  std::error_code ec;
  fsys::create_directories(seed, ec);
  if (ec || !fsys::is_directory(seed, ec)) return std::nullopt;
  for (const PackText& pack : builtin_pack_texts()) {
    const fsys::path folder = seed / pack.id;
    std::error_code dir_ec;
    fsys::create_directories(folder, dir_ec);
    const fsys::path file = folder / "SKILL.md";
    // One byte more than the text is enough to notice a longer file: it is either refused as too
    // large or compares unequal, and in both cases it is written again.
    auto current = oxv::fs::read_file(file, pack.text.size() + 1);
    if (current && *current == pack.text) continue;
    // A failed write leaves the existing (or a missing) copy in place; discovery reports what it finds.
    (void)oxv::fs::write_atomic(file, pack.text);
  }
  return seed;
}

// Splits at Unicode white space and at the punctuation that usually surrounds a file name in prose.
bool seed_is_separator(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'(': case U')': case U',': case U':': case U';': case U'<': case U'>':
    case U'[': case U']': case U'`': case U'{': case U'}': case U'，': case U'：': case U'；': case U'。':
      return true;
    default:
      return oxv::text::is_white_space(c);
  }
}

// The next scalar value of valid UTF-8 (the caller repairs the text first) and its length in bytes.
std::pair<char32_t, std::size_t> seed_decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte gives the length, and the mask keeps its payload bits. For the bytes E4 B8 AD, n
  // is 3, the mask 0x0F leaves 4, and the two following bytes add six bits each: U+4E2D.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, std::min(n, s.size() - i)};
}

}  // namespace

bool is_pack_skill(std::string_view id) {
  return std::find(kSeedCoreSkills.begin(), kSeedCoreSkills.end(), id) != kSeedCoreSkills.end() ||
         is_on_demand_pack_skill(id);
}

bool is_on_demand_pack_skill(std::string_view id) {
  return std::find(kSeedOnDemandSkills.begin(), kSeedOnDemandSkills.end(), id) != kSeedOnDemandSkills.end();
}

std::optional<fsys::path> seed_root() {
  static std::once_flag once;
  static std::optional<fsys::path> root;
  // The first result is kept, none included: if the folder could not be created, later calls do
  // not try again.
  std::call_once(once, [] { root = seed_prepare(); });
  return root;
}

std::vector<skills::SkillRoot> builtin_pack_roots(const std::optional<fsys::path>& resource_dir) {
  if (resource_dir) {
    for (const auto& candidate : {*resource_dir / "skills-pack" / "skills", *resource_dir / "_up_" / "skills-pack" / "skills",
                                  *resource_dir / "_up_" / "_up_" / "skills-pack" / "skills"}) {
      std::error_code ec;
      if (fsys::is_directory(candidate, ec)) return {{candidate, skills::SkillLayer::builtin}};
    }
  }
  if (auto seed = seed_root()) return {{*seed, skills::SkillLayer::builtin}};
  return {};
}

// White space goes first, then the dots, then the case: " .DOCX" is looked up as "docx". An
// extension without a row gives an empty list.
std::vector<std::string> skills_for_extension(std::string_view extension) {
  auto ext = oxv::text::trim(extension);
  while (ext.starts_with('.')) ext.remove_prefix(1);
  const std::string lower = oxv::text::ascii_lower(ext);
  for (const auto& row : seed_extension_table()) {
    if (std::find(row.extensions.begin(), row.extensions.end(), lower) != row.extensions.end()) {
      return {row.skills.begin(), row.skills.end()};
    }
  }
  return {};
}

oxv::Json SkillRecommendation::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["id"] = id;
  out["version"] = version;
  out["description"] = description;
  out["enabled"] = enabled;
  out["layer"] = skills::layer_name(layer);
  out["matched_extensions"] = matched_extensions;
  out["matched_files"] = matched_files;
  return out;
}

std::vector<SkillRecommendation> recommend_for_paths(const skills::SkillRegistry& registry,
                                                     const std::vector<std::string>& paths,
                                                     const std::optional<std::string>& agent_id) {
  // A call without an agent id is not held back.
  if (agent_id && agent_suppresses_pack_catalog(*agent_id)) return {};

  std::vector<fsys::path> files;
  for (const auto& raw : paths) {
    auto trimmed = oxv::text::trim(raw);
    if (trimmed.empty()) continue;
    const fsys::path path{std::string(trimmed)};
    std::error_code ec;
    // Whatever is not a folder counts as a file, even a path that does not exist, since only its
    // name is used below.
    if (!fsys::is_directory(path, ec)) {
      files.push_back(path);
      continue;
    }
    fsys::directory_iterator it(path, ec);
    std::size_t seen = 0;
    // The limit counts each entry visited, subfolders too, so a folder whose first 32 entries are
    // subfolders gives no files. An error while reading ends the walk and keeps the files found so
    // far.
    for (fsys::directory_iterator end; !ec && it != end && seen < kSeedFolderEntries; it.increment(ec), ++seen) {
      std::error_code file_ec;
      if (fsys::is_regular_file(it->path(), file_ec)) files.push_back(it->path());
    }
  }

  struct Collected {
    std::set<std::string> extensions;
    std::vector<std::string> files;
  };
  std::map<std::string, Collected> by_skill;
  for (const auto& file : files) {
    std::string ext = file.extension().string();
    if (ext.size() < 2) continue;  // no extension, or a name ending in "."
    // The label keeps its dot (".docx") for the result; skills_for_extension strips it for the
    // lookup.
    const std::string label = oxv::text::ascii_lower(ext);
    const std::string name = file.has_filename() ? file.filename().string() : file.string();
    for (const auto& skill : skills_for_extension(label)) {
      auto& c = by_skill[skill];
      // The extension is recorded even when the file list is already full, so matched_extensions
      // can name one that none of the listed files has.
      c.extensions.insert(label);
      if (c.files.size() < kSeedFilesPerSkill && std::find(c.files.begin(), c.files.end(), name) == c.files.end()) {
        c.files.push_back(name);
      }
    }
  }

  std::vector<SkillRecommendation> out;
  // The map yields the skills in id order, which the stable sort below keeps within each group.
  for (auto& [id, collected] : by_skill) {
    auto it = registry.entries.find(id);
    // A skill the table names is dropped when discovery did not find it or when the model may not
    // call it.
    if (it == registry.entries.end() || !it->second.manifest.model_invocable) continue;
    const auto& entry = it->second;
    // The values are matched to the fields of SkillRecommendation by position, so a change of the
    // field order there must be made here too.
    out.push_back({id, entry.manifest.version, entry.manifest.description, entry.enabled, entry.layer,
                   {collected.extensions.begin(), collected.extensions.end()}, std::move(collected.files)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SkillRecommendation& a, const SkillRecommendation& b) { return !a.enabled && b.enabled; });
  return out;
}

bool agent_suppresses_pack_catalog(std::string_view agent_id) {
  return agent_id == "com.oxvantis.agent.ppt" || agent_id == "com.oxvantis.agent.office";
}

bool turn_suppresses_pack_catalog(std::string_view agent_id, bool presentation_turn) {
  return agent_suppresses_pack_catalog(agent_id) || (presentation_turn && module_market::is_primary_agent(agent_id));
}

std::vector<std::string> matched_skill_ids_in_text_for_turn(std::string_view text,
                                                            const std::optional<std::string>& agent_id,
                                                            bool presentation_turn) {
  if (agent_id && turn_suppresses_pack_catalog(*agent_id, presentation_turn)) return {};
  // seed_decode relies on valid UTF-8, so the text is repaired first; the tokens are views into
  // this copy.
  const std::string valid = oxv::text::to_valid_utf8(text);
  std::set<std::string> ids;
  // Takes what follows the last dot of a token, if it is one to ten ASCII letters or digits:
  // "report.v2.DOCX" gives "DOCX" and so docx-word and quillmark-suite. A token such as "1.5"
  // passes the check but finds no row.
  auto take = [&](std::string_view token) {
    auto dot = token.rfind('.');
    if (dot == std::string_view::npos) return;
    auto ext = token.substr(dot + 1);
    if (ext.empty() || ext.size() > 10) return;
    for (char c : ext) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return;
    }
    for (auto& id : skills_for_extension(ext)) ids.insert(std::move(id));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < valid.size();) {
    auto [c, len] = seed_decode(valid, i);
    if (seed_is_separator(c)) {
      take(std::string_view(valid).substr(start, i - start));
      // The separator is skipped by its full byte length (three for "，"), so the next token starts
      // on a whole character.
      start = i + len;
    }
    i += len;
  }
  // The last token has no separator after it and must be taken here.
  take(std::string_view(valid).substr(start));
  return {ids.begin(), ids.end()};
}

}  // namespace agent::skill_seed
