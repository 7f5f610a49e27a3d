// The C interface between connector_demo and the two modules it loads with dlopen().
//
// The demo finds each entry point with dlsym() under the name declared here and
// calls it through a pointer of the declared type (decltype(&name)); the modules
// define them with these declarations in view, so a mismatch fails their build.
// Every entry point catches what it throws: no exception crosses this interface.
#pragma once

// Marks a function a module exports to the demo. The modules are built with hidden
// visibility and a version script (exports.map) that keeps these alone global, so
// these are their only dynamic symbols.
#define CONNECTOR_EXAMPLE_ENTRY_POINT extern "C" __attribute__((visibility("default")))

extern "C" {

// Adds one line to the demo's timeline, stamped with the time and the calling
// thread's name. Thread-safe; `message` is copied before the call returns.
typedef void (*connector_example_log_fn)(const char* message);

// Reports how one request of the consumer ended: `answered` non-zero with the
// provider's response in `text`, or zero with the error in `text`. Called on the
// thread that served the request; `context` is what the demo passed in.
typedef void (*connector_example_outcome_fn)(void* context, const char* requestType, int answered, const char* text);

}  // extern "C"

// ---- example_provider --------------------------------------------------------

// Publishes a new registry factory as a RequestResponseRegistryFactory service of the
// framework installed with foundation::cppmicroservices::setFramework(); each call
// publishes one more. Requests waiting for a registry are served on this thread
// before it returns. `log` is kept for the module's later messages. Returns 0 on
// success, non-zero (after logging why) when no framework is installed or
// registering fails.
CONNECTOR_EXAMPLE_ENTRY_POINT int example_provider_publish(connector_example_log_fn log) noexcept;

// Unregisters the oldest service still published by example_provider_publish().
// Returns 0, or non-zero when nothing is published or the framework refused.
CONNECTOR_EXAMPLE_ENTRY_POINT int example_provider_withdraw(void) noexcept;

// How many times the module's factories have run createRegistry().
CONNECTOR_EXAMPLE_ENTRY_POINT unsigned example_provider_registries_handed_out(void) noexcept;

// How many objects of this module (factories, registries, providers) are alive. The
// module may be unloaded only when this is 0: their code lives in it.
CONNECTOR_EXAMPLE_ENTRY_POINT unsigned example_provider_live_objects(void) noexcept;

// ---- example_consumer --------------------------------------------------------

// Asks for a registry and returns at once; once the registry arrives the consumer
// sends it a "greeting" request for "world" and reports the outcome through
// `outcome`. Returns 0 when the request was started (served or waiting), non-zero
// when getRequestResponseRegistry() itself failed; that is logged, not reported.
CONNECTOR_EXAMPLE_ENTRY_POINT int example_consumer_ask(connector_example_log_fn log,
                                                       connector_example_outcome_fn outcome, void* context) noexcept;

// The same, with a "reverse" request for "stressed".
CONNECTOR_EXAMPLE_ENTRY_POINT int example_consumer_ask_again(connector_example_log_fn log,
                                                             connector_example_outcome_fn outcome,
                                                             void* context) noexcept;

// Asks for a registry and waits for it on this thread, for at most `milliseconds`.
// Returns 1 when a registry arrived in time (it then sends it a "greeting" request),
// 0 when the time ran out: the future is dropped, and the request stays queued in
// the library with nobody waiting for it, until a factory serves it or it fails.
// Returns -1 when asking failed. Keeps nothing of this module in the library.
CONNECTOR_EXAMPLE_ENTRY_POINT int example_consumer_wait_for(connector_example_log_fn log,
                                                            unsigned milliseconds) noexcept;

// How many requests of the consumer have not reported their outcome yet. Each waiting
// request keeps a continuation of this module inside the library, so the module may
// be unloaded only when this is 0 and every thread that served a request has left the
// call that served it (the count drops as the continuation's last step, just before
// the continuation returns).
CONNECTOR_EXAMPLE_ENTRY_POINT unsigned example_consumer_pending(void) noexcept;
