// Randomized model checking of the service tracker: thousands of operation
// sequences from fixed seeds, each run on a fresh tracker and framework and
// compared with the model after every step. The seeds are split into shards, one
// test each, so that ctest can run them side by side.
//
// Replaying: CONNECTOR_MODEL_SEED=<n> runs the first shard only, from seed n, and
// CONNECTOR_MODEL_SEQUENCES=<count> sets how many sequences a shard runs. A
// failure names its seed and prints the shortest failing sequence that deleting
// operations finds. CONNECTOR_MODEL_COVERAGE=1 prints how often each branch of
// the model ran in each shard, to tune the operations' weights by.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "TrackerModel.hpp"

namespace connector::testing::model {
namespace {

constexpr std::uint32_t kFirstSeed = 20240611;
constexpr int kShards = 6;
constexpr long kSequencesPerShard = 500;
constexpr std::size_t kLength = 48;

// Read before any test thread starts.
const char* environment(const char* name) { return std::getenv(name); }  // NOLINT(concurrency-mt-unsafe)

// The first seed of a shard: the shards run consecutive seeds from kFirstSeed.
std::uint32_t firstSeedOf(int shard) {
  return kFirstSeed + static_cast<std::uint32_t>(shard) * static_cast<std::uint32_t>(kSequencesPerShard);
}

// Each test is one shard of the seeds (its parameter is the shard's number).
class TrackerModel : public ::testing::TestWithParam<int> {};

TEST_P(TrackerModel, RandomSequencesAgreeWithTheModelAndReachEveryBranch) {
  const char* replaySeed = environment("CONNECTOR_MODEL_SEED");
  if (replaySeed != nullptr && GetParam() != 0) {
    GTEST_SKIP() << "CONNECTOR_MODEL_SEED replays in shard 0 only";
  }
  const char* count = environment("CONNECTOR_MODEL_SEQUENCES");
  const long sequences = count != nullptr ? std::stol(count) : kSequencesPerShard;
  const std::uint32_t firstSeed =
      replaySeed != nullptr ? static_cast<std::uint32_t>(std::stoul(replaySeed)) : firstSeedOf(GetParam());

  Coverage coverage{};
  for (long n = 0; n < sequences; ++n) {
    const std::uint32_t seed = firstSeed + static_cast<std::uint32_t>(n);
    const std::vector<Op> ops = randomOps(seed, kLength);
    const std::optional<Failure> failure = runSequence(ops, &coverage);
    if (failure) {
      const std::vector<Op> shortest = shrink(ops);
      const std::optional<Failure> again = runSequence(shortest);
      FAIL() << "seed " << seed << " (replay: CONNECTOR_MODEL_SEED=" << seed
             << " CONNECTOR_MODEL_SEQUENCES=1): after step " << failure->step << ": " << failure->message
             << "\nshortest failing sequence (" << shortest.size() << " of " << ops.size() << " operations):\n"
             << describe(shortest) << "which fails after step " << (again ? again->step : 0) << ": "
             << (again ? again->message : std::string("<no longer fails: it depends on more than the operations>"));
    }
  }
  if (environment("CONNECTOR_MODEL_COVERAGE") != nullptr) {
    for (std::size_t branch = 0; branch < kBranchCount; ++branch) {
      std::printf("shard %d: %8ld  %s\n", GetParam(), coverage[branch], branchName(static_cast<Branch>(branch)));
    }
  }
  // A generator that stopped reaching a branch would leave it unchecked.
  if (replaySeed == nullptr && sequences >= kSequencesPerShard) {
    for (std::size_t branch = 0; branch < kBranchCount; ++branch) {
      EXPECT_GT(coverage[branch], 0) << "no sequence of this shard reached: "
                                     << branchName(static_cast<Branch>(branch));
    }
  }
}

// A shard is named for the seeds it runs when none is replayed.
INSTANTIATE_TEST_SUITE_P(Shards, TrackerModel, ::testing::Range(0, kShards),
                         [](const ::testing::TestParamInfo<int>& info) {
                           const std::uint32_t first = firstSeedOf(info.param);
                           const auto last = first + static_cast<std::uint32_t>(kSequencesPerShard) - 1;
                           return "Seeds" + std::to_string(first) + "To" + std::to_string(last);
                         });

}  // namespace
}  // namespace connector::testing::model
