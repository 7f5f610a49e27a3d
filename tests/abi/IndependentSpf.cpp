// abi_spf_independent: reads and writes an exported state's fields through an
// independent view of the contract (independent/StateView.hpp), with nothing of
// foundation/spf/ included. See FieldsSeen.hpp.
#include <mutex>

#include "FieldsSeen.hpp"
#include "independent/StateView.hpp"

namespace connector::testing::independent {
namespace {

StateView& stateOfHandle(const void* future) { return *static_cast<const HandleView*>(future)->state; }

}  // namespace

FieldsSeen fieldsOf(const void* future) {
  StateView& state = stateOfHandle(future);
  std::lock_guard<std::mutex> lock(state.mutex);
  return FieldsSeen{state.status, state.result != nullptr, state.result};
}

void* stateOf(const void* future) { return &stateOfHandle(future); }

void leaveInResult(const void* future, void* pointer) {
  StateView& state = stateOfHandle(future);
  std::lock_guard<std::mutex> lock(state.mutex);
  state.result = pointer;
}

}  // namespace connector::testing::independent
