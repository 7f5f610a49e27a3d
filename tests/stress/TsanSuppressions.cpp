// ThreadSanitizer suppressions of this test, one reason above each entry. They are
// compiled in, so that they apply whatever TSAN_OPTIONS the caller sets.
//
// std::runtime_error::~runtime_error, std::__exception_ptr::exception_ptr::_M_release
//   A request that fails shares one exception object between its exported
//   future's state and the threads that rethrow it; the last
//   std::exception_ptr to go destroys it. The reference count lives in
//   libstdc++, which is not instrumented, so ThreadSanitizer does not see that the
//   reader's release happened before the destroying thread's, and reports the
//   destruction (the object's destructor, then the freeing of its storage) as
//   racing with the reader's what(). Two plain threads that hand one
//   exception_ptr over under a mutex get the same report. A real use after free
//   of the object would still be caught by the AddressSanitizer run.
// The name is ThreadSanitizer's hook for built-in suppressions.
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "race:std::runtime_error::~runtime_error\n"
         "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
