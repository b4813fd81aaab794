// fontconfig, loaded when the font catalog first asks for the system's fonts rather than when the
// program starts: with FreeType, libpng, Expat and Brotli under it, it is several libraries that a
// process which never lays out a deck need not map. This module defines the fontconfig entry points the
// font catalog calls and forwards each to the library opened on first use.
#pragma once
#include <optional>
#include <string>

namespace oxv::fontconfig_library {

// Opens fontconfig once per process; later calls wait for the first to end. False when it cannot be
// opened: the catalog then finds no system fonts, and load_error() says why.
bool load();

// Why fontconfig could not be loaded; nullopt while it loads or once it has.
std::optional<std::string> load_error();

}  // namespace oxv::fontconfig_library
