// The hook of the tests' replacement of operator new (ReplacedOperatorNew.hpp)
// for a program that makes one chosen allocation fail: after failNextAllocation(),
// the next allocation of the calling thread throws std::bad_alloc (or returns
// null, for the nothrow forms), and the following ones succeed again. Include it in
// one file of the program: it defines the program's hook.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "ReplacedOperatorNew.hpp"

namespace connector::testing {

namespace fail_next {
inline thread_local bool armed = false;    // the next allocation of this thread fails
inline thread_local bool reached = false;  // an allocation of this thread reached the hook
}  // namespace fail_next

inline void failNextAllocation() { fail_next::armed = true; }
inline void failNoAllocation() { fail_next::armed = false; }

// Whether this program's operator new is the one that runs (not valgrind's).
inline bool allocationsCanFailHere() {
  fail_next::reached = false;
  ::operator delete(::operator new(16));
  return fail_next::reached;
}

namespace replaced_new {

bool failsAllocation(Form /*form*/, std::size_t /*size*/) {
  fail_next::reached = true;
  return std::exchange(fail_next::armed, false);
}

}  // namespace replaced_new
}  // namespace connector::testing
