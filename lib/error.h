/// Error: the failure value of every operation that can fail. Its text is what a person reads.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace udprtt {

struct Error {
  std::string text;
};

template <typename T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace udprtt
