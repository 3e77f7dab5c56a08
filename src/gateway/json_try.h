// Early return of a failed std::expected from a reader function.
#pragma once

#define QUARRO_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) return std::unexpected(std::move(var.error()))
