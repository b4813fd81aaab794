// The run arguments of the proxy core and of the market apps: a setting's text cut into arguments.
// The bundle configurations read their run-argument and command-override settings through it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace proxy_core {

// The text split at every run of white space, empty pieces dropped. There is no quoting and no
// escaping: quotes and backslashes are ordinary characters.
std::vector<std::string> split_run_args(std::string_view text);

}  // namespace proxy_core
