// How a consumer's future ended, as one line of text.
#pragma once

#include <exception>
#include <string>

namespace connector::testing {

// Takes the future's value: "served" when it holds one, otherwise the what() of
// the error it holds.
template <class Future>
std::string servedOrError(Future& future) {
  try {
    future.get();
    return "served";
  } catch (const std::exception& error) {
    return error.what();
  }
}

}  // namespace connector::testing
