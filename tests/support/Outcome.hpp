// How a consumer's future ended, as one line of text, and the texts the tests
// compare such lines with.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <vector>

namespace connector::testing {

// The error a waiting request fails with when its promise dies unresolved.
constexpr const char* kBroken = "Promise destroyed before it provided a value.";

// Outcomes in the order they were seen; compared whole, so a failing check shows
// every difference.
using Strings = std::vector<std::string>;

// Takes the future's value and returns show(value) (show() for a void future);
// when the future holds an error, returns that error's what() instead.
template <class Future, class Show>
std::string outcomeOf(Future& future, Show&& show) {
  try {
    if constexpr (std::is_void_v<decltype(future.get())>) {
      future.get();
      return show();
    } else {
      return show(future.get());
    }
  } catch (const std::exception& error) {
    return error.what();
  }
}

// "served" when the future holds a value, otherwise the what() of its error.
template <class Future>
std::string servedOrError(Future& future) {
  return outcomeOf(future, [](const auto&...) { return std::string("served"); });
}

}  // namespace connector::testing
