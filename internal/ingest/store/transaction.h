// The shape of a transaction, for both databases' layers (sqlite.h, pg.h): begin, run the body,
// then either commit or, when the body or the commit failed, roll back.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "internal/platform/errors/errors.h"

namespace vek::ingest {

// `begin()` starts the transaction; `finish(body_failed)` commits it, or rolls it back when the
// body failed or the commit does, and gives the commit's error. The body returns
// platform::MaybeError or a std::expected<T, platform::Error>; its failure is returned as it is.
template <typename Begin, typename Finish, typename F>
auto RunTransaction(Begin&& begin, Finish&& finish, F&& body) -> decltype(body()) {
  using R = decltype(body());
  constexpr bool kMaybe = std::is_same_v<R, platform::MaybeError>;
  auto failure = [](platform::Error err) -> R {
    if constexpr (kMaybe) {
      return err;
    } else {
      return std::unexpected(std::move(err));
    }
  };
  if (platform::MaybeError err = begin()) return failure(std::move(*err));
  R result = body();
  bool failed;
  if constexpr (kMaybe) {
    failed = result.has_value();
  } else {
    failed = !result.has_value();
  }
  if (platform::MaybeError err = finish(failed)) return failure(std::move(*err));
  return result;
}

}  // namespace vek::ingest
