// The oxvantis program. Until the application shell is assembled it only reports who it is.
#include <cstdio>

#include "main/app_info.h"

int main() {
  std::puts(main_app::version_line().c_str());
  return 0;
}
