// What a module of its own reads of an exported state's fields under the
// state's lock: the original module (abi_spf_original, from the frozen first
// header) and the independent one (abi_spf_independent, from a view of the
// contract alone, independent/StateView.hpp). Only declarations appear here, so
// that this header can be included on every side.
#pragma once

#include <cstdint>
#include <string>

namespace connector::testing {

// The status word and whether `result` was null, read together under the lock.
struct FieldsSeen {
  std::int32_t status = -1;
  bool resultSet = false;
  const void* result = nullptr;
};

// Whether `seen` keeps the contract for a state of a non-void T: `result` null
// while Pending or Cancelled, a cell once Fulfilled or Failed. Empty when kept,
// else what is wrong.
inline std::string resultBreaksTheContract(const FieldsSeen& seen) {
  switch (seen.status) {
    case 0:
    case 3:
      return seen.resultSet ? std::string(seen.status == 0 ? "Pending" : "Cancelled") + " with `result` set" : "";
    case 1:
    case 2:
      return seen.resultSet ? "" : std::string(seen.status == 1 ? "Fulfilled" : "Failed") + " without a cell";
    default:
      return "status " + std::to_string(seen.status);
  }
}

namespace independent {

// `future` is any foundation::spf::Future<T>, by address.
FieldsSeen fieldsOf(const void* future);

// The state `future` holds, as an address (the caller knows its type).
void* stateOf(const void* future);

// Stores `pointer` in `result` of the pending state `future` holds, under its
// lock, as a module of another edition might leave it there while Pending.
void leaveInResult(const void* future, void* pointer);

}  // namespace independent
}  // namespace connector::testing
