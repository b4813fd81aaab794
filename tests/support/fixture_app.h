// The application setup shared by the helper programs that stand in for the product under
// `--headless`: one main window, both named "fixture". Header only, as those programs link no
// support sources.
#pragma once
#include "platform/shell.h"

namespace oxv::testing {

inline platform::AppConfig fixture_app_config() {
  platform::AppConfig config;
  config.product_name = "fixture";
  platform::WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "fixture";
  config.windows.push_back(main_window);
  return config;
}

}  // namespace oxv::testing
