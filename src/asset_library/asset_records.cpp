/*
 * Turns image files on disk into catalog records and keeps, looks up and serializes those records.
 * A scan collects candidate paths with walk_images, and build_record then opens each file, checks
 * and decodes its content and fills in an AssetRecord, which AssetCatalog::add_record merges by
 * path. One ScanBudget is passed through walking and building, so entries, bytes, pixels and time
 * count against shared totals. Decoded facts are kept in a process-wide table behind probe_lock,
 * so an unchanged file is not read again. The name tables and parsers translate between
 * enumerators and the words used in JSON and in file names.
 */
#include "asset_library/asset_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "asset_library/asset_decode.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"

namespace asset_library {

namespace fsys = std::filesystem;

namespace {

// One row per role: the name written to JSON, the coarser type that visual_json reports, the
// variant spelling, and whether records of that role count as protected evidence.
struct RoleRow {
  std::string_view name;
  std::string_view type;
  std::string_view variant;
  bool protected_role;
};

// role_row uses the enumerator's value as the index, so the rows must stay in the order of
// AssetRole and a new role needs its row at the matching place. Types are coarser than names: a
// certificate reports the type "evidence", and an unknown role reports "photo".
constexpr std::array<RoleRow, 9> kRoleRows{{
    {"logo", "logo", "Logo", true},
    {"certificate", "evidence", "Certificate", true},
    {"screenshot", "screenshot", "Screenshot", true},
    {"product-render", "product-render", "ProductRender", false},
    {"photo", "photo", "Photo", false},
    {"evidence", "evidence", "Evidence", true},
    {"diagram", "diagram", "Diagram", true},
    {"concept-visual", "concept-visual", "ConceptVisual", false},
    {"unknown", "photo", "Unknown", false},
}};

// There is no bounds check, so the role must be one of the values 0 to 8 that the table covers.
const RoleRow& role_row(AssetRole role) { return kRoleRows[static_cast<std::size_t>(role)]; }

std::optional<std::string> records_env(const char* name) { return oxv::settings::get(name); }

std::optional<fsys::path> records_user_home() {
  if (auto home = records_env("HOME")) return fsys::path(*home);
  if (auto profile = records_env("USERPROFILE")) return fsys::path(*profile);
  return std::nullopt;
}

// Joins seconds and nanoseconds into one number for the cache comparison: 2 s and 5 ns give
// 2000000005. Times before 1970 all become 0, because a negative count would wrap when cast to
// unsigned.
std::uint64_t records_mtime_ns(const struct stat& st) {
  const auto seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  const auto nanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1'000'000'000ull + static_cast<std::uint64_t>(nanos);
}

// What one full read and decode of a file established. The size and mtime are the condition for
// reuse: build_record_from_open takes the other fields from here only while both still match the
// open file.
struct AssetProbe {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::string mime;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Guards probe_table. It is held for the lookup and again for the store, but not while a file is
// read or decoded, so two threads may decode the same file at once and the later store simply
// overwrites the earlier.
std::mutex& probe_lock() {
  static std::mutex lock;
  return lock;
}

// Keyed by the path string that build_record_from_open is given, which is the canonical path when
// the call comes through build_record.
std::unordered_map<std::string, AssetProbe>& probe_table() {
  static std::unordered_map<std::string, AssetProbe> table;
  return table;
}

// A cheap filter on the name alone, ignoring ASCII case. The real format is decided later from the
// bytes, so a JPEG named ".png" passes here and still gets the mime "image/jpeg".
bool records_image_extension(const fsys::path& path) {
  const auto ext = oxv::text::ascii_lower(path.extension().string());
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

std::string records_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::string_view role_name(AssetRole role) { return role_row(role).name; }
std::string_view asset_type(AssetRole role) { return role_row(role).type; }
std::string_view role_variant_name(AssetRole role) { return role_row(role).variant; }
bool is_protected(AssetRole role) { return role_row(role).protected_role; }

std::string_view source_name(AssetSource source) {
  switch (source) {
    case AssetSource::user: return "user";
    case AssetSource::official_website: return "official-website";
    case AssetSource::generated: return "generated";
  }
  // Reached only for a value outside the enumerators.
  return "user";
}

// Ranks sources by enumerator value: 0 gives 300, 1 gives 200, 2 gives 100. Reordering AssetSource
// would therefore change which duplicate add_record keeps.
std::uint16_t source_priority(AssetSource source) {
  return static_cast<std::uint16_t>(300 - 100 * static_cast<int>(source));
}

std::string_view source_prefix(AssetSource source) {
  switch (source) {
    case AssetSource::user: return "user";
    case AssetSource::official_website: return "web";
    case AssetSource::generated: return "gen";
  }
  return "user";
}

std::string_view treatment_name(AssetTreatment treatment) {
  switch (treatment) {
    case AssetTreatment::preserve: return "preserve";
    case AssetTreatment::crop: return "crop";
    case AssetTreatment::regenerate: return "regenerate";
  }
  return "preserve";
}

std::string_view fit_name(AssetFit fit) { return fit == AssetFit::contain ? "contain" : "cover"; }

// Empty strings are left out, so a reader sees an absent member rather than "". crop_safe has
// three states: true and false are both written, and only an unset value is omitted.
oxv::Json inspection_to_json(const AssetInspection& inspection) {
  oxv::Json out = oxv::Json::object();
  if (!inspection.subject.empty()) out["subject"] = inspection.subject;
  if (!inspection.visible_text.empty()) out["visible_text"] = inspection.visible_text;
  if (inspection.crop_safe) out["crop_safe"] = *inspection.crop_safe;
  if (!inspection.prompt_seed.empty()) out["prompt_seed"] = inspection.prompt_seed;
  if (!inspection.reason.empty()) out["reason"] = inspection.reason;
  return out;
}

oxv::Json record_to_json(const AssetRecord& record) {
  oxv::Json out = oxv::Json::object();
  out["id"] = record.id;
  out["path"] = record.path;
  out["source"] = source_name(record.source);
  if (record.source_url) out["source_url"] = *record.source_url;
  if (record.source_page) out["source_page"] = *record.source_page;
  if (record.source_asset_id) out["source_asset_id"] = *record.source_asset_id;
  out["role"] = role_name(record.role);
  out["treatment"] = treatment_name(record.treatment);
  out["fit"] = fit_name(record.fit);
  out["focal_point"] = record.focal_point;
  out["protected_evidence"] = record.protected_evidence;
  out["width"] = record.width;
  out["height"] = record.height;
  out["mime"] = record.mime;
  out["sha256"] = record.sha256;
  if (!record.label.empty()) out["label"] = record.label;
  if (!record.tags.empty()) out["tags"] = record.tags;
  if (record.inspection) out["inspection"] = inspection_to_json(*record.inspection);
  return out;
}

// The form a deck page refers to. asset_id prefers the identifier the asset had at its source and
// falls back to the library's own, while library_asset_id carries the library's in both cases.
oxv::Json visual_json(const AssetRecord& record) {
  oxv::Json out = oxv::Json::object();
  out["asset_id"] = record.source_asset_id ? *record.source_asset_id : record.id;
  out["library_asset_id"] = record.id;
  out["asset_type"] = asset_type(record.role);
  out["asset_treatment"] = treatment_name(record.treatment);
  out["fit"] = fit_name(record.fit);
  out["focal_point"] = record.focal_point;
  out["protected_evidence"] = record.protected_evidence;
  // An image to be regenerated is named by reference_path instead of path, since the existing file
  // is only the model for a new one. Its source is given as "generated" whatever record.source
  // says.
  if (record.treatment == AssetTreatment::regenerate) {
    out["source"] = "generated";
    out["reference_path"] = record.path;
    // Trimming serves only the test for a blank seed; the prompt is written with its original
    // spacing.
    if (record.inspection && !oxv::text::trim(record.inspection->prompt_seed).empty())
      out["prompt"] = record.inspection->prompt_seed;
  } else {
    out["source"] = "local";
    out["path"] = record.path;
  }
  if (record.source_url) out["source_url"] = *record.source_url;
  if (record.source_page) out["source_page"] = *record.source_page;
  return out;
}

// Falls back to the path as given when it can't be resolved, for example because the file no
// longer exists. Such a key matches only a record stored under exactly the same string.
std::string path_key(const fsys::path& path) {
  if (auto canonical = oxv::fs::canonical(path)) return canonical->string();
  return path.string();
}

// Keeps one copy of each text in order of first appearance, so a warning that recurs during a scan
// is listed once.
void AssetCatalog::warn(std::string text) {
  if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) warnings.push_back(std::move(text));
}

// Holds one record per path. A full catalog drops the newcomer before looking for duplicates, so
// at that point it can't replace an existing record either.
void AssetCatalog::add_record(AssetRecord record) {
  if (assets.size() >= kMaxCatalogAssets) return;
  // Records carry their canonical path already: only the newcomer's key is worked out on disk.
  const std::string key = path_key(record.path);
  for (auto& existing : assets) {
    if (existing.path != key) continue;
    // Only a strictly higher priority replaces, so on a tie the first record stays. With
    // priorities 300 and 200, a record of 300 displaces one of 200 whichever way round they
    // arrive. The replacement takes over the old position in the list.
    if (source_priority(record.source) > source_priority(existing.source)) existing = std::move(record);
    return;
  }
  assets.push_back(std::move(record));
}

// The pointer refers into the catalog's own list. Don't keep it across add_record, which may
// overwrite that record or grow the list; asset_for_path returns a copy instead.
const AssetRecord* AssetCatalog::find_by_path(const fsys::path& path) const {
  const std::string key = path_key(path);
  for (const auto& record : assets)
    if (record.path == key) return &record;
  return nullptr;
}

// Can return several records, because build_record_from_open derives the id from source and
// content: two copies of one image at different paths share an id. A blank identifier matches
// nothing. The pointers have the same lifetime as those of find_by_path.
std::vector<const AssetRecord*> AssetCatalog::find_by_identifier(std::string_view identifier) const {
  std::vector<const AssetRecord*> out;
  const auto wanted = oxv::text::trim(identifier);
  if (wanted.empty()) return out;
  for (const auto& record : assets)
    if (asset_matches_identifier(record, wanted)) out.push_back(&record);
  return out;
}

// The comparison is exact, including case; find_by_identifier trims the identifier before calling.
bool asset_matches_identifier(const AssetRecord& asset, std::string_view identifier) {
  return asset.id == identifier || (asset.source_asset_id && *asset.source_asset_id == identifier);
}

std::optional<AssetRecord> asset_for_path(std::string_view path, const AssetCatalog& catalog) {
  if (const auto* record = catalog.find_by_path(fsys::path(std::string(path)))) return *record;
  return std::nullopt;
}

// OXVANTIS_HOME stands for the whole ".oxvantis" folder, so only "office" is appended to it,
// whereas a user home gets both parts. With none of the variables set there is no result, and
// callers must cope with that.
std::optional<fsys::path> office_home() {
  if (auto home = records_env("OXVANTIS_HOME")) return fsys::path(*home) / "office";
  if (auto home = records_user_home()) return *home / ".oxvantis" / "office";
  return std::nullopt;
}

std::optional<fsys::path> generated_images_dir() {
  if (auto home = office_home()) return *home / "generated-images";
  return std::nullopt;
}

// Ignores OXVANTIS_HOME on purpose of the lookup: it names the folder under the user's home even
// when generated_images_dir points elsewhere. Without that variable the two give the same path.
std::optional<fsys::path> home_generated_images_dir() {
  if (auto home = records_user_home()) return *home / ".oxvantis" / "office" / "generated-images";
  return std::nullopt;
}

// Accepts synonyms, ignoring surrounding space and ASCII case: " Credential " gives certificate.
// An unrecognized word gives no value, which differs from the word "unknown", a role in its own
// right.
std::optional<AssetRole> parse_role(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string word = oxv::text::ascii_lower(oxv::text::trim(*text));
  if (word == "logo") return AssetRole::logo;
  if (word == "certificate" || word == "credential" || word == "qualification") return AssetRole::certificate;
  if (word == "screenshot" || word == "product-screenshot" || word == "ui") return AssetRole::screenshot;
  if (word == "product-render" || word == "render") return AssetRole::product_render;
  if (word == "photo") return AssetRole::photo;
  if (word == "evidence") return AssetRole::evidence;
  if (word == "diagram") return AssetRole::diagram;
  if (word == "concept-visual" || word == "generated") return AssetRole::concept_visual;
  if (word == "unknown") return AssetRole::unknown;
  return std::nullopt;
}

std::optional<AssetSource> parse_source(std::string_view text) {
  const std::string word = oxv::text::ascii_lower(oxv::text::trim(text));
  if (word == "user" || word == "upload" || word == "local") return AssetSource::user;
  if (word == "official-website" || word == "website" || word == "web") return AssetSource::official_website;
  if (word == "generated" || word == "gpt-image") return AssetSource::generated;
  return std::nullopt;
}

// Looks for each word anywhere in the text, not just at word borders, and the first group with a
// hit wins. "workflow-screenshot" is therefore a screenshot, as that group comes before diagram.
// Photo, concept visual and unknown have no words and can only come from the fallback.
AssetRole infer_role(std::string_view text, AssetRole fallback) {
  struct Group {
    AssetRole role;
    std::vector<std::string_view> words;
  };
  // The order of the groups decides between competing matches. Words must be written in lower
  // case, because they are compared with lowercased text.
  static const std::vector<Group> groups{
      {AssetRole::logo, {"logo", "标志", "标识", "品牌字"}},
      {AssetRole::certificate,
       {"certificate", "credential", "qualification", "证书", "资质", "专利", "软著", "iso9001", "iso-9001"}},
      {AssetRole::screenshot, {"screenshot", "screen-shot", "界面", "截图", "后台", "dashboard", "ui-"}},
      {AssetRole::product_render, {"render", "product-shot", "产品图", "产品渲染", "设备图"}},
      {AssetRole::evidence, {"evidence", "proof", "数据证据", "检测报告", "报告截图"}},
      {AssetRole::diagram, {"diagram", "architecture", "workflow", "流程", "架构", "拓扑"}},
  };
  const std::string lower = oxv::text::ascii_lower(text);
  for (const auto& group : groups)
    for (auto word : group.words)
      if (lower.find(word) != std::string::npos) return group.role;
  return fallback;
}

// Splits at white space and the listed ASCII and full-width punctuation, lowercases ASCII letters
// and keeps the first occurrence of each piece. "Acme_logo-v2.Logo" gives "acme", "logo", "v2".
// Pieces under two characters are dropped, counted in characters rather than bytes, so a
// two-character Chinese word stays.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    const std::string trimmed(oxv::text::trim(piece));
    piece.clear();
    if (oxv::text::char_count(trimmed) < 2) return;
    std::string lower = oxv::text::ascii_lower(trimmed);
    if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto at = oxv::text::char_at(text, i);
    const char32_t c = at.c;
    // A reported length of 0 still advances by one byte; otherwise the loop would never end.
    const std::size_t len = at.len == 0 ? 1 : at.len;
    const bool separator = oxv::text::is_white_space(c) || c == U',' || c == U'-' || c == U'.' || c == U'/' || c == U':' ||
                           c == U'\\' || c == U'_' || c == U'。' || c == U'，' || c == U'：';
    if (separator)
      flush();
    else
      piece.append(text.substr(i, len));
    i += len;
  }
  // The last piece has no separator after it and would be lost without this call.
  flush();
  return out;
}

ScanBudget::ScanBudget() : started_(std::chrono::steady_clock::now()) {}

// Counts one directory entry and is the place where elapsed time is checked, so a long decode
// isn't interrupted; the time limit takes effect at the next entry. The steady clock keeps changes
// to the system time out of the measurement.
std::optional<std::string> ScanBudget::tick() {
  if (std::chrono::steady_clock::now() - started_ > kMaxTime) return "asset scan time budget exhausted";
  if (entries_ >= kMaxEntries) return "asset scan entry budget exhausted";
  ++entries_;
  return std::nullopt;
}

std::optional<std::string> ScanBudget::charge_bytes(std::uint64_t bytes) {
  // The first test also keeps the sum from overflowing, since bytes_ never exceeds kMaxBytes. A
  // refused charge adds nothing, so a smaller file may still fit afterwards.
  if (bytes > kMaxBytes || bytes_ + bytes > kMaxBytes) return "asset scan byte budget exhausted";
  bytes_ += bytes;
  return std::nullopt;
}

// Separates an image that is unacceptable by itself (zero or too many pixels) from one that merely
// no longer fits the running total. A 4000 by 3000 image charges 12000000 pixels. The sides must
// be small enough for their product to fit 64 bits, which 32-bit values are.
std::optional<std::string> ScanBudget::charge_pixels(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t pixels = width * height;
  if (pixels == 0 || pixels > kMaxImagePixels) return "asset pixel dimensions rejected";
  if (pixels_ + pixels > kMaxPixels) return "asset scan pixel budget exhausted";
  pixels_ += pixels;
  return std::nullopt;
}

// Appends image paths to files, depth first, until the limit, the depth or the budget stops it.
// limit applies to the whole list, including paths already in it on entry. A starting path that is
// itself a file is added as given, without the checks made on directory entries.
void walk_images(const fsys::path& path, const fsys::path& root, int depth, std::size_t limit, ScanBudget& budget,
                 std::vector<fsys::path>& files, std::vector<std::string>& warnings) {
  if (depth > kMaxWalkDepth || files.size() >= limit) return;
  std::error_code ec;
  if (fsys::is_regular_file(path, ec)) {
    if (records_image_extension(path)) files.push_back(path);
    return;
  }
  std::vector<fsys::path> entries;
  // The directory is listed completely before sorting, so the visiting order, and with it which
  // files fall under the limit, doesn't depend on the file system. A folder that can't be opened
  // yields an empty list and no warning.
  for (fsys::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(),
            [](const fsys::path& a, const fsys::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& entry : entries) {
    if (files.size() >= limit) break;
    if (auto message = budget.tick()) {
      warnings.push_back(*message);
      // Leaves this directory only. Enclosing levels stop at their own next tick and may add the
      // same text again.
      break;
    }
    // Reads the entry itself rather than a link's target, which is what lets links be recognized
    // and skipped below. Not following them also keeps the walk out of link cycles.
    const auto status = fsys::symlink_status(entry, ec);
    if (ec) continue;
    if (fsys::is_symlink(status)) {
      warnings.push_back("asset symlink ignored: " + entry.string());
      continue;
    }
    const auto canonical = oxv::fs::canonical(entry);
    if (!canonical) continue;
    if (!oxv::fs::is_within(*canonical, root)) {
      warnings.push_back("asset path escaped root and was ignored: " + entry.string());
      continue;
    }
    if (fsys::is_directory(status)) {
      const auto name = entry.filename().string();
      if (name == ".git" || name == "node_modules" || name == "target") continue;
      walk_images(*canonical, root, depth + 1, limit, budget, files, warnings);
    } else if (fsys::is_regular_file(status) && records_image_extension(entry)) {
      files.push_back(*canonical);
    }
  }
}

BuildRecordResult build_record(const fsys::path& file, AssetSource source, std::optional<AssetRole> role,
                               ScanBudget& budget) {
  auto fail = [](std::string message) { return BuildRecordResult{std::nullopt, std::move(message)}; };
  const auto canonical = oxv::fs::canonical(file);
  if (!canonical) return fail("asset inaccessible " + file.string() + ": " + canonical.error());
  const std::string shown = canonical->string();
  // Opened once, without blocking: the checks and the read concern the same regular file, and a FIFO
  // swapped in never stalls the build.
  const int fd = ::open(shown.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("asset metadata " + shown + ": " + records_error_text(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // The callee doesn't close fd; closer does so after it returns, whether or not a record was
  // built.
  return build_record_from_open(fd, *canonical, source, role, budget);
}

// Expects an open descriptor positioned for reading and leaves closing it to the caller. Returns
// either a record or a message. shown_path is used for messages, the cache key, the label and the
// record's path, but is never opened here.
BuildRecordResult build_record_from_open(int fd, const fsys::path& shown_path, AssetSource source,
                                         std::optional<AssetRole> role, ScanBudget& budget) {
  auto fail = [](std::string message) { return BuildRecordResult{std::nullopt, std::move(message)}; };
  const std::string shown = shown_path.string();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("asset metadata " + shown + ": " + records_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size == 0 || size > kMaxImageFileBytes) return fail("asset size rejected: " + shown);
  const std::uint64_t mtime = records_mtime_ns(st);

  std::optional<AssetProbe> probe;
  {
    std::lock_guard guard(probe_lock());
    const auto it = probe_table().find(shown);
    if (it != probe_table().end() && it->second.size == size && it->second.mtime_ns == mtime) probe = it->second;
  }
  if (probe) {
    // A cache hit charges pixels but no bytes, as nothing is read.
    if (auto message = budget.charge_pixels(probe->width, probe->height)) return fail(*message);
  } else {
    if (auto message = budget.charge_bytes(size)) return fail(*message);
    const int flags = ::fcntl(fd, F_GETFL);
    // Blocking mode is restored for the read; by now the descriptor is known to be a regular file,
    // so waiting on a pipe is ruled out.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The limit is passed again because the file may have grown since fstat reported its size.
    auto bytes = oxv::fs::read_open_file(fd, kMaxImageFileBytes);
    if (!bytes) return fail("asset read " + shown + ": " + bytes.error().cause);
    const auto format = detect_asset_format(*bytes);
    if (!format) return fail("asset format " + shown + ": " + format.error());
    if (*format != "png" && *format != "jpeg" && *format != "webp") return fail("asset format rejected: " + shown);
    const auto dims = read_asset_dimensions(*bytes, *format);
    if (!dims) return fail("asset dimensions " + shown + ": " + dims.error());
    if (dims->width > kMaxImageSide || dims->height > kMaxImageSide) return fail("asset dimensions rejected: " + shown);
    // Side lengths and the pixel budget are checked before decoding, so an oversized image is
    // refused without the cost of unpacking it. An image that then fails to decode has still used
    // up its share.
    if (auto message = budget.charge_pixels(dims->width, dims->height)) return fail(*message);
    if (auto error = decode_asset_image(*bytes, *format, kMaxImageSide, kMaxDecodeBytes)) {
      if (error->kind == AssetDecodeFailure::setup) return fail("asset decode setup " + shown + ": " + error->text);
      return fail("asset decode " + shown + ": " + error->text);
    }
    // Only a fully decoded image gets this far, so failures aren't cached and a bad file is read
    // again next time. Size and mtime are those taken before the read, so a later change to either
    // forces a new read.
    probe = AssetProbe{size,
                       mtime,
                       *format == "webp" ? "image/webp" : *format == "jpeg" ? "image/jpeg" : "image/png",
                       oxv::crypto::sha256_hex(*bytes),
                       dims->width,
                       dims->height};
    std::lock_guard guard(probe_lock());
    auto& table = probe_table();
    // Makes room only when a new key would exceed kProbeCacheEntries; refreshing a known path
    // evicts nothing. The entry removed is whichever the hash table lists first, not the oldest.
    if (table.size() > kProbeCacheEntries - 1 && !table.contains(shown)) table.erase(table.begin());
    table[shown] = *probe;
  }

  AssetRecord record;
  // The first 16 hex digits of the hash make the id depend on content and source, not on location,
  // so moving a file keeps its id and editing it changes it.
  record.id = std::string(source_prefix(source)) + "-" + probe->sha256.substr(0, 16);
  record.path = shown;
  record.source = source;
  const std::string stem = shown_path.stem().string();
  // A stem that isn't valid UTF-8 becomes an empty label. Tags are then empty too, and the role
  // falls back to photo unless the caller gave one.
  record.label = oxv::text::is_valid_utf8(stem) ? stem : std::string();
  record.tags = tokens(record.label);
  record.role = role ? *role : infer_role(record.label, AssetRole::photo);
  if (is_protected(record.role)) {
    record.protected_evidence = true;
    record.treatment = AssetTreatment::preserve;
    record.fit = AssetFit::contain;
  } else if (record.role == AssetRole::unknown) {
    // An unknown role is shown whole and unaltered like protected ones, but isn't marked as
    // protected evidence.
    record.treatment = AssetTreatment::preserve;
    record.fit = AssetFit::contain;
  } else {
    record.treatment = AssetTreatment::crop;
    record.fit = AssetFit::cover;
  }
  record.width = probe->width;
  record.height = probe->height;
  record.mime = probe->mime;
  record.sha256 = probe->sha256;
  return BuildRecordResult{std::move(record), {}};
}

// Counts stored entries, including those whose file has since changed or gone, as entries leave
// the table only by eviction.
std::size_t probe_cache_size() {
  std::lock_guard guard(probe_lock());
  return probe_table().size();
}

}  // namespace asset_library
