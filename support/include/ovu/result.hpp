#pragma once
// Error propagation helpers shared by every module. A module defines its own
// `Result<T>` as std::expected<T, ItsError>; these macros forward the error of a
// failed expression to the caller, converting it when the caller's error type
// accepts it (an exchange error becomes a compile error).
#include <expected>
#include <utility>

#define OVU_CONCAT_INNER(a, b) a##b
#define OVU_CONCAT(a, b) OVU_CONCAT_INNER(a, b)

// Evaluates `expr` (an expected); returns its error from the enclosing function on failure.
#define OVU_TRY(expr)                                              \
  do {                                                             \
    auto&& ovu_try_result_ = (expr);                               \
    if (!ovu_try_result_) {                                        \
      return ::std::unexpected(::std::move(ovu_try_result_).error()); \
    }                                                              \
  } while (false)

#define OVU_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)        \
  auto tmp = (expr);                                      \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error()); \
  lhs = ::std::move(*tmp)

// Evaluates `expr`; on success moves its value into `lhs` (which may be a declaration),
// otherwise returns the error from the enclosing function.
#define OVU_ASSIGN_OR_RETURN(lhs, expr) \
  OVU_ASSIGN_OR_RETURN_IMPL(OVU_CONCAT(ovu_assign_result_, __LINE__), lhs, expr)
