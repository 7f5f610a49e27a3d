// The replacements of the global operator new and delete; see ReplacedOperatorNew.hpp.
#include "ReplacedOperatorNew.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace connector::testing::replaced_new {

// External linkage is needed here: inside the unnamed namespace below, a strong definition in
// another object file could not take this one's place at link time.
__attribute__((weak)) void freesBlock(void* /*block*/) noexcept {}

namespace {

void* allocate(std::size_t size) {
  // Asking the hook first means that a refused or throwing call holds no block that would have to
  // be given back.
  if (failsAllocation(Form::plain, size)) {
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would read as out of memory here, while operator new owes its
  // caller a non-null pointer even for zero bytes.
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (failsAllocation(Form::aligned, size)) {
    throw std::bad_alloc();
  }
  // aligned_alloc wants a size that is a multiple of the alignment.
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds the size up: 20 bytes at alignment 16 give (20 + 15) / 16 * 16 = 32, while 32 stays 32.
  if (void* block = std::aligned_alloc(align, (size + align - 1) / align * align)) {
    return block;
  }
  throw std::bad_alloc();
}

void release(void* block) noexcept {
  // The hook runs first, while the address still belongs to this block; once freed, another thread
  // may be handed it.
  freesBlock(block);
  std::free(block);
}

}  // namespace
}  // namespace connector::testing::replaced_new

using connector::testing::replaced_new::allocate;
using connector::testing::replaced_new::allocateAligned;
using connector::testing::replaced_new::release;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    // Whatever was thrown must stop here, since an exception leaving a noexcept function ends the
    // program through std::terminate.
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
// One release serves every form, because std::free needs neither the size nor the alignment and
// accepts null.
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
