// The external app command that reports one market app's bundle state: the id the front end sent is
// turned into its canonical form, then the bundle is inspected on the blocking pool.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_external_app_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
