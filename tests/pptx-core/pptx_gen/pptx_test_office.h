// Outside programs as the PPTX tests run them: found on PATH (a missing one fails the test with how to
// install it), run without a shell under a time-out, and LibreOffice headless with the profile folder
// the tests of one build tree share (their CTest resource lock keeps them one at a time), each
// conversion made once per build tree; and the page images pdftoppm renders, with how much of a page
// is more than its background.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common/crypto.h"
#include "common/font_catalog.h"
#include "common/process.h"
#include "pptx_gen/office_profile.h"
#include "support/temp_home.h"

namespace pptx_test {

inline std::optional<std::string> program(const char* name, const char* package) {
  auto found = oxv::process::find_in_path(name);
  if (!found) {
    ADD_FAILURE() << name << " is missing: apt-get install " << package;
    return std::nullopt;
  }
  return found->string();
}

// Runs argv and expects it to succeed within two minutes.
inline oxv::process::RunOutput run(const std::vector<std::string>& argv,
                                   std::optional<std::vector<std::string>> environment = std::nullopt) {
  oxv::process::RunOptions options;
  options.timeout = std::chrono::seconds(120);
  options.environment = std::move(environment);
  auto out = oxv::process::run(argv, options);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  if (!out) return {};
  EXPECT_TRUE(out->success()) << argv[0] << (out->timed_out ? " timed out" : "") << ": " << out->err
                              << out->out.substr(0, 2000);
  return std::move(*out);
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// LibreOffice, started the way every LibreOffice test starts it: headless, a private profile shared by
// the tests of this build tree, the temporary home's environment with the platform font mapping, a
// time-out.
class LibreOfficeRunner {
 public:
  explicit LibreOfficeRunner(const oxv::testing::TempHome& home) : home_(home) {
    if (auto found = program("soffice", "libreoffice-impress-nogui")) soffice_ = *found;
  }

  bool available() const { return !soffice_.empty(); }

  // Converts `input` into `format` in `out_dir`; the path of the result. The cases of a suite often
  // convert the same source (the template LibreOffice writes, the user's deck it saved): the first
  // conversion of those bytes into that format, by this LibreOffice in this environment, is kept in the
  // build tree and the later ones copy it instead of starting LibreOffice again.
  std::filesystem::path convert(const std::filesystem::path& input, const std::string& format,
                                const std::filesystem::path& out_dir) {
    namespace fs = std::filesystem;
    const std::string ext = format.substr(0, format.find(':'));
    const fs::path result = out_dir / (input.stem().string() + "." + ext);
    const std::vector<std::string> environment = home_.child_environment();
    const fs::path kept = kept_conversion(input, format, environment) / result.filename();
    std::error_code ec;
    if (fs::is_regular_file(kept, ec)) {
      fs::copy_file(kept, result, fs::copy_options::overwrite_existing, ec);
      if (!ec) return result;
    }
    const fs::path profile = fs::path(OXV_BINARY_DIR) / "tests" / "lo-profile";
    if (auto prepared = pptx_gen::prepare_office_profile(profile); !prepared) ADD_FAILURE() << prepared.error();
    auto out = run({soffice_, "-env:UserInstallation=file://" + profile.string(), "--headless", "--norestore",
                    "--nolockcheck", "--convert-to", format, "--outdir", out_dir.string(), input.string()},
                   environment);
    if (out.success() && fs::is_regular_file(result, ec)) keep_conversion(result, kept.parent_path());
    return result;
  }

 private:
  // Where the conversion of `input`'s bytes into `format` is kept: named by those bytes, the format,
  // the LibreOffice file (its path, size and time) and the environment it runs in, less the entries
  // that name this test's temporary home.
  std::filesystem::path kept_conversion(const std::filesystem::path& input, const std::string& format,
                                        const std::vector<std::string>& environment) const {
    namespace fs = std::filesystem;
    std::string key = read_file(input);
    key += '\0' + format + '\0' + soffice_;
    std::error_code ec;
    const fs::path program = fs::canonical(soffice_, ec);
    if (!ec) {
      key += '\0' + program.string() + '\0' + std::to_string(fs::file_size(program, ec)) + '\0' +
             std::to_string(fs::last_write_time(program, ec).time_since_epoch().count());
    }
    const std::string root = home_.root().string();
    for (const std::string& entry : environment) {
      if (entry.find(root) == std::string::npos) key += '\0' + entry;
    }
    return fs::path(OXV_BINARY_DIR) / "tests" / "lo-conversions" / oxv::crypto::sha256_hex(key);
  }

  // Keeps `result` in `folder` whole: made beside it and renamed into place, so that a run stopped
  // halfway never leaves a file that looks finished.
  static void keep_conversion(const std::filesystem::path& result, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path work = folder.string() + ".work-" + std::to_string(::getpid());
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    fs::copy_file(result, work / result.filename(), ec);
    if (!ec) fs::rename(work, folder, ec);
    fs::remove_all(work, ec);
  }

  const oxv::testing::TempHome& home_;
  std::string soffice_;
};

// The pages LibreOffice prints of `deck` (converted in `dir`, made when missing), as pdftotext reads them.
inline std::vector<std::string> printed_pages(LibreOfficeRunner& office, const std::string& pdftotext,
                                              const std::filesystem::path& deck, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string text = run({pdftotext, office.convert(deck, "pdf", dir).string(), "-"}).out;
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\f', start)) != std::string::npos; start = at + 1)
    pages.push_back(text.substr(start, at - start));
  return pages;
}

// The RGB pixels of a binary PPM ("P6"), as pdftoppm writes by default.
struct PpmImage {
  std::size_t width = 0, height = 0;
  std::string pixels;
};

inline std::optional<PpmImage> read_ppm(const std::string& bytes) {
  std::size_t at = 0;
  auto token = [&]() -> std::string {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    std::size_t start = at;
    while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    return bytes.substr(start, at - start);
  };
  if (token() != "P6") return std::nullopt;
  PpmImage image;
  image.width = std::stoul(token());
  image.height = std::stoul(token());
  if (token() != "255") return std::nullopt;
  ++at;
  if (bytes.size() - at < image.width * image.height * 3) return std::nullopt;
  image.pixels = bytes.substr(at, image.width * image.height * 3);
  return image;
}

// The share of pixels that differ clearly from the page's most common colour.
inline double ink_share(const PpmImage& image) {
  std::map<uint32_t, std::size_t> histogram;
  const std::size_t n = image.width * image.height;
  auto px = [&](std::size_t i) {
    return std::array<int, 3>{uint8_t(image.pixels[3 * i]), uint8_t(image.pixels[3 * i + 1]), uint8_t(image.pixels[3 * i + 2])};
  };
  for (std::size_t i = 0; i < n; ++i) {
    auto p = px(i);
    ++histogram[(uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2])];
  }
  const uint32_t common = std::max_element(histogram.begin(), histogram.end(), [](auto& a, auto& b) {
                            return a.second < b.second;
                          })->first;
  std::size_t ink = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto p = px(i);
    const int d = std::abs(p[0] - int(common >> 16)) + std::abs(p[1] - int((common >> 8) & 0xFF)) +
                  std::abs(p[2] - int(common & 0xFF));
    ink += d > 30;
  }
  return double(ink) / double(n);
}

// Renders every page of the PDF at 24 dpi into `dir`; the page images in page order.
inline std::vector<std::filesystem::path> pdf_pages(const std::string& pdftoppm, const std::filesystem::path& pdf,
                                                    const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  run({pdftoppm, "-r", "24", pdf.string(), (dir / "p").string()});
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace pptx_test
