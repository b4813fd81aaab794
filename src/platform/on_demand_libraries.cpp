// SQLite, libwebp and libyaml, opened when first called rather than when the program starts. Only
// Codex's and cc-switch's databases, a few picture decoders and the PPTD loader use them, and mapping and
// relocating them cost every start, a one-request headless run included, about a millisecond and a half
// (libyaml's page faults alone are a few hundred microseconds more). This unit defines the entry points
// the program calls and forwards each to the library opened on first use. When a library cannot be
// opened the calls fail the way the library itself reports failure (SQLITE_CANTOPEN, a null picture, a
// parser that cannot be set up), and the reason is logged once.
#include <sqlite3.h>
#include <webp/decode.h>
#include <yaml.h>
#include <spdlog/spdlog.h>

#include <string>

#include "common/lazy_library.h"

namespace platform::on_demand_libraries {
namespace {

#define OXV_ON_DEMAND_ENTRY(name) decltype(&::name) name = nullptr;
#define OXV_ON_DEMAND_RESOLVE(api, name) ok &= oxv::lazy_library::resolve(library, #name, api.name, missing)

struct SqliteApi {
  OXV_ON_DEMAND_ENTRY(sqlite3_open_v2)
  OXV_ON_DEMAND_ENTRY(sqlite3_close)
  OXV_ON_DEMAND_ENTRY(sqlite3_close_v2)
  OXV_ON_DEMAND_ENTRY(sqlite3_errmsg)
  OXV_ON_DEMAND_ENTRY(sqlite3_extended_result_codes)
  OXV_ON_DEMAND_ENTRY(sqlite3_busy_timeout)
  OXV_ON_DEMAND_ENTRY(sqlite3_exec)
  OXV_ON_DEMAND_ENTRY(sqlite3_prepare_v2)
  OXV_ON_DEMAND_ENTRY(sqlite3_bind_int64)
  OXV_ON_DEMAND_ENTRY(sqlite3_bind_text)
  OXV_ON_DEMAND_ENTRY(sqlite3_step)
  OXV_ON_DEMAND_ENTRY(sqlite3_column_text)
  OXV_ON_DEMAND_ENTRY(sqlite3_finalize)
};

struct WebpApi {
  OXV_ON_DEMAND_ENTRY(WebPGetInfo)
  OXV_ON_DEMAND_ENTRY(WebPGetFeaturesInternal)
  OXV_ON_DEMAND_ENTRY(WebPDecodeRGBA)
  OXV_ON_DEMAND_ENTRY(WebPDecodeRGBAInto)
  OXV_ON_DEMAND_ENTRY(WebPDecodeRGBInto)
  OXV_ON_DEMAND_ENTRY(WebPFree)
};

struct YamlApi {
  OXV_ON_DEMAND_ENTRY(yaml_get_version_string)
  OXV_ON_DEMAND_ENTRY(yaml_parser_initialize)
  OXV_ON_DEMAND_ENTRY(yaml_parser_set_input_string)
  OXV_ON_DEMAND_ENTRY(yaml_parser_parse)
  OXV_ON_DEMAND_ENTRY(yaml_event_delete)
  OXV_ON_DEMAND_ENTRY(yaml_parser_delete)
};

SqliteApi g_sqlite{};
WebpApi g_webp{};
YamlApi g_yaml{};

// The sonames the development packages link against: their stable ABIs.
constexpr const char* kSqliteLibraryName = "libsqlite3.so.0";
constexpr const char* kWebpLibraryName = "libwebp.so.7";
constexpr const char* kYamlLibraryName = "libyaml-0.so.2";

// Opens `soname` and resolves its entry points with `resolve(library, ok, missing)`; nullopt when every
// one was found, otherwise why not ("<soname> lacks <names>" for missing entry points).
template <class Resolve>
std::optional<std::string> open_and_resolve(const char* soname, Resolve resolve) {
  std::string why;
  void* library = oxv::lazy_library::open_private(soname, why);
  if (!library) return why;
  std::string missing;
  bool ok = true;
  resolve(library, ok, missing);
  if (ok) return std::nullopt;
  std::string text(soname);
  text.append(" lacks ").append(missing);
  return text;
}

std::optional<std::string> sqlite_open() {
  return open_and_resolve(kSqliteLibraryName, [](void* library, bool& ok, std::string& missing) {
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_open_v2);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_close);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_close_v2);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_errmsg);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_extended_result_codes);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_busy_timeout);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_exec);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_prepare_v2);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_bind_int64);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_bind_text);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_step);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_column_text);
    OXV_ON_DEMAND_RESOLVE(g_sqlite, sqlite3_finalize);
  });
}

std::optional<std::string> webp_open() {
  return open_and_resolve(kWebpLibraryName, [](void* library, bool& ok, std::string& missing) {
    OXV_ON_DEMAND_RESOLVE(g_webp, WebPGetInfo);
    OXV_ON_DEMAND_RESOLVE(g_webp, WebPGetFeaturesInternal);
    OXV_ON_DEMAND_RESOLVE(g_webp, WebPDecodeRGBA);
    OXV_ON_DEMAND_RESOLVE(g_webp, WebPDecodeRGBAInto);
    OXV_ON_DEMAND_RESOLVE(g_webp, WebPDecodeRGBInto);
    OXV_ON_DEMAND_RESOLVE(g_webp, WebPFree);
  });
}

std::optional<std::string> yaml_open() {
  return open_and_resolve(kYamlLibraryName, [](void* library, bool& ok, std::string& missing) {
    OXV_ON_DEMAND_RESOLVE(g_yaml, yaml_get_version_string);
    OXV_ON_DEMAND_RESOLVE(g_yaml, yaml_parser_initialize);
    OXV_ON_DEMAND_RESOLVE(g_yaml, yaml_parser_set_input_string);
    OXV_ON_DEMAND_RESOLVE(g_yaml, yaml_parser_parse);
    OXV_ON_DEMAND_RESOLVE(g_yaml, yaml_event_delete);
    OXV_ON_DEMAND_RESOLVE(g_yaml, yaml_parser_delete);
  });
}

#undef OXV_ON_DEMAND_RESOLVE
#undef OXV_ON_DEMAND_ENTRY

// The table once its library is usable; nullptr when it could not be loaded.
const SqliteApi* sqlite_api() {
  static oxv::lazy_library::Loader loader(sqlite_open, [](const std::string& why) {
    spdlog::error("SQLite could not be loaded, no database will be opened: {}", why);
  });
  return loader.load() ? &g_sqlite : nullptr;
}

const WebpApi* webp_api() {
  static oxv::lazy_library::Loader loader(webp_open, [](const std::string& why) {
    spdlog::error("libwebp could not be loaded, no WebP picture will be decoded: {}", why);
  });
  return loader.load() ? &g_webp : nullptr;
}

const YamlApi* yaml_api() {
  static oxv::lazy_library::Loader loader(yaml_open, [](const std::string& why) {
    spdlog::error("libyaml could not be loaded, no PPTD file will be read: {}", why);
  });
  return loader.load() ? &g_yaml : nullptr;
}

constexpr const char* kSqliteMissing = "SQLite is not available";

}  // namespace
}  // namespace platform::on_demand_libraries

using platform::on_demand_libraries::sqlite_api;
using platform::on_demand_libraries::webp_api;
using platform::on_demand_libraries::yaml_api;

extern "C" {

// ---- SQLite ------------------------------------------------------------------------------------------

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  if (const auto* api = sqlite_api()) return api->sqlite3_open_v2(filename, db, flags, vfs);
  if (db) *db = nullptr;
  return SQLITE_CANTOPEN;
}

int sqlite3_close(sqlite3* db) {
  if (!db) return SQLITE_OK;
  const auto* api = sqlite_api();
  return api ? api->sqlite3_close(db) : SQLITE_MISUSE;
}

int sqlite3_close_v2(sqlite3* db) {
  if (!db) return SQLITE_OK;
  const auto* api = sqlite_api();
  return api ? api->sqlite3_close_v2(db) : SQLITE_MISUSE;
}

const char* sqlite3_errmsg(sqlite3* db) {
  const auto* api = sqlite_api();
  return api ? api->sqlite3_errmsg(db) : platform::on_demand_libraries::kSqliteMissing;
}

int sqlite3_extended_result_codes(sqlite3* db, int on) {
  const auto* api = sqlite_api();
  return api ? api->sqlite3_extended_result_codes(db, on) : SQLITE_MISUSE;
}

int sqlite3_busy_timeout(sqlite3* db, int ms) {
  const auto* api = sqlite_api();
  return api ? api->sqlite3_busy_timeout(db, ms) : SQLITE_MISUSE;
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* context,
                 char** error) {
  const auto* api = sqlite_api();
  if (api) return api->sqlite3_exec(db, sql, callback, context, error);
  if (error) *error = nullptr;
  return SQLITE_MISUSE;
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement, const char** tail) {
  const auto* api = sqlite_api();
  if (api) return api->sqlite3_prepare_v2(db, sql, bytes, statement, tail);
  if (statement) *statement = nullptr;
  return SQLITE_MISUSE;
}

int sqlite3_bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
  const auto* api = sqlite_api();
  return api ? api->sqlite3_bind_int64(statement, index, value) : SQLITE_MISUSE;
}

int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* text, int bytes, void (*destructor)(void*)) {
  const auto* api = sqlite_api();
  return api ? api->sqlite3_bind_text(statement, index, text, bytes, destructor) : SQLITE_MISUSE;
}

int sqlite3_step(sqlite3_stmt* statement) {
  const auto* api = sqlite_api();
  return api ? api->sqlite3_step(statement) : SQLITE_MISUSE;
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int column) {
  const auto* api = sqlite_api();
  return api ? api->sqlite3_column_text(statement, column) : nullptr;
}

int sqlite3_finalize(sqlite3_stmt* statement) {
  if (!statement) return SQLITE_OK;
  const auto* api = sqlite_api();
  return api ? api->sqlite3_finalize(statement) : SQLITE_MISUSE;
}

// ---- libwebp -----------------------------------------------------------------------------------------

int WebPGetInfo(const uint8_t* data, size_t size, int* width, int* height) {
  const auto* api = webp_api();
  return api ? api->WebPGetInfo(data, size, width, height) : 0;
}

VP8StatusCode WebPGetFeaturesInternal(const uint8_t* data, size_t size, WebPBitstreamFeatures* features,
                                      int version) {
  const auto* api = webp_api();
  return api ? api->WebPGetFeaturesInternal(data, size, features, version) : VP8_STATUS_UNSUPPORTED_FEATURE;
}

uint8_t* WebPDecodeRGBA(const uint8_t* data, size_t size, int* width, int* height) {
  const auto* api = webp_api();
  return api ? api->WebPDecodeRGBA(data, size, width, height) : nullptr;
}

uint8_t* WebPDecodeRGBAInto(const uint8_t* data, size_t size, uint8_t* output, size_t output_size, int stride) {
  const auto* api = webp_api();
  return api ? api->WebPDecodeRGBAInto(data, size, output, output_size, stride) : nullptr;
}

uint8_t* WebPDecodeRGBInto(const uint8_t* data, size_t size, uint8_t* output, size_t output_size, int stride) {
  const auto* api = webp_api();
  return api ? api->WebPDecodeRGBInto(data, size, output, output_size, stride) : nullptr;
}

void WebPFree(void* pointer) {
  // Only the library hands out what is freed here, so without it there is nothing to free.
  if (!pointer) return;
  if (const auto* api = webp_api()) api->WebPFree(pointer);
}

// ---- libyaml -----------------------------------------------------------------------------------------

const char* yaml_get_version_string(void) {
  const auto* api = yaml_api();
  return api ? api->yaml_get_version_string() : "unavailable";
}

int yaml_parser_initialize(yaml_parser_t* parser) {
  if (const auto* api = yaml_api()) return api->yaml_parser_initialize(parser);
  // As the library leaves a parser it could not set up: zeroed, with a memory error.
  if (parser) {
    *parser = yaml_parser_t{};
    parser->error = YAML_MEMORY_ERROR;
  }
  return 0;
}

// A parser exists only once yaml_parser_initialize succeeded, so the library is open for the calls below.
void yaml_parser_set_input_string(yaml_parser_t* parser, const unsigned char* input, size_t size) {
  if (const auto* api = yaml_api()) api->yaml_parser_set_input_string(parser, input, size);
}

int yaml_parser_parse(yaml_parser_t* parser, yaml_event_t* event) {
  const auto* api = yaml_api();
  return api ? api->yaml_parser_parse(parser, event) : 0;
}

void yaml_event_delete(yaml_event_t* event) {
  if (const auto* api = yaml_api()) api->yaml_event_delete(event);
}

void yaml_parser_delete(yaml_parser_t* parser) {
  if (const auto* api = yaml_api()) api->yaml_parser_delete(parser);
}

}  // extern "C"
