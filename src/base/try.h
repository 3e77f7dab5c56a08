// Early return of a failed std::expected from functions that read step by step and stop at the first failure.
#pragma once

#include <expected>
#include <utility>

// Declares `var` as the expected that `expr` gives, or returns its error from the enclosing function.
#define QUARRO_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) return std::unexpected(std::move(var.error()))

// Assigns the value of the expected that `expr` gives to `target`, or returns its error.
#define QUARRO_TRY_ASSIGN(target, expr)                            \
  do {                                                             \
    auto try_assign_value = (expr);                                \
    if (!try_assign_value)                                         \
      return std::unexpected(std::move(try_assign_value.error())); \
    target = std::move(*try_assign_value);                         \
  } while (false)
