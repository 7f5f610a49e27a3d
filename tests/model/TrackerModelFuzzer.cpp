// libFuzzer entry: the fuzzer's bytes, three per operation, are one sequence for
// the tracker model's engine. A difference between the real tracker and the model
// prints the shortest failing sequence and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "TrackerModel.hpp"

namespace {
constexpr std::size_t kMaxOps = 200;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace connector::testing::model;
  const std::vector<Op> ops = decodeOps(data, size, kMaxOps);
  if (const std::optional<Failure> failure = runSequence(ops)) {
    const std::vector<Op> shortest = shrink(ops);
    std::fprintf(stderr, "tracker model: after step %zu: %s\nshortest failing sequence:\n%s", failure->step,
                 failure->message.c_str(), describe(shortest).c_str());
    std::abort();
  }
  return 0;
}
