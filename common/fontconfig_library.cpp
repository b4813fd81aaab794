/*
 * Defines fontconfig functions under their own names and C linkage, so callers use the ordinary
 * header while the real library is opened at the first call. Each forwarder asks fontconfig_api()
 * for the table of function pointers, which makes the shared loader run fontconfig_open if needed.
 * When loading fails, the forwarders answer with null, FcFalse or FcResultNoMatch, and the destroy
 * functions do nothing, so callers need only their usual checks.
 */
#include "common/fontconfig_library.h"

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <spdlog/spdlog.h>

#include "common/lazy_library.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace oxv::fontconfig_library {
namespace {

// The library the development package links against; its soname is the stable ABI.
constexpr const char* kFontconfigLibraryName = "libfontconfig.so.1";

// Symbols are looked up by name alone, so each pointer's type has to agree with the declaration in
// fontconfig.h. A further entry point needs a field here, a resolve line in fontconfig_open and a
// forwarder below.
struct FontconfigApi {
  FcConfig* (*init_load_config_and_fonts)();
  void (*config_destroy)(FcConfig*);
  FcPattern* (*pattern_create)();
  void (*pattern_destroy)(FcPattern*);
  FcResult (*pattern_get_string)(const FcPattern*, const char*, int, FcChar8**);
  FcObjectSet* (*object_set_create)();
  FcBool (*object_set_add)(FcObjectSet*, const char*);
  void (*object_set_destroy)(FcObjectSet*);
  FcFontSet* (*font_list)(FcConfig*, FcPattern*, FcObjectSet*);
  void (*font_set_destroy)(FcFontSet*);
};

// Filled by fontconfig_open and handed out by fontconfig_api only after the loader reports
// success, so a partly filled table is never called through.
FontconfigApi g_fontconfig{};

// Returns nullopt on success and the reason on failure, the reverse of what a truth test on the
// result might suggest.
std::optional<std::string> fontconfig_open() {
  std::string why;
  void* library = lazy_library::open_private(kFontconfigLibraryName, why);
  if (!library) return why;
  std::string missing;
  bool ok = true;
  auto& api = g_fontconfig;
  // `&=` does not short-circuit, so every symbol is looked up even after one has failed.
  ok &= lazy_library::resolve(library, "FcInitLoadConfigAndFonts", api.init_load_config_and_fonts, missing);
  ok &= lazy_library::resolve(library, "FcConfigDestroy", api.config_destroy, missing);
  ok &= lazy_library::resolve(library, "FcPatternCreate", api.pattern_create, missing);
  ok &= lazy_library::resolve(library, "FcPatternDestroy", api.pattern_destroy, missing);
  ok &= lazy_library::resolve(library, "FcPatternGetString", api.pattern_get_string, missing);
  ok &= lazy_library::resolve(library, "FcObjectSetCreate", api.object_set_create, missing);
  ok &= lazy_library::resolve(library, "FcObjectSetAdd", api.object_set_add, missing);
  ok &= lazy_library::resolve(library, "FcObjectSetDestroy", api.object_set_destroy, missing);
  ok &= lazy_library::resolve(library, "FcFontList", api.font_list, missing);
  ok &= lazy_library::resolve(library, "FcFontSetDestroy", api.font_set_destroy, missing);
  // The library stays open for the life of the process: the catalog may be read again at any time.
  if (!ok) return std::string(kFontconfigLibraryName) + " lacks " + missing;
  return std::nullopt;
}

// A function-local static is built on first use, so a fontconfig call made during another file's
// static initialisation still finds a working loader. load(), load_error() and the forwarders
// share this one.
lazy_library::Loader& fontconfig_loader() {
  static lazy_library::Loader loader(fontconfig_open, [](const std::string& why) {
    spdlog::error("fontconfig could not be loaded, no system fonts will be listed: {}", why);
  });
  return loader;
}

// The table once the library is usable; nullptr when it could not be loaded.
const FontconfigApi* fontconfig_api() {
  if (fontconfig_loader().loaded()) return &g_fontconfig;
  return load() ? &g_fontconfig : nullptr;
}

}  // namespace

bool load() { return fontconfig_loader().load(); }

std::optional<std::string> load_error() { return fontconfig_loader().error(); }

}  // namespace oxv::fontconfig_library

// ---- The fontconfig entry points, forwarded -------------------------------------------------------

using oxv::fontconfig_library::fontconfig_api;

extern "C" {

FcConfig* FcInitLoadConfigAndFonts() {
  // Without the library there is no configuration, and the catalog lists no system fonts.
  const auto* api = fontconfig_api();
  return api ? api->init_load_config_and_fonts() : nullptr;
}

void FcConfigDestroy(FcConfig* config) {
  if (const auto* api = fontconfig_api(); api && config) api->config_destroy(config);
}

FcPattern* FcPatternCreate() {
  const auto* api = fontconfig_api();
  return api ? api->pattern_create() : nullptr;
}

void FcPatternDestroy(FcPattern* pattern) {
  if (const auto* api = fontconfig_api(); api && pattern) api->pattern_destroy(pattern);
}

FcResult FcPatternGetString(const FcPattern* pattern, const char* object, int n, FcChar8** value) {
  const auto* api = fontconfig_api();
  // Without the library `*value` is left unset, and the result ends a caller's loop that runs
  // while it gets FcResultMatch.
  return api ? api->pattern_get_string(pattern, object, n, value) : FcResultNoMatch;
}

FcObjectSet* FcObjectSetCreate() {
  const auto* api = fontconfig_api();
  return api ? api->object_set_create() : nullptr;
}

FcBool FcObjectSetAdd(FcObjectSet* objects, const char* object) {
  const auto* api = fontconfig_api();
  return api ? api->object_set_add(objects, object) : FcFalse;
}

void FcObjectSetDestroy(FcObjectSet* objects) {
  if (const auto* api = fontconfig_api(); api && objects) api->object_set_destroy(objects);
}

// The list form, put together from the two calls above as the library itself does.
FcObjectSet* FcObjectSetBuild(const char* first, ...) {
  FcObjectSet* objects = FcObjectSetCreate();
  if (!objects) return nullptr;
  va_list names;
  va_start(names, first);
  // The argument list must end with a null pointer, as in FcObjectSetBuild(FC_FAMILY, nullptr),
  // which adds one name; without it the loop would read past the arguments.
  for (const char* name = first; name; name = va_arg(names, const char*)) {
    if (!FcObjectSetAdd(objects, name)) {
      // A partly built set is freed and null returned, so a caller never lists fonts with
      // properties missing. Leaving by break rather than return lets va_end run.
      FcObjectSetDestroy(objects);
      objects = nullptr;
      break;
    }
  }
  va_end(names);
  return objects;
}

// The set returned belongs to the caller, who releases it with FcFontSetDestroy; null here means
// no fonts to list.
FcFontSet* FcFontList(FcConfig* config, FcPattern* pattern, FcObjectSet* objects) {
  const auto* api = fontconfig_api();
  return api ? api->font_list(config, pattern, objects) : nullptr;
}

void FcFontSetDestroy(FcFontSet* fonts) {
  if (const auto* api = fontconfig_api(); api && fonts) api->font_set_destroy(fonts);
}

}  // extern "C"
