/*
 * Runs render_locale under chosen values of LC_ALL, LC_CTYPE and LANG and checks which locale it
 * picks, which variable that came from, and the code and message recorded when it falls back.
 */
#include "deck_render/conversion_locale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/settings.h"
#include "support/test_locale.h"

namespace {

using namespace deck_render::conversion_locale;

// Conversions run in the locale the program's environment names, where this machine has it, else in
// C.UTF-8 with the reason recorded.
TEST(DeckRenderLocale, TheUserLocaleWhereThisMachineHasIt) {
  // The rows expecting zh_CN.UTF-8 to be used would get C.UTF-8 on a machine without it, so the
  // test stops here first.
  ASSERT_TRUE(oxv::testing::locale_installed("zh_CN.UTF-8"));
  using V = std::optional<std::string>;
  // An empty variable counts as unset, so the search moves on to the next one. A bad value does
  // not: xx_YY.UTF-8 in LC_ALL leads to C.UTF-8 even though LANG names an installed locale.
  struct Case {
    const char* name;
    V lc_all, lc_ctype, lang;
    V requested, from;
    std::string used;
    V fallback;
    std::string reason_has;
  } cases[] = {
      {"LANG installed", {}, {}, "zh_CN.UTF-8", "zh_CN.UTF-8", "LANG", "zh_CN.UTF-8", {}, ""},
      {"LC_CTYPE before LANG", "", "zh_CN.UTF-8", "de_DE.UTF-8", "zh_CN.UTF-8", "LC_CTYPE", "zh_CN.UTF-8", {}, ""},
      {"LC_ALL before all", "C.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", "C.UTF-8", "LC_ALL", "C.UTF-8", {}, ""},
      {"not installed", "xx_YY.UTF-8", {}, "zh_CN.UTF-8", "xx_YY.UTF-8", "LC_ALL", "C.UTF-8", "not_installed",
       "LC_ALL 指定的区域设置 xx_YY.UTF-8 未在本机安装，按 C.UTF-8 渲染"},
      {"not UTF-8", {}, {}, "POSIX", "POSIX", "LANG", "C.UTF-8", "not_utf8", "不是 UTF-8"},
      {"a path is no name", {}, "../../tmp/zh_CN.UTF-8", {}, "../../tmp/zh_CN.UTF-8", "LC_CTYPE", "C.UTF-8",
       "invalid_name", "不是区域设置名称"},
      {"nothing set", "", {}, {}, {}, {}, "C.UTF-8", "not_set", "未设置 LC_ALL、LC_CTYPE 或 LANG"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, and all three variables are set even when a row gives no value, so
    // no row depends on the one before.
    oxv::settings::ScopedOverrides env;
    env.set("LC_ALL", c.lc_all);
    env.set("LC_CTYPE", c.lc_ctype);
    env.set("LANG", c.lang);
    const RenderLocale locale = render_locale();
    EXPECT_EQ(locale.requested, c.requested) << c.name;
    EXPECT_EQ(locale.requested_from, c.from) << c.name;
    EXPECT_EQ(locale.used, c.used) << c.name;
    EXPECT_EQ(locale.fallback, c.fallback) << c.name;
    // Searching for an empty string succeeds in any text, so a row that expects no reason has to
    // compare for equality.
    if (c.reason_has.empty()) EXPECT_EQ(locale.reason, "") << c.name;
    else EXPECT_NE(locale.reason.find(c.reason_has), std::string::npos) << c.name << ": " << locale.reason;
    EXPECT_EQ(locale.to_json()["used"], c.used) << c.name;
  }
}

}  // namespace
