// A reference model of the service tracker, and the engine that runs one sequence
// of operations against the real tracker and the model side by side.
//
// The real side is a fresh us_common::MicroServiceFactoryWrapper<Maker> per
// sequence, in a framework of its own, with a consumer chain that mirrors the
// library's registry creation: each request's service future is continued by a
// callable that makes a Product from the Maker and resolves an exported
// (foundation::spf) promise with it. The model keeps what the tracker should know
// (current service and whether it came from the framework, queue of waiting
// requests, whether the tracker watches and which framework run it listens to,
// which services are registered in which framework) and what each request's
// future should hold. After every operation the engine compares the two and stops
// at the first difference.
//
// Single-threaded: service events are delivered on the calling thread, and a
// framework stop is waited for (its bundle listeners run on the shutdown thread
// while the engine waits in WaitForStop), so every consequence of an operation is
// visible when it returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace connector::testing::model {

// The operations; TrackerModel.cpp keeps one row of facts for each (its name and
// how often randomOps draws it), and checks at compile time that every one has its
// row, in this order.
enum class OpKind : std::uint8_t {
  Request,             // getServiceFuture, continued by the product creation
  SetService,          // setService with a new maker
  ClearService,        // setService(nullptr)
  Register,            // RegisterService of a new maker
  Modify,              // SetProperties on one registration (a new ranking)
  Unregister,          // Unregister one registration
  Get,                 // the consumer takes a resolved future's outcome
  Then,                // the consumer attaches a continuation
  Drop,                // the consumer releases a future unseen
  Stop,                // the tracker's stop()
  DestroyTracker,      // the handle is destroyed
  UninstallFramework,  // setFramework(nullptr)
  InstallFramework,    // setFramework(the sequence's framework)
  StopFramework,       // Stop() + WaitForStop
  RestartFramework,    // Start() after a stop
  ReplaceFramework,    // the framework stops; a new one is started and installed
  Count
};

// One operation. `a` and `b` choose among what exists when the operation runs
// (which request, which registration, a ranking, whether the maker refuses), so a
// sequence stays meaningful when operations are deleted from it.
struct Op {
  OpKind kind;
  std::uint8_t a;
  std::uint8_t b;
};

std::string describe(const Op& op);
std::string describe(const std::vector<Op>& ops);

// The sequence of `length` operations that `seed` yields.
std::vector<Op> randomOps(std::uint32_t seed, std::size_t length);

// Three bytes an operation; trailing bytes are ignored, at most `maxOps` operations.
std::vector<Op> decodeOps(const std::uint8_t* data, std::size_t size, std::size_t maxOps);

struct Failure {
  std::size_t step;  // index of the operation after which real and model differed
  std::string message;
};

// The branches of the model, each counted when it runs; a healthy generator
// reaches every one. TrackerModel.cpp names each, checked at compile time like
// the operations.
enum class Branch : std::uint8_t {
  ServedAtOnce,                     // a request found a current service
  Waits,                            // a request queued while the watcher listens
  WatcherStarted,                   // the first waiting request started the watcher
  WatcherStartedAgain,              // a waiting request started watching after a stop
  StartFoundNoFramework,            // the first start: no framework installed
  StartFoundFrameworkStopped,       // the first start: the framework had stopped
  LaterStartFoundNoFramework,       // a later start: no framework installed
  LaterStartFoundFrameworkStopped,  // a later start: the framework had stopped
  StartScanServed,                  // the start's scan served the first request
  SetServiceServed,                 // setService served waiting requests
  ClearServiceFailed,               // setService(nullptr) failed waiting requests
  RegistrationReached,              // a registration reached the tracker
  RegistrationServed,               // ... and served waiting requests
  RegistrationRefused,              // RegisterService on a stopped framework
  PropertiesChanged,                // SetProperties on a registration
  UnregistrationReached,            // an unregistration reached the tracker
  UnregistrationFailed,             // ... and failed waiting requests
  StoppedRegistrationUnregistered,  // Unregister of a stopped framework's registration
  StaleRegistrationUnregistered,    // Unregister of a registration from before a restart
  WatcherStopReportedRemoval,       // the watcher's stop reported a service removed
  WatcherStopFailed,                // ... and failed waiting requests
  DestructionFailed,                // the tracker's destruction failed waiting requests
  TrackerDestroyed,                 // the tracker was destroyed
  MakerRefused,                     // make() threw
  ConsumerGot,                      // a consumer took an outcome with get()
  ContinuationRanAtAttach,          // then() on a resolved future
  ContinuationAttachedToWaiting,    // then() on a waiting future
  FutureDropped,                    // a future was released unseen
  FrameworkStopped,                 // the framework stopped
  FrameworkRestarted,               // the framework started again
  FrameworkReplaced,                // a new framework replaced the old one
  StopDroppedDiscoveredService,     // a stop dropped the service that came from it
  StopKeptInstalledService,         // a stop left a directly installed service current
  StopFailed,                       // a stop failed waiting requests
  Count
};

constexpr std::size_t kBranchCount = static_cast<std::size_t>(Branch::Count);

// What the branch does, in words: "a request waits".
const char* branchName(Branch branch);

// How often each branch of the model ran, by Branch.
using Coverage = std::array<long, kBranchCount>;

// Runs `ops` on a fresh tracker and framework and on the model, comparing after
// every operation and after the final destruction of the tracker.
std::optional<Failure> runSequence(const std::vector<Op>& ops, Coverage* coverage = nullptr);

// A failing sequence made as short as deleting operations allows: first its
// shortest failing prefix, then single operations deleted while it still fails.
std::vector<Op> shrink(const std::vector<Op>& failing);

}  // namespace connector::testing::model
