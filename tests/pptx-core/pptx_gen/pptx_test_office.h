// Outside programs as the PPTX tests run them: found on PATH (a missing one fails the test with how to
// install it), run without a shell under a time-out, and LibreOffice headless with the profile folder
// the tests of one build tree share (their CTest resource lock keeps them one at a time).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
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
// the tests of this build tree, the temporary home's environment, a time-out.
class LibreOfficeRunner {
 public:
  explicit LibreOfficeRunner(const oxv::testing::TempHome& home) : home_(home) {
    if (auto found = program("soffice", "libreoffice-impress-nogui")) soffice_ = *found;
  }

  bool available() const { return !soffice_.empty(); }

  // Converts `input` into `format` in `out_dir`; the path of the result.
  std::filesystem::path convert(const std::filesystem::path& input, const std::string& format,
                                const std::filesystem::path& out_dir) {
    const std::filesystem::path profile = std::filesystem::path(OXV_BINARY_DIR) / "tests" / "lo-profile";
    run({soffice_, "-env:UserInstallation=file://" + profile.string(), "--headless", "--norestore", "--nolockcheck",
         "--convert-to", format, "--outdir", out_dir.string(), input.string()},
        home_.child_environment());
    const std::string ext = format.substr(0, format.find(':'));
    return out_dir / (input.stem().string() + "." + ext);
  }

 private:
  const oxv::testing::TempHome& home_;
  std::string soffice_;
};

}  // namespace pptx_test
