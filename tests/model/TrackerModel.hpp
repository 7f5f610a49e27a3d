// A reference model of the service tracker, and the engine that runs one sequence
// of operations against the real tracker and the model side by side.
//
// The real side is a fresh us_common::FactoryTrackerHandle<Maker> per
// sequence, in a framework of its own, with a consumer chain that mirrors the
// library's registry creation: each request's service future is continued by a
// callable that makes a Product from the Maker and resolves an exported
// (foundation::spf) promise with it. Services are registered as plain objects or
// through a service factory that counts the framework's GetService calls and
// yields nothing for the first few of them, or whose activation (its first
// GetService) registers another service while the tracker resolves it.
//
// The model keeps what the tracker should know: the current service and where it
// came from, the queue of waiting requests, whether the tracker watches and which
// framework run it listens to, the registered services it has been told of in
// that run, in the framework's order, and which of them it passes over, whether a
// direct install or clear holds, which services are registered in which framework,
// how often each service factory should have been asked for its object, and what
// each request's future should hold. After every operation the engine compares
// the two, checks the model's invariant, and stops at the first difference.
//
// The comparison reads the current service without resolving anything (the
// tracker's ready path), so that it does not change what it looks at; the
// getService operation is the one that may resolve.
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
  Register,            // RegisterService of a new maker, with a ranking
  RegisterFactory,     // RegisterService of a service factory of a new maker, which yields nothing at first
  RegisterActivating,  // RegisterService of a service factory whose activation registers another service
  Modify,              // SetProperties on one registration (a new ranking)
  Unregister,          // Unregister one registration
  GetService,          // the tracker's getService()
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
// (which request, which registration, a ranking, whether the maker refuses, how
// often a service factory yields nothing and how), so a sequence stays meaningful
// when operations are deleted from it.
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
  RequestRetried,                   // ... and cleared the marks of services passed over
  RequestResolvedBest,              // ... and resolved the best registered service
  ClearHidRegistered,               // ... while a direct clear hid registered services
  WatcherStarted,                   // the first waiting request started the watcher
  WatcherStartedAgain,              // a waiting request started watching after a stop
  StartFoundNoFramework,            // the first start: no framework installed
  StartFoundFrameworkStopped,       // the first start: the framework had stopped
  LaterStartFoundNoFramework,       // a later start: no framework installed
  LaterStartFoundFrameworkStopped,  // a later start: the framework had stopped
  StartScanRecordedSeveral,         // the start's scan recorded more than one service
  StartScanServed,                  // once the start was over, the best served the first request
  SetServiceServed,                 // setService served waiting requests
  ClearServiceFailed,               // setService(nullptr) failed waiting requests
  InstallEndedByEvent,              // a service event ended a direct install
  ClearEndedByEvent,                // a service event ended a direct clear that kept requests waiting
  RegistrationReached,              // a registration reached the tracker
  RegistrationResolvedNothing,      // ... with nobody waiting: nothing was resolved
  RegistrationLeftCurrent,          // ... and left the current service current
  RegistrationDroppedCurrent,       // ... ranked above the current service and dropped it
  RegistrationRefused,              // RegisterService on a stopped framework
  FactoryRegistered,                // a service factory was registered
  PropertiesChanged,                // SetProperties on a registration
  RankingChangeLeftCurrent,         // a ranking change reached the tracker and left the current service
  RankingChangeChoseAgain,          // a ranking change made another service the best
  StaleRegistrationModified,        // SetProperties on a registration from before a restart
  UnregistrationReached,            // an unregistration reached the tracker
  WithdrawalLeftCurrent,            // ... of another service: the current one stayed
  WithdrawalTookUpNext,             // ... of the current service, with others registered to take up
  WithdrawalLeftWaiting,            // ... while requests waited, with services left: they still wait
  UnregistrationFailed,             // ... of the last service: the waiting requests failed
  StoppedRegistrationUnregistered,  // Unregister of a stopped framework's registration
  StaleRegistrationUnregistered,    // Unregister of a registration from before a restart
  EventResolvedForWaiters,          // a service event resolved the best for waiting requests
  ResolutionYieldedNothing,         // a resolution yielded nothing: the service is passed over
  ResolutionThrew,                  // ... because its service factory threw
  NextTriedAfterNothing,            // ... and the next best was resolved in the same call
  RetryServed,                      // a service that had yielded nothing yielded its object
  RetryDroppedCurrent,              // an event's retry made a service passed over the best: the current one went
  ActivationRegistered,             // an activation registered a service while its own was being resolved
  ResolutionMadeAgain,              // ... and the object the activated service yielded went unused: chosen again
  GetServiceReturnedCurrent,        // getService() found a current service
  GetServiceResolved,               // getService() resolved the best registered service
  GetServiceFoundNone,              // getService() had nothing to return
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
  InvariantApplied,                 // after a step, a registered service yielded an object and no direct supply held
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
