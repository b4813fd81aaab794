/*
 * Turns picture references into a JSON object whose "urls" array matches the input by position. A
 * bad base folder or an overlong list fails the whole call, while a single unusable reference only
 * leaves an empty text in its slot, so the other pictures still load. HTTPS references are settled
 * before the disk is touched; local ones pass the suffix and path checks before being opened.
 */
#include "pptd/images.h"

#include <unistd.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "pptd/project.h"

namespace pptd {

namespace fs = std::filesystem;

namespace {

// Judged by the name's ending alone, ignoring ASCII case; the content is not examined. An empty
// result means the type is not served.
std::string images_media_type(std::string_view local) {
  const std::string lower = oxv::text::ascii_lower(local);
  if (lower.ends_with(".png")) return "image/png";
  if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
  if (lower.ends_with(".gif")) return "image/gif";
  return {};
}

std::string images_one(const fs::path& base, const std::string& reference) {
  if (auto url = parse_https_url(reference)) return *url;
  std::string_view local = reference;
  // Drops a query or fragment: "a.png?v=2#x" becomes "a.png". With neither present, npos keeps the
  // whole text.
  local = local.substr(0, local.find_first_of("?#"));
  local = oxv::text::trim(local);
  const std::string media_type = images_media_type(local);
  if (media_type.empty()) return {};
  if (!is_safe_relative_path(local)) return {};
  auto resolved = resolve_project_path(base, local);
  if (!resolved) return {};
  // Opened without blocking and checked by the open descriptor: a FIFO named like a picture yields the
  // empty text instead of stalling the caller; the read stops one byte past the limit.
  auto opened = oxv::fs::open_regular_file(*resolved);
  if (!opened) return {};
  auto bytes = oxv::fs::read_open_file(*opened, kMaxImageBytes);
  ::close(*opened);
  if (!bytes) return {};
  return "data:" + media_type + ";base64," + oxv::crypto::base64_encode(*bytes);
}

}  // namespace

oxv::Result<oxv::Json> read_slides_images(const fs::path& base, const std::vector<std::string>& references) {
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return oxv::fail("PPTD basePath 必须是已存在的项目目录");
  if (references.size() > kMaxImageReferences) return oxv::fail("一次最多读取 500 张 PPTD 图片");
  oxv::Json urls = oxv::Json::array();
  for (const std::string& reference : references) urls.push_back(images_one(base, reference));
  oxv::Json out = oxv::Json::object();
  out["urls"] = std::move(urls);
  return out;
}

}  // namespace pptd
