// The two modules' entry points.
#pragma once

#if defined(_WIN32)
#define MODULE_EXPORT
#else
#define MODULE_EXPORT __attribute__((visibility("default")))
#endif

// Installs a factory; returns its address, to compare with what the other module sees.
MODULE_EXPORT const void* installFactory();
// The factory the library gives this module.
MODULE_EXPORT const void* currentFactory();
// Asks for a registry and returns the answer of its "ping" request.
MODULE_EXPORT const char* askRegistry();
