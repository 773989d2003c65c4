// Replaces the global allocation functions of the test executable that includes it, so
// that a test can make allocations fail on a thread of its choice. Include it in one
// source file of the executable only (the replacements are definitions). clang's
// ThreadSanitizer runtime defines these functions itself; such executables are left
// out of that build (tests/CMakeLists.txt).
#ifndef RUDP_TESTS_SUPPORT_FAILING_ALLOCATION_H
#define RUDP_TESTS_SUPPORT_FAILING_ALLOCATION_H

#include <cstddef>
#include <cstdlib>
#include <new>

namespace rudp_test {
namespace failing_allocation {

thread_local bool t_failAll = false;
// Size of the next nothrow allocation to fail on this thread; 0 for none.
thread_local std::size_t t_failNothrowSize = 0;

inline void* Allocate(std::size_t n) {
    if (t_failAll) return nullptr;
    return std::malloc(n == 0 ? 1 : n);
}

inline void* AllocateNothrow(std::size_t n) {
    if (t_failNothrowSize != 0 && n == t_failNothrowSize) {
        t_failNothrowSize = 0;
        return nullptr;
    }
    return Allocate(n);
}

}  // namespace failing_allocation

// Every allocation on the calling thread fails while one of these lives.
class NoMemory {
public:
    NoMemory() { failing_allocation::t_failAll = true; }
    ~NoMemory() { failing_allocation::t_failAll = false; }
    NoMemory(const NoMemory&) = delete;
    NoMemory& operator=(const NoMemory&) = delete;
};

// The calling thread's next nothrow allocation of exactly size bytes fails, once. For an
// object the library allocates with new (std::nothrow), on one of its own threads (from
// an event procedure running there).
inline void FailNextNothrowAllocation(std::size_t size) { failing_allocation::t_failNothrowSize = size; }

}  // namespace rudp_test

// Never inlined: g++ would see free() of memory from operator new in the inlined copies
// and warn of a mismatch (-Wmismatched-new-delete) where there is none.
#define RUDP_TEST_REPLACED __attribute__((noinline))

RUDP_TEST_REPLACED void* operator new(std::size_t n) {
    void* p = rudp_test::failing_allocation::Allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
RUDP_TEST_REPLACED void* operator new[](std::size_t n) {
    void* p = rudp_test::failing_allocation::Allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
RUDP_TEST_REPLACED void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return rudp_test::failing_allocation::AllocateNothrow(n);
}
RUDP_TEST_REPLACED void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return rudp_test::failing_allocation::AllocateNothrow(n);
}
RUDP_TEST_REPLACED void operator delete(void* p) noexcept { std::free(p); }
RUDP_TEST_REPLACED void operator delete[](void* p) noexcept { std::free(p); }
RUDP_TEST_REPLACED void operator delete(void* p, std::size_t) noexcept { std::free(p); }
RUDP_TEST_REPLACED void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
RUDP_TEST_REPLACED void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
RUDP_TEST_REPLACED void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#undef RUDP_TEST_REPLACED

#endif  // RUDP_TESTS_SUPPORT_FAILING_ALLOCATION_H
