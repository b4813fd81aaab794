/*
 * Defines libcurl's C entry points as forwarders into a libcurl opened at run time, so code
 * written against curl.h calls them as usual. Each forwarder except curl_global_cleanup first asks
 * curl_api() for the function table, and the first such call makes the loader run curl_open, which
 * fills the table and does libcurl's global set-up. If that fails, curl_api() gives nullptr and
 * the forwarders return a failure value or placeholder text of their own type, or do nothing. The
 * table and the set-up code are shared by all threads and written only during the load.
 */
#include "common/curl_library.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <spdlog/spdlog.h>

#include "common/lazy_library.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace oxv::curl_library {
namespace {

// The library the development package links against; its soname is the stable ABI.
constexpr const char* kCurlLibraryName = "libcurl.so.4";

using CurlVoidFn = void (*)();

// The real entry points, resolved once. The variadic ones are called with the one argument that
// libcurl reads, of the type it reads it as.
struct CurlApi {
  // The pointer types must match the declarations in curl.h: a symbol looked up by name carries no
  // type, so a mismatch would compile and go wrong only when called.
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  // This pointer has to stay variadic, since some platforms pass variadic arguments differently
  // from fixed ones.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_pause)(CURL*, int);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wait)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  const char* (*multi_strerror)(CURLMcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  char* (*version)();
  curl_version_info_data* (*version_info)(CURLversion);
  void (*free)(void*);
};

// May be left partly filled when a symbol is missing, so code outside the load takes it from
// curl_api(), never directly.
CurlApi g_curl{};
CURLcode g_curl_init_code = CURLE_FAILED_INIT;

// Returns nullopt on success, otherwise the reason as text, which the loader hands on to the log
// callback and load_error().
std::optional<std::string> curl_open() {
  std::string why;
  void* library = lazy_library::open_private(kCurlLibraryName, why);
  if (!library) return why;
  std::string missing;
  // `&=` does not short-circuit, so the remaining lookups still run after one has failed. A single
  // missing symbol fails the whole load.
  bool ok = true;
  // The lookups name the library handle because this program defines the same symbols; finding one
  // of those instead would make a forwarder call itself.
  ok &= lazy_library::resolve(library, "curl_global_init", g_curl.global_init, missing);
  ok &= lazy_library::resolve(library, "curl_easy_init", g_curl.easy_init, missing);
  ok &= lazy_library::resolve(library, "curl_easy_cleanup", g_curl.easy_cleanup, missing);
  ok &= lazy_library::resolve(library, "curl_easy_reset", g_curl.easy_reset, missing);
  ok &= lazy_library::resolve(library, "curl_easy_setopt", g_curl.easy_setopt, missing);
  ok &= lazy_library::resolve(library, "curl_easy_getinfo", g_curl.easy_getinfo, missing);
  ok &= lazy_library::resolve(library, "curl_easy_perform", g_curl.easy_perform, missing);
  ok &= lazy_library::resolve(library, "curl_easy_pause", g_curl.easy_pause, missing);
  ok &= lazy_library::resolve(library, "curl_easy_strerror", g_curl.easy_strerror, missing);
  ok &= lazy_library::resolve(library, "curl_multi_init", g_curl.multi_init, missing);
  ok &= lazy_library::resolve(library, "curl_multi_cleanup", g_curl.multi_cleanup, missing);
  ok &= lazy_library::resolve(library, "curl_multi_add_handle", g_curl.multi_add_handle, missing);
  ok &= lazy_library::resolve(library, "curl_multi_remove_handle", g_curl.multi_remove_handle, missing);
  ok &= lazy_library::resolve(library, "curl_multi_perform", g_curl.multi_perform, missing);
  ok &= lazy_library::resolve(library, "curl_multi_poll", g_curl.multi_poll, missing);
  ok &= lazy_library::resolve(library, "curl_multi_wait", g_curl.multi_wait, missing);
  ok &= lazy_library::resolve(library, "curl_multi_wakeup", g_curl.multi_wakeup, missing);
  ok &= lazy_library::resolve(library, "curl_multi_info_read", g_curl.multi_info_read, missing);
  ok &= lazy_library::resolve(library, "curl_multi_setopt", g_curl.multi_setopt, missing);
  ok &= lazy_library::resolve(library, "curl_multi_strerror", g_curl.multi_strerror, missing);
  ok &= lazy_library::resolve(library, "curl_slist_append", g_curl.slist_append, missing);
  ok &= lazy_library::resolve(library, "curl_slist_free_all", g_curl.slist_free_all, missing);
  ok &= lazy_library::resolve(library, "curl_version", g_curl.version, missing);
  ok &= lazy_library::resolve(library, "curl_version_info", g_curl.version_info, missing);
  ok &= lazy_library::resolve(library, "curl_free", g_curl.free, missing);
  // The library stays open for the life of the process: handles and threads may use it until the end.
  if (!ok) return std::string(kCurlLibraryName) + " lacks " + missing;
  // The global set-up is not thread-safe, so it runs here, under the once, before any other call can
  // reach the library. The client asks for the default set-up and nothing else.
  g_curl_init_code = g_curl.global_init(CURL_GLOBAL_DEFAULT);
  // Called through the table on purpose: the forwarder curl_easy_strerror would go to curl_api()
  // and enter the loader again while it is still loading.
  if (g_curl_init_code != CURLE_OK) return std::string("curl_global_init: ") + g_curl.easy_strerror(g_curl_init_code);
  return std::nullopt;
}

// A function-local static is built on first use, under the language's own lock, so a curl call
// made during static initialisation elsewhere still finds a working loader.
lazy_library::Loader& curl_loader() {
  static lazy_library::Loader loader(curl_open, [](const std::string& why) {
    spdlog::error("libcurl could not be loaded, HTTP requests will fail: {}", why);
  });
  return loader;
}

// The table once the library is usable; nullptr when it could not be loaded.
const CurlApi* curl_api() {
  // After a successful load this check is the only extra cost of a forwarded call. Until then each
  // call goes through load().
  if (curl_loader().loaded()) return &g_curl;
  return load() ? &g_curl : nullptr;
}

}  // namespace

bool load() { return curl_loader().load(); }

std::optional<std::string> load_error() { return curl_loader().error(); }

}  // namespace oxv::curl_library

// ---- The libcurl entry points, forwarded ---------------------------------------------------------
// Names in parentheses: curl.h defines function-like macros of the same names for its type checks.

using oxv::curl_library::curl_api;

extern "C" {

CURLcode(curl_global_init)(long) {
  // The set-up ran (or failed) with the load; its outcome is the answer to every caller.
  const auto* api = curl_api();
  // A non-null table implies CURLE_OK here, because curl_open reports any other set-up code as a
  // failed load. Callers then see CURLE_FAILED_INIT, and the specific reason is in load_error().
  // The flags argument is ignored.
  return api ? oxv::curl_library::g_curl_init_code : CURLE_FAILED_INIT;
}

void(curl_global_cleanup)() {
  // Never undone: attempt workers may still be using the library when the process ends.
}

// nullptr is also libcurl's own failure result, so a caller's usual null check covers a failed
// load too.
CURL*(curl_easy_init)() {
  const auto* api = curl_api();
  return api ? api->easy_init() : nullptr;
}

void(curl_easy_cleanup)(CURL* handle) {
  // curl_api() runs before the handle is tested, so even a null handle can trigger the load.
  if (const auto* api = curl_api(); api && handle) api->easy_cleanup(handle);
}

void(curl_easy_reset)(CURL* handle) {
  if (const auto* api = curl_api(); api && handle) api->easy_reset(handle);
}

// The type ranges start at 0, 10000, 20000, 30000 and 40000, and the tests below must stay in
// ascending order. CURLOPT_TIMEOUT (13) is read as long, CURLOPT_URL (10002) as a data pointer,
// CURLOPT_WRITEFUNCTION (20011) as a function pointer and CURLOPT_POSTFIELDSIZE_LARGE (30120) as
// curl_off_t. Callers must pass exactly that type, so 1L rather than 1, or va_arg has undefined
// behaviour.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  const auto* api = curl_api();
  if (!api) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  // The option's number says the type of its value, as libcurl reads it.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = api->easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = api->easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // One function pointer type serves for every callback signature, as the value is only passed
    // on and never called here.
    code = api->easy_setopt(handle, option, va_arg(args, oxv::curl_library::CurlVoidFn));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = api->easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = api->easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  const auto* api = curl_api();
  // The caller's output variable is left untouched, so the code must be checked before the value
  // is used.
  if (!api) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // Every item is read through a pointer to where its value goes.
  const CURLcode code = api->easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode(curl_easy_perform)(CURL* handle) {
  const auto* api = curl_api();
  return api ? api->easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode(curl_easy_pause)(CURL* handle, int bitmask) {
  const auto* api = curl_api();
  return api ? api->easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char*(curl_easy_strerror)(CURLcode code) {
  const auto* api = curl_api();
  return api ? api->easy_strerror(code) : "libcurl unavailable";
}

CURLM*(curl_multi_init)() {
  const auto* api = curl_api();
  return api ? api->multi_init() : nullptr;
}

// Without the library curl_multi_init gave out no handle, so CURLM_BAD_HANDLE is a fitting answer
// here and in the other multi calls.
CURLMcode(curl_multi_cleanup)(CURLM* multi) {
  const auto* api = curl_api();
  return api ? api->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode(curl_multi_add_handle)(CURLM* multi, CURL* handle) {
  const auto* api = curl_api();
  return api ? api->multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode(curl_multi_remove_handle)(CURLM* multi, CURL* handle) {
  const auto* api = curl_api();
  return api ? api->multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

// `running` is not written when the library is unavailable; a loop that tests it must look at the
// returned code first.
CURLMcode(curl_multi_perform)(CURLM* multi, int* running) {
  const auto* api = curl_api();
  return api ? api->multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

// On a failed load this returns at once without waiting for timeout_ms, so a loop that ignores the
// code would spin.
CURLMcode(curl_multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms, int* ready) {
  const auto* api = curl_api();
  return api ? api->multi_poll(multi, extra, count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode(curl_multi_wait)(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms, int* ready) {
  const auto* api = curl_api();
  return api ? api->multi_wait(multi, extra, count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode(curl_multi_wakeup)(CURLM* multi) {
  const auto* api = curl_api();
  return api ? api->multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg*(curl_multi_info_read)(CURLM* multi, int* left) {
  const auto* api = curl_api();
  if (!api) {
    // Zeroed so that a caller draining messages sees a defined count along with the nullptr.
    if (left) *left = 0;
    return nullptr;
  }
  return api->multi_info_read(multi, left);
}

// Multi options use the same number ranges: CURLMOPT_MAXCONNECTS (6) is a long,
// CURLMOPT_SOCKETFUNCTION (20001) a function pointer. Anything from 30000 up is read as
// curl_off_t, with no separate blob case.
CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
  const auto* api = curl_api();
  if (!api) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  CURLMcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = api->multi_setopt(multi, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = api->multi_setopt(multi, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = api->multi_setopt(multi, option, va_arg(args, oxv::curl_library::CurlVoidFn));
  } else {
    code = api->multi_setopt(multi, option, va_arg(args, curl_off_t));
  }
  va_end(args);
  return code;
}

const char*(curl_multi_strerror)(CURLMcode code) {
  const auto* api = curl_api();
  return api ? api->multi_strerror(code) : "libcurl unavailable";
}

// On nullptr the list passed in is unchanged and still belongs to the caller, so assigning the
// result straight over the only pointer to it would leak it.
curl_slist*(curl_slist_append)(curl_slist* list, const char* text) {
  const auto* api = curl_api();
  return api ? api->slist_append(list, text) : nullptr;
}

void(curl_slist_free_all)(curl_slist* list) {
  if (const auto* api = curl_api(); api && list) api->slist_free_all(list);
}

// The cast only fits curl.h's non-const return type; the text is a literal and must not be written
// to or freed.
char*(curl_version)() {
  const auto* api = curl_api();
  return api ? api->version() : const_cast<char*>("libcurl unavailable");
}

// Callers must test for nullptr before reading any field.
curl_version_info_data*(curl_version_info)(CURLversion age) {
  const auto* api = curl_api();
  return api ? api->version_info(age) : nullptr;
}

// Memory that libcurl allocated has to go back through the same library's free, which may not be
// the program's own.
void(curl_free)(void* pointer) {
  if (const auto* api = curl_api(); api && pointer) api->free(pointer);
}

}  // extern "C"
