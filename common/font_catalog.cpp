/*
 * Gathers font family names from two sources, font files read directly and fontconfig's own list,
 * and supplies the mapping that names substitutes for faces. A folder scan filters paths by
 * extension, opens each file, finds its faces and decodes their name tables, with counts and sizes
 * taken from the file capped before they drive a loop or an allocation. Names come back in the
 * order found, duplicates included. A file or table that cannot be read adds no names, and the
 * scan goes on. The compiled-in mapping text feeds the parsed table, and also the file for child
 * processes when no resource file is found.
 */
#include "common/font_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fontconfig/fontconfig.h>

#include <array>
#include <mutex>

#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/xml.h"

namespace oxv::font_catalog {

namespace {

namespace fsys = std::filesystem;

// Reads exactly `size` bytes at `offset`; anything short is a read error.
bool read_at(int fd, uint64_t offset, void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's position alone, so one descriptor serves reads at any offset
    // in any order. It may return fewer bytes than asked, hence the loop; 0 means the end of the
    // file and counts as failure.
    const ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Sfnt files store numbers high byte first: the bytes 01 02 read as 258 on any host. The caller
// must have checked that both bytes exist.
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Rejects names that are empty, blank or start with '+'. The '+' is looked for before any
// trimming, so a caller that wants " +x" refused must trim first, as sfnt_family_names does.
bool is_concrete(std::string_view name) { return !name.empty() && name[0] != '+' && !oxv::text::trim(name).empty(); }

std::string utf16be_text(const unsigned char* p, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    char32_t unit = be16(p + i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < size) {
      const char32_t low = be16(p + i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // A surrogate pair is one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. The extra step of 2 keeps the low half from being read again as a unit of its
        // own.
        oxv::text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner has no UTF-8 form, so it becomes the replacement character.
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    oxv::text::append_utf8(out, unit);
  }
  return out;
}

bool is_font_extension(const fsys::path& path) {
  const std::string ext = oxv::text::ascii_lower(path.extension().string());
  return ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc";
}

// Opens a font file for reading without waiting on a FIFO or device; only regular files are kept.
int open_font_file(const fsys::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A family inside <prefer> is a substitute, and one directly in the alias is the face. A tokenizer
// error ends the loop like the end of input does, keeping the aliases completed before it; an
// alias without a face or without substitutes is dropped.
std::vector<FaceMapping> parse_mapping(std::string_view conf) {
  std::vector<FaceMapping> out;
  oxv::xml::Tokenizer reader(conf);
  std::optional<FaceMapping> alias;
  bool in_prefer = false, in_family = false;
  std::string family;
  for (;;) {
    auto next = reader.next();
    if (!next || (*next)->kind == oxv::xml::EventKind::end_of_input) break;
    const oxv::xml::Event& e = **next;
    using K = oxv::xml::EventKind;
    if (e.kind == K::start_element) {
      if (e.name.qualified == "alias") alias.emplace();
      if (e.name.qualified == "prefer") in_prefer = true;
      if (e.name.qualified == "family") {
        in_family = true;
        family.clear();
      }
    } else if (e.kind == K::text && in_family) {
      family += e.text;
    } else if (e.kind == K::end_element) {
      if (e.name.qualified == "family" && alias) {
        std::string name(oxv::text::trim(family));
        if (in_prefer) alias->substitutes.push_back(std::move(name));
        else alias->face = std::move(name);
        in_family = false;
      } else if (e.name.qualified == "prefer") {
        in_prefer = false;
      } else if (e.name.qualified == "alias" && alias) {
        if (!alias->face.empty() && !alias->substitutes.empty()) out.push_back(std::move(*alias));
        alias.reset();
      }
    }
  }
  return out;
}

}  // namespace

std::vector<fsys::path> default_font_folders() {
  std::vector<fsys::path> out;
  // The folders of another platform are only ever made on this one by someone placing fonts for the
  // audit to find; "C:/Windows/Fonts" would even be taken relative to the working folder.
  if (auto home = oxv::settings::get("HOME"); home && !home->empty()) {
#ifdef __APPLE__
    out.push_back(fsys::path(*home) / "Library/Fonts");
#endif
    out.push_back(fsys::path(*home) / ".local/share/fonts");
  }
#ifdef __APPLE__
  for (const char* folder : {"/Library/Fonts", "/System/Library/Fonts", "/System/Library/Fonts/Supplemental"})
    out.emplace_back(folder);
#endif
  for (const char* folder : {"/usr/share/fonts", "/usr/local/share/fonts"}) out.emplace_back(folder);
#ifdef _WIN32
  out.emplace_back("C:/Windows/Fonts");
#endif
  return out;
}

std::vector<std::string> sfnt_family_names(int fd, uint64_t offset) {
  std::vector<std::string> names;
  unsigned char header[12];
  if (!read_at(fd, offset, header, sizeof header)) return names;
  const uint16_t tables = std::min<uint16_t>(be16(header + 4), kMaxTableRecords);
  std::optional<std::pair<uint32_t, uint32_t>> name_table;
  for (uint16_t i = 0; i < tables && !name_table; ++i) {
    unsigned char record[16];
    // The 16-byte table records follow the 12-byte header, so record 2 of a face at offset 0
    // starts at 12 + 32 = 44.
    if (!read_at(fd, offset + 12 + uint64_t(i) * 16, record, sizeof record)) return names;
    if (std::string_view(reinterpret_cast<char*>(record), 4) != "name") continue;
    const uint32_t length = be32(record + 12);
    if (length > kMaxNameTableBytes) continue;
    // The table offset in a record counts from the start of the file, not of the face, so the read
    // below does not add `offset`. This matters for collections, where faces start further in.
    name_table = std::pair{be32(record + 8), length};
  }
  if (!name_table || name_table->second < 6) return names;
  std::vector<unsigned char> table(name_table->second);
  if (!read_at(fd, name_table->first, table.data(), table.size())) return names;
  const std::size_t size = table.size();
  const uint16_t count = std::min<uint16_t>(be16(&table[2]), kMaxNameRecords);
  const std::size_t strings = be16(&table[4]);
  // Checks that the whole record fits before reading it: a 30-byte table holds two (6 + 24),
  // whatever count it claims.
  for (std::size_t i = 0; i < count && 6 + (i + 1) * 12 <= size; ++i) {
    const unsigned char* r = &table[6 + i * 12];
    const uint16_t platform = be16(r), name_id = be16(r + 6), length = be16(r + 8), at = be16(r + 10);
    if (name_id != 1 && name_id != 16) continue;
    const std::size_t begin = strings + at;
    // The first test must come first: with begin beyond size, the unsigned subtraction would wrap
    // to a huge number and let the record through.
    if (begin > size || size - begin < length) continue;
    std::string text;
    // Platforms 0 (Unicode) and 3 (Windows) hold UTF-16 big-endian, so an odd length marks a
    // damaged record.
    if (platform == 0 || platform == 3) {
      if (length < 2 || length % 2 != 0) continue;
      text = utf16be_text(&table[begin], length);
    } else if (platform == 1) {
      for (std::size_t k = 0; k < length; ++k) oxv::text::append_utf8(text, table[begin + k]);
    } else {
      continue;
    }
    std::string name(oxv::text::trim(text));
    if (is_concrete(name)) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> font_file_family_names(const fsys::path& path) {
  const int fd = open_font_file(path);
  if (fd < 0) return {};
  std::vector<std::string> names;
  unsigned char header[12];
  if (read_at(fd, 0, header, sizeof header)) {
    if (std::string_view(reinterpret_cast<char*>(header), 4) == "ttcf") {
      const uint32_t faces = std::min(be32(header + 8), kMaxCollectionFaces);
      for (uint32_t i = 0; i < faces; ++i) {
        unsigned char offset[4];
        // A collection lists its face offsets from byte 12 on, 4 bytes each, so face 1's is at
        // byte 16. A list cut short ends the loop, but the names of earlier faces are kept and the
        // descriptor is still closed below.
        if (!read_at(fd, 12 + uint64_t(i) * 4, offset, sizeof offset)) break;
        for (std::string& name : sfnt_family_names(fd, be32(offset))) names.push_back(std::move(name));
      }
    } else {
      names = sfnt_family_names(fd, 0);
    }
  }
  ::close(fd);
  return names;
}

std::vector<std::string> scan_font_folders(const std::vector<fsys::path>& folders) {
  std::vector<std::string> names;
  // Counted across all folders, and before the file is opened, so files that turn out unreadable
  // use up the limit too.
  std::size_t opened = 0;
  for (const fsys::path& folder : folders) {
    std::error_code ec;
    if (!fsys::is_directory(folder, ec)) continue;
    // Links to folders are not followed, so a link back up the tree cannot make the walk endless.
    fsys::recursive_directory_iterator it(folder, fsys::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
      // Kept apart from `ec`, which controls the walk: an entry whose type cannot be read must not
      // end the walk of its folder.
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
      if (!is_font_extension(it->path())) continue;
      if (opened >= kMaxFontFiles) return names;
      ++opened;
      for (std::string& name : font_file_family_names(it->path())) names.push_back(std::move(name));
    }
  }
  return names;
}

std::vector<std::string> fontconfig_families() {
  std::vector<std::string> out;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return out;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  // An empty pattern matches every font, and the object set limits what is returned to the family
  // property.
  FcFontSet* fonts = (pattern && objects) ? FcFontList(config, pattern, objects) : nullptr;
  if (fonts != nullptr) {
    for (int i = 0; i < fonts->nfont && out.size() < kMaxListedFamilies; ++i) {
      FcChar8* family = nullptr;
      // One font can carry several family names; n steps through them until there is no match. The
      // string belongs to the font set, so it is copied before the set is destroyed.
      for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n) {
        std::string name(reinterpret_cast<const char*>(family));
        if (oxv::text::is_valid_utf8(name) && is_concrete(name)) out.push_back(std::move(name));
      }
    }
    FcFontSetDestroy(fonts);
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return out;
}

// Parsed on the first call; the static's initialisation is thread-safe, and the reference stays
// valid until the program exits.
const std::vector<FaceMapping>& platform_face_mapping() {
  static const std::vector<FaceMapping> mapping = parse_mapping(platform_fontconfig_text());
  return mapping;
}

oxv::Result<fsys::path> platform_fontconfig_file() {
  std::error_code ec;
  const fsys::path program = fsys::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fsys::path resource = program.parent_path() / "resources" / "fonts" / "oxvantis-fonts.conf";
    if (fsys::is_regular_file(resource, ec)) return resource;
  }
  OXV_TRY(auto dir, oxv::fs::private_temp_dir());
  const fsys::path copy = dir / "oxvantis-fonts.conf";
  static std::mutex written_lock;
  // Keeps threads of this process from checking and writing the copy at once. Comparing the
  // contents replaces a missing or differing copy and leaves a matching one untouched.
  std::lock_guard guard(written_lock);
  auto current = oxv::fs::read_file(copy, 1 << 20);
  if (!current || *current != platform_fontconfig_text()) {
    OXV_TRY_VOID(oxv::fs::write_file_atomic(copy, platform_fontconfig_text()));
  }
  return copy;
}

std::vector<std::string> with_platform_fonts(std::vector<std::string> environment) {
  auto file = platform_fontconfig_file();
  if (!file) return environment;
  // Old entries go first, so the child sees exactly one FONTCONFIG_FILE. When no mapping file
  // could be had, the environment is returned as it came, with any such entry intact.
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("FONTCONFIG_FILE="); });
  environment.push_back("FONTCONFIG_FILE=" + file->string());
  return environment;
}

}  // namespace oxv::font_catalog
