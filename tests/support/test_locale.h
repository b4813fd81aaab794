// A user's locale other than C for the tests of renders and the host check, which run in the user's
// locale where this machine has it installed. A stock machine may have nothing but C, C.UTF-8 and POSIX;
// bash scripts/setup.sh --test generates zh_CN.UTF-8 there. A test that needs it fails, with how to get
// it, when it is missing.
//
//   ASSERT_TRUE(oxv::testing::locale_installed("zh_CN.UTF-8"));
#pragma once
#include <gtest/gtest.h>
#include <locale.h>

namespace oxv::testing {

inline ::testing::AssertionResult locale_installed(const char* name) {
  locale_t loaded = ::newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (loaded != static_cast<locale_t>(0)) {
    ::freelocale(loaded);
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the locale " << name << " is not installed: bash scripts/setup.sh --test generates it (as root: "
         << "apt-get install locales; echo '" << name << " UTF-8' >> /etc/locale.gen; locale-gen)";
}

}  // namespace oxv::testing
