// A started framework, installed as the process's framework for the lifetime of
// the object; a small service interface for the tests to publish; and the
// service-tracking tests' fixture, which publishes it.
#pragma once

#include <chrono>
#include <memory>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceFactory.h>
#include <cppmicroservices/ServiceInterface.h>
#include <cppmicroservices/ServiceRegistration.h>
#include <gtest/gtest.h>
#include <foundation/cppmicroservices/Framework.hpp>

namespace connector::testing {

class RunningFramework {
 public:
  RunningFramework() : framework(cppmicroservices::FrameworkFactory().NewFramework()) {
    framework.Start();
    foundation::cppmicroservices::setFramework(std::make_shared<cppmicroservices::Framework>(framework));
  }
  ~RunningFramework() {
    foundation::cppmicroservices::setFramework(nullptr);
    framework.Stop();
    framework.WaitForStop(std::chrono::milliseconds(0));
  }
  RunningFramework(const RunningFramework&) = delete;
  RunningFramework& operator=(const RunningFramework&) = delete;

  cppmicroservices::BundleContext context() { return framework.GetBundleContext(); }

 private:
  cppmicroservices::Framework framework;
};

// The service interface the service-tracking tests publish.
struct Widget {
  virtual ~Widget() = default;
  virtual int number() const = 0;
};

struct NumberedWidget final : Widget {
  explicit NumberedWidget(int n) : n(n) {}
  int number() const override { return n; }
  int n;
};

// A service factory of widgets that is told nothing when an object is given
// back; widgetNumbered makes what its GetService hands out.
class WidgetServiceFactory : public cppmicroservices::ServiceFactory {
 public:
  void UngetService(const cppmicroservices::Bundle& /*bundle*/,
                    const cppmicroservices::ServiceRegistrationBase& /*registration*/,
                    const cppmicroservices::InterfaceMapConstPtr& /*service*/) override {}

 protected:
  static cppmicroservices::InterfaceMapConstPtr widgetNumbered(int number) {
    return cppmicroservices::MakeInterfaceMap<Widget>(std::make_shared<NumberedWidget>(number));
  }
};

// A running framework and its context; publish() registers a NumberedWidget.
class WidgetServicesTest : public ::testing::Test {
 protected:
  cppmicroservices::ServiceRegistration<Widget> publish(int number, int ranking = 0) {
    return context.RegisterService<Widget>(std::make_shared<NumberedWidget>(number),
                                           {{cppmicroservices::Constants::SERVICE_RANKING, ranking}});
  }

  RunningFramework framework;
  cppmicroservices::BundleContext context = framework.context();
};

}  // namespace connector::testing
