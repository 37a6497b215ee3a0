// Replaces every unaligned operator new and delete of the program that includes this (in exactly one
// of its files) with malloc and free through `counted_malloc`, which that file defines to count what
// it wants counted. Every unaligned form is replaced, not only the plain one: a library that allocates
// with one form (nothrow, array) and frees with another must meet malloc on both sides, or an address
// sanitizer reports a mismatch that is only ours. Aligned forms stay the runtime's on both sides.
#pragma once

#include <cstdlib>
#include <new>

// Defined by the including test: counts the allocation as it likes and returns malloc(size or 1).
void* counted_malloc(std::size_t size) noexcept;

void* operator new(std::size_t size) {
    if (void* p = counted_malloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted_malloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
