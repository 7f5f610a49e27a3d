/*
 * Keeps one atomic count, raised by both constructors and lowered by the destructor, on whichever
 * thread they run.
 */
#include "ModuleObject.hpp"

#include <atomic>

namespace example_provider {
namespace {

std::atomic<unsigned> liveCount{0};

}  // namespace

unsigned liveModuleObjects() noexcept { return liveCount.load(); }

ModuleObject::ModuleObject() noexcept { ++liveCount; }

// A copy must count too, because its destructor also subtracts one.
ModuleObject::ModuleObject(const ModuleObject&) noexcept { ++liveCount; }

ModuleObject::~ModuleObject() { --liveCount; }

}  // namespace example_provider
