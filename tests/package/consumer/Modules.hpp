// The entry points of the provider and the consumer module, which the host calls.
#pragma once

#if defined(_WIN32)
#define MODULE_EXPORT
#else
#define MODULE_EXPORT __attribute__((visibility("default")))
#endif

// Provider: publishes a registry factory as a service of the host's framework;
// returns the factory's address, to compare with what the consumer sees, or
// nullptr when the host has installed no framework.
MODULE_EXPORT const void* publishFactory();
// Provider: withdraws the published factory service.
MODULE_EXPORT void withdrawFactory();

// Consumer: asks for a registry and keeps the future.
MODULE_EXPORT void startAsking();
// Consumer: waits for the registry asked for and returns the answer of its "ping"
// request, or what went wrong.
MODULE_EXPORT const char* finishAsking();
// Consumer: the factory the library gives this module.
MODULE_EXPORT const void* currentFactory();
