// The one error idiom of the tree: operations return oxv::Result<T>, whose error is the system's
// fixed error text. OXV_TRY / OXV_TRY_VOID hand an error back to the caller unchanged.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace oxv {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace oxv

#define OXV_CONCAT_INNER(a, b) a##b
#define OXV_CONCAT(a, b) OXV_CONCAT_INNER(a, b)

// OXV_TRY(auto x, expr): evaluates expr; on error returns it from the enclosing function, else binds
// the value to the declaration.
#define OXV_TRY(decl, expr) OXV_TRY_IMPL(OXV_CONCAT(oxv_try_, __LINE__), decl, expr)
#define OXV_TRY_IMPL(tmp, decl, expr)                      \
  auto tmp = (expr);                                       \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// OXV_TRY_VOID(expr): evaluates expr for its error only.
#define OXV_TRY_VOID(expr) OXV_TRY_VOID_IMPL(OXV_CONCAT(oxv_try_, __LINE__), expr)
#define OXV_TRY_VOID_IMPL(tmp, expr)                       \
  do {                                                     \
    auto tmp = (expr);                                     \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
  } while (0)
