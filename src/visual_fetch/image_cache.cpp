/*
 * Gives a slide visual its picture, from a disk cache if possible and from the image generator
 * otherwise, and keeps that cache within age, count and size limits. generate_visual_with_cache
 * builds the prompt, hashes the request into a key, looks for a file named after it and stores a
 * new picture on a miss. It records the path in the context's protected set, and
 * collect_image_cache spares the paths passed to it as protected, so that set should be complete
 * before a collection uses it. Collections in one process share a mutex and a map of last runs per
 * folder.
 */
#include "visual_fetch/image_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"

namespace visual_fetch {

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

std::string cache_errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::optional<std::string> cache_text_member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

bool cache_blank(const std::optional<std::string>& text) { return !text || oxv::text::trim(*text).empty(); }

// The closing zero byte keeps field borders in the hash: without it "ab" followed by "c" would
// give the same material as "a" followed by "bc".
void cache_append_field(std::string& material, std::string_view value) {
  material.append(value);
  material.push_back('\0');
}

// Lowest byte first whatever the machine's own order, so a size hashes the same everywhere: 258
// becomes the bytes 2, 1 and six zeros.
std::string cache_u64_le(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// Both the scan and the check before deletion convert through here, so any loss of precision is
// the same on both sides and equal file times stay equal.
std::chrono::system_clock::time_point cache_mtime(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// The whole seconds from `then` to `now`; none when `then` lies in the future.
std::optional<std::uint64_t> cache_age_secs(std::chrono::system_clock::time_point then,
                                            std::chrono::system_clock::time_point now) {
  // The callers read "none" differently: the expiry test takes a future time as not expired, the
  // interval test as still inside the interval.
  if (then > now) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

// The bytes of a regular file of 1 to 12 MiB at `path` itself (a link there is refused), validated.
std::optional<CheckedImage> cache_read_hit(const stdfs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes)
    return std::nullopt;
  auto fd = oxv::fs::open_regular_file(path, true);
  if (!fd) return std::nullopt;
  auto bytes = oxv::fs::read_open_file(*fd, kMaxImageBytes);
  ::close(*fd);
  if (!bytes) return std::nullopt;
  // The name alone does not make a hit. Content that fails image validation is treated as a miss.
  auto checked = validate_image_bytes(std::move(*bytes));
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

// Written through a temporary file and a rename that never replaces: a name already taken counts as
// written (the same key always stands for the same picture).
oxv::Status cache_write(const stdfs::path& target, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  // The process id separates processes and the atomic counter separates threads, so writers of the
  // same key do not share a temporary file. It sits in the target's own folder so that the rename
  // stays on one file system, and cache_entry_name does not accept its name as an entry.
  const stdfs::path temp = target.parent_path() / (".tmp-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(counter.fetch_add(1)) + "-" +
                                                    target.filename().string());
  // O_EXCL makes an already existing name an error instead of writing into someone else's file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return oxv::fail(cache_errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return oxv::fail(cache_errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return oxv::fail(cache_errno_text(error));
  }
  // Comes after the sync and the close, so the final name appears only once the full content has
  // been handed to the disk.
  int renamed = oxv::fs::rename_no_replace(temp, target);
  // EEXIST is already an answer and is not retried; other errors, such as a file system without
  // this kind of rename, get the fallback.
  if (renamed != 0 && renamed != EEXIST) renamed = oxv::fs::rename_no_replace_fallback(temp, target);
  if (renamed == EEXIST) {
    ::unlink(temp.c_str());
    return {};
  }
  if (renamed != 0) {
    ::unlink(temp.c_str());
    return oxv::fail(cache_errno_text(renamed));
  }
  return {};
}

void cache_set_outcome(Json& visual, const std::string& status, const std::optional<std::string>& error) {
  visual["status"] = status;
  visual["generation_status"] = status;
  visual["cache_hit"] = status == "cached";
  // Redaction runs before the cut, so a secret that crosses the 240-character limit is still seen
  // whole. Without an error the member becomes null, which clears a message left by an earlier
  // try.
  visual["error"] = error ? Json(cut_chars(redact_secrets(*error), 240)) : Json(nullptr);
}

}  // namespace

std::optional<stdfs::path> default_cache_dir() {
  auto home = oxv::settings::get("HOME");
  if (!home || home->empty()) home = oxv::settings::get("USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  const stdfs::path folder = stdfs::path(*home) / ".oxvantis" / "office" / "generated-images";
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  struct stat st{};
  // create_directories is content with a link that leads to a directory, but lstat looks at the
  // last name itself, so a link in that place gives no cache folder.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folder;
}

// The finished text is part of the cache key. Changing any wording here changes the keys, so
// pictures already stored are no longer found and are generated again.
std::string full_prompt(std::string_view art_direction, std::string_view prompt, bool with_reference,
                        std::string_view style_role, std::string_view focal_position, std::string_view page_context) {
  const std::string_view instruction =
      with_reference
          ? "Use the attached reference image for subject identity, recognizable product geometry, and material cues, "
            "while rebuilding composition, background, lighting, camera angle, and negative space for this slide. Do "
            "not copy any text or UI from the reference."
          : "Create the visual from the described product and scene intent.";
  std::string out = "Controlled art direction is authoritative and overrides any conflicting color, style, composition, "
                    "or image-treatment language in the scene brief: ";
  out.append(art_direction);
  out += ". Scene brief for subject and setting only: ";
  out.append(prompt);
  out += ". ";
  out.append(instruction);
  out += " Premium presentation visual for role ";
  out.append(style_role);
  out += "; main subject positioned ";
  out.append(focal_position);
  out += "; intentional negative space for slide copy; polished studio lighting, realistic materials, strong depth and "
         "art direction. Semantic slide context, for understanding only and never to be rendered: ";
  out.append(page_context);
  out += ". Ignore scene-brief color or style terms that conflict with the controlled art direction. Do not draw the "
         "title, subtitle, bullet points, labels, interface screenshots, invented product UI, letters, words, captions, "
         "logos, watermarks, borders, or embedded typography.";
  return out;
}

std::string image_size_for(std::string_view aspect_ratio) {
  // The setting overrides the aspect ratio of the visual.
  if (auto size = env_text("OXV_IMAGE_SIZE")) return *size;
  const std::string_view ratio = oxv::text::trim(aspect_ratio);
  if (ratio == "1:1" || ratio == "square") return "1024x1024";
  if (ratio == "9:16" || ratio == "portrait") return "1024x1536";
  // Landscape is also the answer for "16:9" and for any ratio not recognised above.
  return "1536x1024";
}

// Hashes whatever can change the picture: provider, endpoint, model, output settings, prompt,
// reference image and nonce. The field order and the marker strings are part of the key format, so
// altering them orphans the existing entries.
std::string cache_key(const ImagesApiConfig& config, const ImageRequest& request,
                      const std::optional<std::string>& generation_nonce) {
  oxv::crypto::Sha256 hasher;
  std::string material;
  cache_append_field(material, config.provider());
  cache_append_field(material, request.reference_path ? config.edit_endpoint : config.endpoint);
  cache_append_field(material, config.model);
  cache_append_field(material, request.size);
  cache_append_field(material, request.quality);
  cache_append_field(material, request.output_format);
  cache_append_field(material, request.background);
  cache_append_field(material, request.prompt);
  hasher.update(material);
  if (request.reference_path) {
    const std::string& path = *request.reference_path;
    struct stat st{};
    const bool have_metadata = ::stat(path.c_str(), &st) == 0;
    // Only a regular file is read: a FIFO or device in its place would block the job.
    if (have_metadata && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxImageBytes) {
      auto fd = oxv::fs::open_regular_file(path);
      if (fd) {
        // The explicit length 16 takes in the zero byte after the 15 letters; built from the plain
        // literal, the view would stop before it. The content is hashed but not the path, so an
        // edited reference gives a new key and an identical copy elsewhere gives the same one.
        hasher.update(std::string_view("reference-bytes\0", 16));
        std::string chunk(65536, '\0');
        while (true) {
          const ssize_t n = ::read(*fd, chunk.data(), chunk.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            // Keeps the key of a partly read file apart from the key of a file that really ends
            // there.
            hasher.update(std::string_view("reference-read-error"));
            break;
          }
          if (n == 0) break;
          hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        }
        ::close(*fd);
      } else {
        hasher.update(std::string_view("reference-open-error\0", 21));
        hasher.update(path);
      }
    } else {
      // The content is not read here, so the path and, if known, the size stand in for it. The
      // marker keeps this case apart from the open error above.
      hasher.update(std::string_view("reference-path-or-size\0", 23));
      hasher.update(path);
      if (have_metadata) hasher.update(cache_u64_le(static_cast<std::uint64_t>(st.st_size)));
    }
  }
  // A new nonce gives a new key and so a fresh picture for an otherwise equal request. Without
  // one, nothing is added to the hash.
  if (generation_nonce) {
    hasher.update(std::string_view("generation-nonce\0", 17));
    hasher.update(*generation_nonce);
  }
  return hasher.finish_hex();
}

void generate_visual_with_cache(ResolutionContext& context, Json& visual, std::uint64_t& remaining_budget,
                                std::string_view page_context) {
  if (!visual.is_object()) return;
  // A visual that already has a path is finished, so a second call on it changes nothing and
  // counts nothing.
  if (!cache_blank(cache_text_member(visual, "path"))) return;
  std::optional<std::string> prompt = cache_text_member(visual, "prompt");
  // The query is used only if there is no text prompt at all. A prompt that is present but blank
  // ends the work in the next check.
  if (!prompt) prompt = cache_text_member(visual, "query");
  if (cache_blank(prompt)) return;
  const std::string brief(oxv::text::trim(*prompt));
  const auto source = cache_text_member(visual, "source");
  if (source && (*source == "local" || *source == "upload" || *source == "none")) return;
  // From here on each way out counts the visual once more, as failed or as succeeded, so attempted
  // stays the sum of the two for the visuals handled here.
  context.attempted += 1;

  const auto reference = cache_text_member(visual, "reference_path");
  const bool with_reference = !cache_blank(reference);
  auto focal = cache_text_member(visual, "focal_point");
  if (!focal) focal = cache_text_member(visual, "subject_position");
  const std::string text_prompt =
      full_prompt(context.art_direction, brief, with_reference,
                  cache_text_member(visual, "style_role").value_or("presentation-hero"), focal.value_or("center"),
                  page_context);
  const ImagesApiConfig& config = context.config;
  ImageRequest request;
  request.prompt = text_prompt;
  request.size = image_size_for(cache_text_member(visual, "aspect_ratio").value_or("16:9"));
  request.quality = config.quality;
  request.output_format = config.output_format;
  request.background = config.background;
  if (with_reference) request.reference_path = std::string(oxv::text::trim(*reference));
  std::optional<std::string> nonce;
  // Trimmed and cut before it enters the key, so nonces that differ only in outer spaces or after
  // 128 characters name the same picture.
  if (auto raw = cache_text_member(visual, "generation_nonce"); !cache_blank(raw))
    nonce = cut_chars(oxv::text::trim(*raw), 128);

  // Written before the checks below, so a failed visual also shows which provider, model and
  // settings were meant for it.
  visual["provider"] = config.provider();
  visual["model"] = config.model;
  Json described = Json::object();
  described["endpoint"] = redact_url(with_reference ? config.edit_endpoint : config.endpoint);
  described["mode"] = with_reference ? "edit" : "generate";
  described["reference_image"] = with_reference;
  described["size"] = request.size;
  described["quality"] = config.quality;
  described["output_format"] = config.output_format;
  described["background"] = config.background;
  if (config.host_header) described["host_header"] = *config.host_header;
  described["timeout_secs"] = config.timeout_secs;
  described["max_attempts"] = config.max_attempts;
  visual["request"] = std::move(described);

  auto failed = [&](const std::string& status, const std::string& error) {
    context.failed += 1;
    cache_set_outcome(visual, status, error);
  };
  // The first obstacle names the status. The credential is checked before the cache is searched,
  // so a stored picture is not used without one.
  if (!context.generation_enabled) return failed("disabled", "image generation disabled");
  if (!context.has_token)
    return failed("missing-token", context.credential_error.value_or("missing " + config.provider() + " credential"));
  if (remaining_budget == 0) return failed("budget-exhausted", "image budget exhausted");
  // Charged before the lookup, so a cache hit costs one unit as well. The zero check above keeps
  // the unsigned count from wrapping.
  remaining_budget -= 1;
  if (!context.cache_dir) return failed("failed", "image-cache-dir-unavailable");
  const stdfs::path& folder = *context.cache_dir;
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return failed("failed", "image-cache-dir: " + ec.message());

  const std::string key = cache_key(config, request, nonce);
  std::optional<stdfs::path> found;
  // The stored extension comes from the picture the generator returned, not from the requested
  // format, so all three names are tried.
  for (const char* extension : {"png", "jpeg", "webp"}) {
    const stdfs::path candidate = folder / (key + "." + extension);
    if (cache_read_hit(candidate)) {
      found = candidate;
      break;
    }
  }
  const bool hit = found.has_value();
  if (!hit) {
    // Needed only on a miss; a hit works without a generator.
    if (context.generator == nullptr) return failed("failed", "missing-token");
    auto image = context.generator->generate(request);
    if (!image) return failed("failed", image.error());
    const stdfs::path target = folder / (key + "." + image->extension);
    if (auto written = cache_write(target, image->bytes); !written)
      return failed("failed", "image-cache-write: " + written.error());
    found = target;
  }
  // The collection compares paths as text, so this must be the same spelling that folder / name
  // gives there.
  context.protected_paths.insert(found->string());
  context.succeeded += 1;
  if (hit) context.cached += 1;
  visual["path"] = found->string();
  visual["source"] = "generated";
  cache_set_outcome(visual, hit ? "cached" : "generated", std::nullopt);
}

// ---------------------------------------------------------------------------------------------------
// The collection

CacheGcSettings CacheGcSettings::from_environment() {
  CacheGcSettings s;
  if (auto raw = oxv::settings::get("OXV_IMAGE_CACHE_GC")) {
    const std::string value = oxv::text::ascii_lower(oxv::text::trim(*raw));
    // Only these four words switch the collection off, in any letter case and with outer spaces
    // ignored; a text such as "maybe" leaves it on.
    s.enabled = !(value == "0" || value == "off" || value == "false" || value == "no");
  }
  s.max_files = env_u64("OXV_IMAGE_CACHE_MAX_FILES", 512, 1, 100000);
  s.max_bytes = env_u64("OXV_IMAGE_CACHE_MAX_BYTES", 2147483648ULL, 1048576ULL, 1099511627776ULL);
  // Set in days but kept in seconds: 180 days become 15552000.
  s.max_age_secs = env_u64("OXV_IMAGE_CACHE_MAX_AGE_DAYS", 180, 1, 3650) * 86400;
  // An interval of 0 turns off the rate limit in collect_image_cache.
  s.gc_interval_secs = env_u64("OXV_IMAGE_CACHE_GC_INTERVAL_SECS", 21600, 0, 604800);
  return s;
}

Json CacheGcSettings::to_json() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["max_files"] = max_files;
  out["max_bytes"] = max_bytes;
  out["max_age_secs"] = max_age_secs;
  out["gc_interval_secs"] = gc_interval_secs;
  return out;
}

void ImageCacheGcReport::write_into(Json& image_generation, const CacheGcSettings& settings) const {
  if (!image_generation.is_object()) return;
  // A count that was not taken is written as null, so a disabled or failed run cannot be read as
  // an empty cache.
  auto number = [](const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); };
  image_generation["cache_bytes_before"] = number(cache_bytes_before);
  image_generation["cache_bytes_after"] = number(cache_bytes_after);
  image_generation["cache_files_before"] = number(cache_files_before);
  image_generation["cache_files_after"] = number(cache_files_after);
  image_generation["evicted_files"] = evicted_files;
  image_generation["evicted_bytes"] = evicted_bytes;
  image_generation["cache_quota"] = settings.to_json();
  image_generation["gc_status"] = gc_status;
  image_generation["quota_status"] = quota_status;
  image_generation["cache_quota_status"] = quota_status;
  image_generation["gc_error"] = gc_error ? Json(cut_chars(*gc_error, 240)) : Json(nullptr);
}

bool cache_gc_candidate(const std::vector<bool>& marks, const CacheEntry& entry, std::size_t position) {
  return position < marks.size() && !marks[position] && !entry.keep;
}

namespace {

// The last real collection of a folder, kept in memory for the life of the process. Its report
// supplies the figures for calls that come too soon.
struct CacheLastRun {
  std::chrono::system_clock::time_point at;
  ImageCacheGcReport report;
};

std::mutex& cache_last_run_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Read and changed only while cache_last_run_mutex is held.
std::map<std::string, CacheLastRun>& cache_last_runs() {
  static std::map<std::string, CacheLastRun> runs;
  return runs;
}

ImageCacheGcReport cache_plain_report(std::string status) {
  ImageCacheGcReport report;
  report.gc_status = std::move(status);
  return report;
}

// Accepts just the names that generate_visual_with_cache produces: 64 lower-case hex digits, one
// dot and a known extension. The last dot must be at index 64, and a dot earlier on fails the
// digit check, so foreign files in the folder are left alone.
bool cache_entry_name(const std::string& name, std::string& extension) {
  if (!oxv::text::is_valid_utf8(name)) return false;
  const std::size_t dot = name.rfind('.');
  if (dot != 64) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  extension = name.substr(dot + 1);
  return extension == "png" || extension == "jpeg" || extension == "webp";
}

// A cache entry when every check holds; none for anything else (ignored, never touched).
std::optional<CacheEntry> cache_scan_entry(const stdfs::path& path, const std::string& extension) {
  struct stat first{};
  if (::lstat(path.c_str(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_size < 1 ||
      static_cast<std::uint64_t>(first.st_size) > kMaxImageBytes)
    return std::nullopt;
  auto fd = oxv::fs::open_regular_file(path, true);
  if (!fd) return std::nullopt;
  // One byte above the limit is allowed so that a file that grew past it shows up as a size
  // mismatch in the next check.
  auto bytes = oxv::fs::read_open_file(*fd, kMaxImageBytes + 1);
  ::close(*fd);
  if (!bytes || bytes->size() != static_cast<std::uint64_t>(first.st_size)) return std::nullopt;
  auto checked = validate_image_bytes(std::move(*bytes));
  // The content must be the format the name claims; a PNG stored as ".webp" is not an entry.
  if (!checked || checked->extension != extension) return std::nullopt;
  // Size and time are compared again after reading, so a file replaced in the meantime is not
  // listed with outdated figures.
  struct stat second{};
  if (::lstat(path.c_str(), &second) != 0 || !S_ISREG(second.st_mode) || second.st_size != first.st_size ||
      second.st_mtim.tv_sec != first.st_mtim.tv_sec || second.st_mtim.tv_nsec != first.st_mtim.tv_nsec)
    return std::nullopt;
  CacheEntry entry;
  entry.path = path.string();
  entry.size = static_cast<std::uint64_t>(first.st_size);
  entry.modified = cache_mtime(first);
  return entry;
}

// Stays at the largest value instead of wrapping, which would make a huge cache look small.
std::uint64_t cache_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Expects the caller to hold the run mutex. It lists the names, validates the entries, marks
// expired files, then marks the oldest others until both limits fit, and only then deletes.
// Marking first keeps the choice separate from deletions that may fail.
ImageCacheGcReport cache_collect_locked(const stdfs::path& folder, const CacheGcSettings& settings,
                                        const std::set<std::string>& protected_paths,
                                        std::chrono::system_clock::time_point now) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    auto report = cache_plain_report("failed");
    report.gc_error = "cache-dir-metadata: " + cache_errno_text(errno);
    return report;
  }
  if (!S_ISDIR(st.st_mode)) {
    auto report = cache_plain_report("failed");
    report.gc_error = "cache-dir-unsafe";
    return report;
  }
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) {
    auto report = cache_plain_report("failed");
    report.gc_error = "cache-dir-read: " + ec.message();
    return report;
  }
  std::uint64_t failures = 0;
  std::vector<std::string> names;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      failures += 1;
      break;
    }
    names.push_back(it->path().filename().string());
    // Counts every name, foreign files included. Going over the limit ends the run before anything
    // has been deleted.
    if (names.size() > kMaxCacheScanEntries) {
      auto report = cache_plain_report("failed");
      report.gc_error = "cache-scan-limit-exceeded";
      return report;
    }
  }
  std::vector<CacheEntry> entries;
  for (const auto& name : names) {
    std::string extension;
    if (!cache_entry_name(name, extension)) continue;
    if (auto entry = cache_scan_entry(folder / name, extension)) {
      entry->keep = protected_paths.contains(entry->path);
      entries.push_back(std::move(*entry));
    }
  }
  const std::uint64_t files_before = entries.size();
  std::uint64_t bytes_before = 0;
  for (const auto& e : entries) bytes_before = cache_saturating_add(bytes_before, e.size);

  auto expired = [&](const CacheEntry& e) {
    const auto age = cache_age_secs(e.modified, now);
    // A file exactly at the maximum age still stays, as does one dated in the future.
    return age && *age > settings.max_age_secs;
  };
  std::vector<bool> marks(entries.size(), false);
  std::uint64_t remaining_files = files_before;
  std::uint64_t remaining_bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].keep && expired(entries[i])) {
      marks[i] = true;
      remaining_files -= 1;
    } else {
      // Protected files count toward the limits although they cannot be marked, so others may have
      // to go to make room for them.
      remaining_bytes = cache_saturating_add(remaining_bytes, entries[i].size);
    }
  }
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (cache_gc_candidate(marks, entries[i], i)) order.push_back(i);
  const auto epoch = std::chrono::system_clock::time_point();
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Times before the epoch are raised to it and so tie; the path then settles the order, which
    // keeps the choice repeatable.
    const auto ta = std::max(entries[a].modified, epoch), tb = std::max(entries[b].modified, epoch);
    if (ta != tb) return ta < tb;
    return entries[a].path < entries[b].path;
  });
  for (std::size_t i : order) {
    // With 514 files left and a limit of 512, the two oldest are marked, or more if the bytes are
    // still over their own limit.
    if (remaining_files <= settings.max_files && remaining_bytes <= settings.max_bytes) break;
    marks[i] = true;
    remaining_files = remaining_files == 0 ? 0 : remaining_files - 1;
    remaining_bytes = remaining_bytes < entries[i].size ? 0 : remaining_bytes - entries[i].size;
  }

  ImageCacheGcReport report;
  std::vector<bool> removed(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!marks[i] || entries[i].keep) continue;
    // Read again right before deleting: a file changed since the scan stays.
    struct stat again{};
    const auto& e = entries[i];
    if (::lstat(e.path.c_str(), &again) != 0 || !S_ISREG(again.st_mode) ||
        static_cast<std::uint64_t>(again.st_size) != e.size || cache_mtime(again) != e.modified) {
      // A file that has vanished since the scan lands here too and makes the run "partial".
      failures += 1;
      continue;
    }
    if (::unlink(e.path.c_str()) != 0) {
      failures += 1;
      continue;
    }
    // Kept apart from marks because a marked file may survive; the figures below count what was
    // really deleted.
    removed[i] = true;
    report.evicted_files += 1;
    report.evicted_bytes = cache_saturating_add(report.evicted_bytes, e.size);
  }
  const std::uint64_t files_after = files_before - report.evicted_files;
  // The sum before may have been capped, so the subtraction stops at 0.
  const std::uint64_t bytes_after = bytes_before < report.evicted_bytes ? 0 : bytes_before - report.evicted_bytes;
  bool old_left = false, protected_left = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (removed[i]) continue;
    // A protected file past its age counts here too, so the status can be over the limit while
    // count and bytes both fit.
    old_left = old_left || expired(entries[i]);
    protected_left = protected_left || entries[i].keep;
  }
  const bool still_over = files_after > settings.max_files || bytes_after > settings.max_bytes || old_left;
  report.cache_files_before = files_before;
  report.cache_files_after = files_after;
  report.cache_bytes_before = bytes_before;
  report.cache_bytes_after = bytes_after;
  report.gc_status = failures == 0 ? "completed" : "partial";
  if (failures != 0) report.gc_error = std::to_string(failures) + " cache entries could not be inspected or removed";
  // "over-limit-protected" says that some protected file is still there, not that it alone causes
  // the excess.
  report.quota_status = !still_over ? "within-limit" : protected_left ? "over-limit-protected" : "over-limit";
  return report;
}

}  // namespace

ImageCacheGcReport collect_image_cache(const std::optional<stdfs::path>& folder, bool caller_supplied,
                                       const CacheGcSettings& settings, const std::set<std::string>& protected_paths,
                                       std::chrono::system_clock::time_point now) {
  // A folder supplied by the caller is not scanned and loses no files, whatever the settings say.
  if (caller_supplied) return cache_plain_report("unmanaged");
  if (!folder) return cache_plain_report("cache-dir-unavailable");
  if (!settings.enabled) return cache_plain_report("disabled");
  // Held through the whole scan and deletion, so collections in this process run one at a time,
  // even for different folders.
  std::lock_guard lock(cache_last_run_mutex());
  auto& runs = cache_last_runs();
  const std::string key = folder->string();
  if (auto found = runs.find(key); settings.gc_interval_secs != 0 && found != runs.end()) {
    const auto age = cache_age_secs(found->second.at, now);
    // With an interval of 21600, a call 10800 seconds after the last run is turned away. So is one
    // made after the clock was set back, when the age is none.
    if (!age || *age < settings.gc_interval_secs) {
      const ImageCacheGcReport& last = found->second.report;
      ImageCacheGcReport report = cache_plain_report("rate-limited");
      // Nothing is deleted on this path, so before and after both repeat what the last run left
      // behind.
      report.cache_files_before = last.cache_files_after;
      report.cache_files_after = last.cache_files_after;
      report.cache_bytes_before = last.cache_bytes_after;
      report.cache_bytes_after = last.cache_bytes_after;
      report.quota_status = last.quota_status;
      return report;
    }
  }
  ImageCacheGcReport report = cache_collect_locked(*folder, settings, protected_paths, now);
  // Failed runs are recorded as well and also wait out the interval. A "rate-limited" report is
  // not stored, so the time and figures of the last real run remain.
  runs[key] = CacheLastRun{now, report};
  return report;
}

}  // namespace visual_fetch
