// The registry functions, the factory interface and the future types under the
// short names the tests of the whole library use, in connector::testing.
#pragma once

#include <memory>

#include <connector/request_response/RequestResponseRegistry.hpp>

namespace connector::testing {

using request_response::getRequestResponseRegistry;
using request_response::RequestResponseRegistry;
using request_response::detail::getRequestResponseRegistryFactory;
using request_response::detail::RequestResponseRegistryFactory;
using request_response::detail::setRequestResponseRegistryFactory;
using RegistryPtr = std::shared_ptr<RequestResponseRegistry>;
using RegistryFuture = foundation::spf::Future<RegistryPtr>;

}  // namespace connector::testing
