/*
 * Finds EMF and WMF pictures that image relationships point at, has a local program draw each as
 * PNG, and redirects those relationships to the new part; a second entry point undoes the redirect
 * in a finished deck. The SHA-256 key over a metafile's kind and bytes ties both directions
 * together: it names the cache file and the added part, and the restore step recomputes it to
 * prove that a changed target came from here. Conversion runs in a fresh work folder under a time
 * limit, and a failure there leaves that picture's relationships as they were. Restoring checks
 * the whole deck before it writes.
 */
#include "pptx_gen/vector_media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/child_environment.h"
#include "common/command_sandbox.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/document.h"
#include "pptx_gen/office_profile.h"
#include "pptx_gen/opc.h"

namespace pptx_gen::vector_media {
namespace {

// Largest metafile that is handed to a converter; a bigger one is reported as a failure and keeps
// its native relationship.
constexpr uint64_t kMaxMetafileBytes = uint64_t{32} << 20;
constexpr uint64_t kMaxPngBytes = uint64_t{64} << 20;
constexpr uint32_t kMaxPngSide = 16384;
constexpr std::string_view kCacheFolder = "oxvantis-pptx-vector-cache-v1";
// Start of each added part's name. twin_name builds names from it and restore_template_media
// recognises them by it, so both must keep using the same value.
constexpr std::string_view kTwinBase = "ppt/media/oxv_vector_";

// Shared by all threads of the process; together with the process id it gives each conversion its
// own folder name.
std::atomic<uint64_t> g_conversion_counter{0};

std::string os_error(int err) { return std::system_category().message(err); }

// The caller must have checked that at + 1 lies inside the bytes. Going through uint8_t keeps a
// byte of 0x80 or more from being sign-extended into the upper half.
uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, std::size_t at) {
  return uint32_t{le16(b, at)} | uint32_t{le16(b, at + 2)} << 16;
}
// PNG stores its sizes with the high byte first, unlike the metafile headers read by le16 and
// le32: 00 00 04 00 is 1024 here.
uint32_t be32(std::string_view b, std::size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} << 24 | uint32_t{static_cast<uint8_t>(b[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(b[at + 2])} << 8 | uint32_t{static_cast<uint8_t>(b[at + 3])};
}

// Relationship values as the package means them: parse_rels keeps entity references as written, and
// write_rels escapes again, so values are decoded once before they are compared or written back.
std::vector<Rel> decoded_rels(std::string_view xml) {
  // A value that cannot be decoded stays as parse_rels returned it.
  std::vector<Rel> rels = parse_rels(xml);
  for (auto& rel : rels)
    for (std::string* value : {&rel.id, &rel.rel_type, &rel.target})
      if (auto decoded = oxv::xml::unescape(*value)) *value = std::move(*decoded);
  return rels;
}

enum class Policy { Leave, Rasterize };

Policy read_policy(std::vector<std::string>& warnings) {
  auto raw = oxv::settings::get("OXVANTIS_PPTX_VECTOR_MEDIA");
  // An unset or undecodable value means conversion without a warning; the UTF-8 check comes first
  // because the value may be quoted in a warning below.
  if (!raw || !oxv::text::is_valid_utf8(*raw)) return Policy::Rasterize;
  const std::string value = oxv::text::ascii_lower(oxv::text::trim(*raw));
  for (std::string_view leave : {"preserve", "native", "off", "0"})
    if (value == leave) return Policy::Leave;
  for (std::string_view ask : {"rasterize", "png", "fallback", "on", "1", "auto", ""})
    if (value == ask) return Policy::Rasterize;
  warnings.push_back(fmt::format("OXVANTIS_PPTX_VECTOR_MEDIA={} 无效，已使用 auto 策略", value));
  return Policy::Rasterize;
}

// Judges by the file name alone, in lower case, since the kind decides which command line convert
// builds. Prefixes let names such as soffice.bin through, while "convert" must match whole because
// its beginning is too common a word. A program that fits no kind is passed over by
// find_vector_converter.
std::optional<VectorConverter::Kind> converter_kind(const std::filesystem::path& program) {
  const std::string name = oxv::text::ascii_lower(program.filename().string());
  if (name.starts_with("inkscape")) return VectorConverter::Kind::Inkscape;
  if (name.starts_with("soffice") || name.starts_with("libreoffice")) return VectorConverter::Kind::LibreOffice;
  if (name.starts_with("magick") || name == "convert" || name == "convert.exe") return VectorConverter::Kind::ImageMagick;
  return std::nullopt;
}

// A candidate with a slash or backslash is taken as a path and tested directly; a bare name is
// looked up in the PATH folders, in order.
std::optional<std::filesystem::path> locate(std::string_view candidate) {
  if (candidate.find('/') != std::string_view::npos || candidate.find('\\') != std::string_view::npos) {
    std::filesystem::path p{std::string(candidate)};
    return is_executable_file(p) ? std::optional(p) : std::nullopt;
  }
  const std::string path = oxv::settings::get("PATH").value_or("");
  std::size_t start = 0;
  // With "/usr/bin:/bin" (13 characters) the first round takes 0 to 8 and sets start to 9; the
  // second finds no colon, takes the rest and sets start to 14, which ends the loop.
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    const std::string folder = path.substr(start, colon - start);
    start = colon + 1;
    // An empty entry traditionally means the current directory; it is skipped, so a bare name is
    // not looked up there through such an entry.
    if (folder.empty()) continue;
    std::filesystem::path p = std::filesystem::path(folder) / std::string(candidate);
    if (is_executable_file(p)) return p;
  }
  return std::nullopt;
}

// "file://" URL of the LibreOffice profile folder.
std::string profile_url(const std::filesystem::path& folder) {
  std::string p = folder.string();
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  std::string out;
  for (char c : p) {
    if (c == '%') out += "%25";
    else if (c == ' ') out += "%20";
    else if (c == '#') out += "%23";
    else out += c;
  }
  return "-env:UserInstallation=file://" + out;
}

// The program's own list for its children (common/child_environment.h) without the proxy settings (a
// conversion reaches no network), at home and with its temporary files in the work folder.
std::vector<std::string> converter_environment(const std::filesystem::path& work) {
  static constexpr std::string_view kDropped[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "FTP_PROXY", "NO_PROXY",
                                                  "http_proxy", "https_proxy", "all_proxy", "ftp_proxy", "no_proxy"};
  std::vector<std::string> env = oxv::process::own_child_environment();
  std::erase_if(env, [&](const std::string& entry) {
    // Without a '=' the find gives npos and the whole entry counts as the name. Names are compared
    // exactly, which is why both spellings of each are listed.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped);
  });
  oxv::process::set_environment_value(env, "HOME", work.string());
  oxv::process::set_environment_value(env, "TMPDIR", work.string());
  return env;
}

// A fresh folder of our own: created here, never one that someone else placed first.
oxv::Result<std::filesystem::path> make_work_folder(const std::filesystem::path& base) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const auto path = base / fmt::format("oxvantis-vector-{}-{}", ::getpid(), g_conversion_counter.fetch_add(1));
    // mkdir fails with EEXIST for whatever already has that name, a symbolic link included, so
    // success proves the folder is new. A leftover from an earlier process with the same id just
    // costs one attempt, as the counter moves on; other errors end the loop at once.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return oxv::fail(os_error(errno));
  }
  return oxv::fail(os_error(EEXIST));
}

// Runs one converter on one metafile and returns the checked PNG bytes. The steps depend on their
// order: work folder, input file, arguments, confinement, start, wait, and only then reading the
// output.
oxv::Result<std::string> convert(const VectorConverter& converter, VectorMediaKind kind, std::string_view bytes,
                                 std::chrono::milliseconds limit) {
  // The instance's own area, which the commands of a run see empty: the converter's profile, its input
  // and the picture it writes are out of their reach.
  auto base = oxv::fs::instance_private_dir();
  if (!base) return oxv::fail("创建转换目录失败：" + base.error());
  auto work = make_work_folder(*base);
  if (!work) return oxv::fail("创建转换目录失败：" + work.error());
  // Removes the work folder on each way out from here on. It is declared before the child process
  // object, so it is destroyed after it.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { (void)oxv::fs::remove_all(path); }
  } cleanup{*work};

  // The names are fixed, so nothing from the package's part name reaches the command line.
  // LibreOffice is given only an output folder and names its result after the input's stem, which
  // is why the output must be called source.png.
  const auto source = *work / fmt::format("source.{}", kind_name(kind));
  const auto output = *work / "source.png";
  if (auto w = oxv::fs::write_file_atomic(source, bytes, {.sync = false}); !w)
    return oxv::fail("写入矢量临时文件失败：" + w.error());
  std::vector<std::string> argv{converter.program.string()};
  switch (converter.kind) {
    case VectorConverter::Kind::Inkscape:
      argv.insert(argv.end(), {source.string(), "--export-type=png", "--export-area-drawing", "--export-dpi=144",
                               "--export-filename=" + output.string()});
      break;
    case VectorConverter::Kind::LibreOffice: {
      // A profile of its own for each run keeps this instance apart from a LibreOffice the user
      // has open and from conversions running in parallel.
      const auto profile = *work / "lo-profile";
      if (::mkdir(profile.c_str(), 0700) != 0) return oxv::fail("创建 LibreOffice 配置目录失败：" + os_error(errno));
      if (auto prepared = prepare_office_profile(profile); !prepared)
        return oxv::fail("创建 LibreOffice 配置目录失败：" + prepared.error());
      argv.insert(argv.end(), {profile_url(profile), "--headless", "--nologo", "--nodefault", "--nolockcheck",
                               "--norestore", "--convert-to", "png", "--outdir", work->string(), source.string()});
      break;
    }
    case VectorConverter::Kind::ImageMagick:
      // The density has to stand before the input, because it governs how the metafile is read.
      // The '>' in the size only shrinks: a 6000x3000 picture becomes 4096x2048, a 800x600 one
      // stays as it is.
      argv.insert(argv.end(), {"-density", "144", source.string(), "-background", "none", "-alpha", "on", "-resize",
                               "4096x4096>", output.string()});
      break;
  }
  oxv::process::SpawnOptions options;
  // LibreOffice listens on a single-instance pipe in /tmp, which a confined command could reach: it gets
  // a /tmp of its own in the work folder where the kernel allows that. There, as for ImageMagick, the
  // program, its home and every private area but the work folder are out of reach of what a picture
  // leads the converter to.
  if (oxv::process::children_shielded()) {
    const auto tmp = *work / "tmp";
    if (::mkdir(tmp.c_str(), 0700) != 0) return oxv::fail("创建转换目录失败：" + os_error(errno));
    options.private_tmp = tmp;
    // The input, the output and the converter's home are all in the work folder, so it has to stay
    // reachable beside the private /tmp.
    options.private_tmp_keep = {*work};
  }
  options.working_dir = *work;
  options.environment = converter_environment(*work);
  // With no pipes the converter cannot stall on output nobody reads or wait for an answer. Its
  // exit status and the PNG are all that is learned from it.
  options.stdin_mode = oxv::process::Stdio::null;
  options.stdout_mode = oxv::process::Stdio::null;
  options.stderr_mode = oxv::process::Stdio::null;
  auto child = oxv::process::spawn(argv, options);
  if (!child) return oxv::fail("启动转换器失败：" + child.error());
  const auto started = std::chrono::steady_clock::now();
  oxv::process::ExitStatus status;
  // The exit is polled before the clock is checked, so a converter that has finished by the time
  // of the last poll still counts, even at the limit.
  for (;;) {
    auto polled = child->try_wait();
    if (!polled) return oxv::fail("等待转换器失败：" + polled.error());
    if (*polled) {
      status = **polled;
      break;
    }
    if (std::chrono::steady_clock::now() - started >= limit) {
      // The whole group: soffice leaves soffice.bin behind when only its launcher is killed.
      child->kill();
      (void)child->wait();
      return oxv::fail(fmt::format("转换超过 {} 秒，已终止",
                                   std::chrono::duration_cast<std::chrono::seconds>(kConversionLimit).count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // A death by signal is reported the way shells do it: signal 9 shows as 137.
  if (!status.success())
    return oxv::fail(fmt::format("转换器退出状态 {}", status.code ? *status.code : 128 + status.signal.value_or(0)));
  // The bound is one byte above what is_safe_png accepts, so content of that full length is
  // refused rather than taken for a complete picture.
  auto png = oxv::fs::read_regular_file(output, kMaxPngBytes + 1);
  if (!png) return oxv::fail("读取 PNG 输出失败：" + png.error().cause);
  if (!is_safe_png(*png)) return oxv::fail("转换器输出不是有效且尺寸安全的 PNG");
  return std::move(*png);
}

// Picks the part name for a PNG: the plain key name if it is free or already holds the same bytes,
// otherwise the first of _1, _2 and so on for which that is true. An existing part with other
// content is therefore not overwritten, and equal pictures share one part.
std::string twin_name(const std::string& key, std::string_view png, const std::map<std::string, std::string>& parts) {
  const std::string base = std::string(kTwinBase) + key;
  std::string name = base + ".png";
  for (uint64_t n = 1;; ++n) {
    auto it = parts.find(name);
    if (it == parts.end() || it->second == png) return name;
    name = fmt::format("{}_{}.png", base, n);
  }
}

}  // namespace

std::string_view kind_name(VectorMediaKind kind) { return kind == VectorMediaKind::Emf ? "emf" : "wmf"; }

std::string_view VectorConverter::name() const {
  switch (kind) {
    case Kind::Inkscape: return "Inkscape";
    case Kind::LibreOffice: return "LibreOffice";
    case Kind::ImageMagick: return "ImageMagick";
  }
  return "Inkscape";
}

// Content goes before the extension, so a metafile stored under a misleading name is still
// recognised; the extension decides only when no known header is found.
std::optional<VectorMediaKind> vector_media_kind(std::string_view part, std::string_view bytes) {
  // The signature sits at offsets 40 to 43, hence the minimum of 44 bytes.
  if (bytes.size() >= 44 && le32(bytes, 0) == 1 && bytes.substr(40, 4) == " EMF") return VectorMediaKind::Emf;
  if (bytes.size() >= 6) {
    const uint16_t a = le16(bytes, 0), b = le16(bytes, 2), c = le16(bytes, 4);
    if ((a == 1 || a == 2) && b == 9 && (c == 0x0100 || c == 0x0300)) return VectorMediaKind::Wmf;
  }
  // These four bytes open a placeable WMF, whose extra header comes before the plain one tested
  // above.
  if (bytes.starts_with(std::string_view("\xD7\xCD\xC6\x9A", 4))) return VectorMediaKind::Wmf;
  const std::string ext = ext_of(part);
  if (ext == "emf") return VectorMediaKind::Emf;
  if (ext == "wmf") return VectorMediaKind::Wmf;
  return std::nullopt;
}

// stat follows links, so a link to a program counts. Folders also carry execute bits, which is why
// a regular file is required.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> converter_candidates() {
  std::vector<std::string> out;
  if (auto configured = oxv::settings::get_trimmed("OXVANTIS_VECTOR_MEDIA_CONVERTER")) out.push_back(*configured);
  for (std::string_view c :
       {"inkscape", "/Applications/Inkscape.app/Contents/MacOS/inkscape", "/opt/homebrew/bin/inkscape",
        "/usr/local/bin/inkscape", "soffice", "libreoffice", "/Applications/LibreOffice.app/Contents/MacOS/soffice",
        "/Applications/LibreOfficeDev.app/Contents/MacOS/soffice", "/opt/homebrew/bin/soffice",
        "/usr/local/bin/soffice", "/usr/bin/soffice", "magick", "/opt/homebrew/bin/magick", "/usr/local/bin/magick",
        "convert"})
    out.emplace_back(c);
  return out;
}

// The first candidate that both exists and has a known name wins. A configured converter that
// fails either test is skipped silently and the search goes on down the list.
std::optional<VectorConverter> find_vector_converter(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    auto program = locate(candidate);
    if (!program) continue;
    if (auto kind = converter_kind(*program)) return VectorConverter{*kind, *program};
  }
  return std::nullopt;
}

// Hashes a version label, the kind and the byte count ahead of the content; the zero bytes and the
// fixed-width count keep the fields from running into each other. Changing this layout orphans
// cached PNGs and makes restore_template_media refuse decks built with the old keys.
std::string vector_png_cache_key(VectorMediaKind kind, std::string_view bytes) {
  std::string input = "oxvantis-pptx-vector-png-v1";
  input += '\0';
  input += kind_name(kind);
  input += '\0';
  const uint64_t size = bytes.size();
  // Lowest byte first on any machine: a size of 258 is written as 02 01 followed by six zero
  // bytes.
  for (int i = 0; i < 8; ++i) input += static_cast<char>((size >> (8 * i)) & 0xFF);
  input += bytes;
  return oxv::crypto::sha256_hex(input);
}

// Looks at the header only: signature in bytes 0 to 7, "IHDR" at 12, width at 16 and height at 20,
// hence at least 24 bytes. A side of 0 or above 16384 is refused.
bool is_safe_png(std::string_view bytes) {
  if (bytes.size() > kMaxPngBytes || bytes.size() < 24) return false;
  if (!bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) || bytes.substr(12, 4) != "IHDR") return false;
  const uint32_t w = be32(bytes, 16), h = be32(bytes, 20);
  return w >= 1 && w <= kMaxPngSide && h >= 1 && h <= kMaxPngSide;
}

// Without a value the caller carries on uncached and converts each metafile anew.
std::optional<std::filesystem::path> vector_cache_dir() {
  if (auto configured = oxv::settings::get("OXVANTIS_VECTOR_MEDIA_CACHE_DIR"); configured && !configured->empty())
    return std::filesystem::path(*configured);
  // Never the shared temporary folder: another user could plant PNGs that would enter this user's decks.
  auto base = oxv::fs::private_temp_dir();
  if (!base) return std::nullopt;
  return *base / std::string(kCacheFolder);
}

bool rasterize_template_vector_media(std::map<std::string, std::string>& parts,
                                     std::map<std::string, std::string>& content_type_defaults,
                                     std::vector<std::string>& warnings, const ConversionSetup& setup) {
  if (read_policy(warnings) == Policy::Leave) return false;
  const auto converter = find_vector_converter(setup.candidates ? *setup.candidates : converter_candidates());
  const auto cache_dir = vector_cache_dir();

  // Collected first, as a set: a picture used by several layouts is converted once, and parts is
  // not being iterated when the new ones are added.
  std::set<std::string> metafiles;
  for (const auto& [name, bytes] : parts) {
    if (!name.ends_with(".rels")) continue;
    auto owner = owner_part_for_rels(name);
    if (!owner) continue;
    for (const auto& rel : decoded_rels(oxv::text::to_valid_utf8(bytes))) {
      if (rel.external || rel.kind() != "image") continue;
      auto target = resolve_decoded_target(*owner, rel.target);
      if (!target) continue;
      auto it = parts.find(*target);
      if (it != parts.end() && vector_media_kind(*target, it->second)) metafiles.insert(*target);
    }
  }
  if (metafiles.empty()) return false;

  std::map<std::string, std::string> replaced;
  std::vector<std::string> failures;
  uint64_t converted = 0, cache_hits = 0;
  for (const auto& name : metafiles) {
    const std::string bytes = parts.at(name);
    if (bytes.size() > kMaxMetafileBytes) {
      failures.push_back(fmt::format("{}: 超过 {} MiB 限制", name, 32));
      continue;
    }
    // The dereference holds because a name enters the set only after the same call on the same
    // bytes gave a kind.
    const VectorMediaKind kind = *vector_media_kind(name, bytes);
    const std::string key = vector_png_cache_key(kind, bytes);
    std::optional<std::string> png;
    std::optional<std::filesystem::path> entry;
    if (cache_dir) {
      entry = *cache_dir / (key + ".png");
      if (auto cached = oxv::fs::read_regular_file(*entry, kMaxPngBytes + 1)) {
        // Cached files get the same check as fresh output. One that fails is deleted and the
        // picture converted again, which then replaces the entry.
        if (is_safe_png(*cached)) {
          png = std::move(*cached);
          ++cache_hits;
        } else {
          std::error_code ignored;
          std::filesystem::remove(*entry, ignored);
        }
      }
    }
    if (!png) {
      if (!converter) {
        failures.push_back(fmt::format("{}: 未找到本机离线转换器", name));
        continue;
      }
      auto result = convert(*converter, kind, bytes, setup.limit);
      if (!result) {
        failures.push_back(fmt::format("{}: {}", name, result.error()));
        continue;
      }
      png = std::move(*result);
      ++converted;
      if (entry) {
        // Cache errors are ignored on purpose: the PNG is already in memory, and a failed write
        // only means converting again next time.
        std::error_code ignored;
        std::filesystem::create_directories(*cache_dir, ignored);
        // A temporary name unique to this write, so threads and processes never share one.
        (void)oxv::fs::write_atomic(*entry, *png);
      }
    }
    const std::string twin = twin_name(key, *png, parts);
    parts.insert_or_assign(twin, std::move(*png));
    replaced.emplace(name, twin);
  }

  if (!replaced.empty()) {
    // Second pass over the relationship parts, resolving targets exactly as the first did.
    // Metafiles that failed are not in the map, so their relationships keep the native target.
    for (auto& [name, bytes] : parts) {
      if (!name.ends_with(".rels")) continue;
      auto owner = owner_part_for_rels(name);
      if (!owner) continue;
      std::vector<Rel> rels = decoded_rels(oxv::text::to_valid_utf8(bytes));
      bool changed = false;
      for (auto& rel : rels) {
        if (rel.external || rel.kind() != "image") continue;
        auto target = resolve_decoded_target(*owner, rel.target);
        if (!target) continue;
        auto twin = replaced.find(*target);
        if (twin == replaced.end()) continue;
        rel.target = relative_target(*owner, twin->second).value_or("/" + twin->second);
        changed = true;
      }
      // Only parts with a redirected picture are written anew; the others keep their bytes.
      // restore_template_media relies on write_rels being the serializer here, as it compares
      // against its output.
      if (changed) bytes = write_rels(rels);
    }
    // Leaves a png entry that the package already has untouched.
    content_type_defaults.try_emplace("png", "image/png");
    warnings.push_back(fmt::format(
        "检测到 {} 个 EMF/WMF 模板媒体；当前渲染链已启用 PNG 旁路（{}，新转换 {}，缓存命中 {}），原始矢量 OOXML 部件仍保留",
        metafiles.size(), converter ? converter->name() : std::string_view("本地缓存"), converted, cache_hits));
  }
  if (!failures.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "；" : "") + failures[i];
    warnings.push_back(fmt::format("{} 个 EMF/WMF 模板媒体未能生成 PNG 旁路，已安全保留原始 OOXML：{}", failures.size(), joined));
  }
  // Also true when each conversion failed: it tells that metafiles were found, not that a
  // relationship changed.
  return true;
}

// Accepts a deck only if its template parts are unchanged or differ by exactly the redirects made
// above. The sole difference allowed is in a layout's or master's relationship part; media,
// layouts and masters must be present and equal, and a theme is compared only if the deck still
// has it. Names to restore are gathered first and written at the end, so an early return changes
// nothing.
oxv::Result<std::vector<std::string>> restore_template_media(PptxDocument& deck, const PptxDocument& tmpl) {
  std::vector<std::string> marked;
  // By name, relationship parts last: the same deck always fails with the same message, and a changed
  // layout or master is named itself rather than through its relationship part.
  std::vector<std::string> names;
  for (const auto& [name, unused] : tmpl.parts) names.push_back(name);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const bool ra = a.ends_with(".rels"), rb = b.ends_with(".rels");
    // When exactly one of the two is a relationship part, the other sorts first.
    return ra != rb ? rb : a < b;
  });
  for (const auto& name : names) {
    const bool layout_or_master = name.starts_with("ppt/slideLayouts/") || name.starts_with("ppt/slideMasters/");
    const bool matters = name.starts_with("ppt/media/") || layout_or_master ||
                         (name.starts_with("ppt/theme/") && deck.parts.contains(name));
    if (!matters) continue;
    auto t_bytes = tmpl.part_bytes(name);
    if (!t_bytes) return oxv::fail("template_media_source_missing");
    auto d_bytes = deck.part_bytes(name);
    if (!d_bytes) return oxv::fail("template_media_part_missing: " + name);
    if (*t_bytes == *d_bytes) continue;
    if (!(layout_or_master && name.ends_with(".rels"))) return oxv::fail("template_media_unrelated_change: " + name);
    auto owner = owner_part_for_rels(name);
    if (!owner) return oxv::fail("template_media_owner_missing");
    if (tmpl.part_bytes(*owner) != deck.part_bytes(*owner)) return oxv::fail("template_media_owner_changed: " + *owner);
    if (!oxv::text::is_valid_utf8(*t_bytes) || !oxv::text::is_valid_utf8(*d_bytes))
      return oxv::fail("template_media_invalid_xml");
    // The template's list is the working copy: accepted redirects are applied to it, and it must
    // then serialize to the deck's bytes.
    std::vector<Rel> t_rels = decoded_rels(*t_bytes);
    const std::vector<Rel> d_rels = decoded_rels(*d_bytes);
    std::set<std::string> ids;
    for (const auto& r : t_rels) ids.insert(r.id);
    // Duplicate ids or differing lengths would make the pairing by position below meaningless.
    if (ids.size() != t_rels.size() || t_rels.size() != d_rels.size())
      return oxv::fail("template_media_relationship_conflict: " + name);
    uint64_t accepted = 0;
    for (std::size_t i = 0; i < t_rels.size(); ++i) {
      Rel& t = t_rels[i];
      const Rel& d = d_rels[i];
      if (t == d) continue;
      auto t_target = resolve_decoded_target(*owner, t.target);
      if (!t_target) return oxv::fail("template_media_target_invalid");
      auto metafile = tmpl.part_bytes(*t_target);
      if (!metafile) return oxv::fail("template_media_vector_missing");
      auto kind = vector_media_kind(*t_target, *metafile);
      if (!kind) return oxv::fail("template_media_not_vector");
      auto d_target = resolve_decoded_target(*owner, d.target);
      if (!d_target) return oxv::fail("template_media_target_invalid");
      // Recomputed from the template's own metafile, so a PNG made from another picture cannot
      // match.
      const std::string base = std::string(kTwinBase) + vector_png_cache_key(*kind, *metafile);
      // The length test keeps the subtraction in the next step from wrapping around.
      if (!d_target->starts_with(base) || !d_target->ends_with(".png") || d_target->size() < base.size() + 4)
        return oxv::fail("template_media_not_native_fallback");
      // What twin_name put between key and extension: nothing for the plain name, "_12" for a name
      // ending in "_12.png".
      const std::string_view between = std::string_view(*d_target).substr(base.size(), d_target->size() - base.size() - 4);
      if (!between.empty()) {
        const std::string_view digits = between.substr(1);
        if (!between.starts_with('_') || digits.empty() ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            digits.size() > 20)
          return oxv::fail("template_media_not_native_fallback");
        uint64_t n = 0;
        bool overflow = false;
        // Twenty digits can still exceed 64 bits, so each step is checked, and once overflow is
        // set no further arithmetic is done.
        for (char c : digits) overflow = overflow || __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n);
        if (overflow || n == 0) return oxv::fail("template_media_not_native_fallback");
        // Refuses leading zeros, which twin_name does not write: "_007" has 4 characters, but 7
        // formats as "_7" with 2.
        if (fmt::format("_{}", n).size() != between.size())
          return oxv::fail("template_media_relationship_conflict: " + name);
      }
      auto twin = deck.part_bytes(*d_target);
      // Apart from the target the two relationships must agree, the deck must still hold the
      // native metafile unchanged, and the PNG must exist and pass the header check. Otherwise
      // restoring could leave a dangling or different picture.
      if (t.external || d.external || t.kind() != "image" || t.id != d.id || t.rel_type != d.rel_type ||
          relative_target(*owner, *d_target) != d.target || deck.part_bytes(*t_target) != metafile || !twin ||
          !is_safe_png(*twin))
        return oxv::fail("template_media_not_native_fallback");
      t.target = d.target;
      ++accepted;
    }
    // No accepted redirect means that the bytes differ in something other than a relationship. The
    // comparison of the whole text catches what the pairwise check cannot see, such as extra
    // markup.
    if (accepted == 0 || write_rels(t_rels) != *d_bytes)
      return oxv::fail("template_media_not_native_serialization: " + name);
    marked.push_back(name);
  }
  std::sort(marked.begin(), marked.end());
  // Puts back the template's exact bytes, not a serialization of the parsed list, so the original
  // formatting returns too.
  for (const auto& name : marked) deck.replace_part(name, std::string(*tmpl.part_bytes(name)));
  return marked;
}

}  // namespace pptx_gen::vector_media
