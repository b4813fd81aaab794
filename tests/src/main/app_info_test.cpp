/*
 * Checks that the version line begins with the program's name and a space.
 */
#include "main/app_info.h"

#include <gtest/gtest.h>

TEST(AppInfo, VersionLineNamesTheProgram) { EXPECT_EQ(main_app::version_line().rfind("oxvantis ", 0), 0u); }
