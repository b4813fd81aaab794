// A fontconfig file of a test's own for the checks' office suite: the machine's fonts, less those the
// test rejects. It lies in /dev/shm, which the checks' office suite sees wherever the checkout is (it has
// a /tmp of its own); the folder goes with the value.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/test_files.h"

namespace oxv::testing {

class TestFontconfig {
 public:
  // `rejected`: the elements of a <rejectfont> (globs of font files, patterns).
  explicit TestFontconfig(const std::string& rejected) {
    char pattern[] = "/dev/shm/oxv-fontconfig-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    std::error_code ec;
    std::filesystem::permissions(folder_, std::filesystem::perms(0755), ec);
    write_file(folder_ / "fonts.conf",
               "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
               "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
               "  <selectfont><rejectfont>\n" +
                   rejected + "\n  </rejectfont></selectfont>\n</fontconfig>\n");
  }
  ~TestFontconfig() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  TestFontconfig(const TestFontconfig&) = delete;
  TestFontconfig& operator=(const TestFontconfig&) = delete;

  // "FONTCONFIG_FILE=…" for the program's environment; empty when /dev/shm could not be written.
  std::string env() const {
    return folder_.empty() ? std::string() : "FONTCONFIG_FILE=" + (folder_ / "fonts.conf").string();
  }

 private:
  std::filesystem::path folder_;
};

// For the tests whose point is a face the machine lacks drawn wider than the engine measured for it:
// all but Noto's Latin families (Noto Sans and Noto Serif), so that the substitute is DejaVu Sans, as
// on a machine without Noto, whatever script fonts are installed.
class WideSubstituteFontconfig : public TestFontconfig {
 public:
  WideSubstituteFontconfig()
      : TestFontconfig("    <glob>/usr/share/fonts/truetype/noto/NotoSans-*</glob>\n"
                       "    <glob>/usr/share/fonts/truetype/noto/NotoSerif-*</glob>") {}
};

}  // namespace oxv::testing
