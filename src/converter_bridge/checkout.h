// The folder of the application's sources in the checkout this program was built from, as the build
// recorded it: tool packs kept in that checkout are found from it during development.
#pragma once

namespace format_converter {

const char* checkout_source_dir();

}  // namespace format_converter
