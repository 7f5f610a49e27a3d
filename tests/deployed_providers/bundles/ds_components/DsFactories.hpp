// The implementation classes of the DS components (one header for the code that
// SCRCodeGen3 generates from each bundle's manifest.json). Each is a named
// factory: constructing one is the component's activation, recorded under its
// name; a failure armed for that name makes the activation throw.
#pragma once

#include <memory>

#include "DeployedProvider.hpp"

namespace deployed {

// Immediate: activated as soon as DS registers it.
struct DsImmediate final : NamedFactory {
  DsImmediate() : NamedFactory("ds_immediate") {}
};

// Delayed (the default for a component that provides a service): activated by
// the first GetService.
struct DsDelayed final : NamedFactory {
  DsDelayed() : NamedFactory("ds_delayed") {}
};

// Delayed, with a mandatory reference to Dependency: registered while the
// dependency bundle runs, unregistered (and deactivated) when it stops.
struct DsDependent final : NamedFactory {
  explicit DsDependent(const std::shared_ptr<Dependency>& dependency)
      : NamedFactory("ds_dependent"), dependency(dependency) {}
  std::shared_ptr<Dependency> dependency;
};

// Delayed; a test arms its first activation to fail.
struct DsFailsOnce final : NamedFactory {
  DsFailsOnce() : NamedFactory("ds_fails_once") {}
};

// Two delayed components of one bundle, with service.ranking 10 and 1.
struct DsRanked10 final : NamedFactory {
  DsRanked10() : NamedFactory("ds_ranked_10") {}
};
struct DsRanked1 final : NamedFactory {
  DsRanked1() : NamedFactory("ds_ranked_1") {}
};

}  // namespace deployed
