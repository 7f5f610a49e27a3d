// A replacement of the global operator new and delete for a test executable that
// watches, or makes fail, the allocations of the whole process: an executable's
// definitions win over libstdc++'s for every module, the library under test
// included. An executable links the object library connector_replaced_operator_new
// (ReplacedOperatorNew.cpp) and defines the hook below once; a program that links
// the replacement without a hook does not link. Blocks come from std::malloc
// (std::aligned_alloc for the aligned forms) and go back with std::free.
//
// Under valgrind, memcheck puts its own operator new in place of this one and the
// hook never runs: a test that relies on it asks first whether an allocation
// reaches its hook, and skips when none does (its name then ends with
// " [skips under valgrind]").
#pragma once

#include <cstddef>

namespace connector::testing::replaced_new {

// Which replacement asks: the plain forms (operator new and new[], and their
// nothrow forms), or the ones with a std::align_val_t.
enum class Form { plain, aligned };

// Defined by the executable. Called at each allocation through the replacement
// (`size` bytes asked for), on the allocating thread, before any memory is taken, from the first static
// constructor on; returns true to make the allocation fail: the throwing forms
// then throw std::bad_alloc, the nothrow forms return nullptr (as they do for
// anything it throws; the throwing forms let that through). Anything it allocates
// comes back through it.
bool failsAllocation(Form form, std::size_t size);

// Called at each release through the replacement (every form of operator
// delete), on the releasing thread, with the block, null included, before it is
// freed. Defined here weakly, doing nothing; an executable that counts frees
// defines its own. It must not allocate or free.
void freesBlock(void* block) noexcept;

}  // namespace connector::testing::replaced_new
