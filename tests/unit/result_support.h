// Test support: a result split into its two halves, for tables that assert on
// both: the value (a default one on failure) and the error (empty on success).
#pragma once

#include <utility>

#include "errors/error.h"

template <class T>
std::pair<T, errors::Error> Split(errors::Result<T> result) {
  if (!result.ok()) return {T{}, result.error()};
  return {std::move(*result), errors::Error()};
}
