// SPDX-License-Identifier: GPL-3.0-or-later
// duskel_chart's large blocks on huge pages, where the system gives them on request: a
// year of readings is some 17 MB of rows, and touching that on small pages costs over
// four thousand page faults, which on a virtual machine took as long as parsing the file.
// The plain, nothrow and sized forms without an alignment are replaced together, so
// that every block goes back to free(): libstdc++'s own nothrow forms would call these,
// but a sanitizer's runtime brings nothrow forms of its own, whose blocks free() here
// would be a mismatch. The aligned forms keep their own pair.

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From here on a huge page is cheaper than the faults of its small pages (a fault
// costs some 10 us on a virtual machine); a block wastes at most half of its pages.
constexpr std::size_t kLargeBlock = kHugePage / 2;

void *allocate(std::size_t size)
{
    if (size >= kLargeBlock) {
        const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
        if (void *block = std::aligned_alloc(kHugePage, rounded)) {
            // Advice only: refused, the block is as good on small pages.
            ::madvise(block, rounded, MADV_HUGEPAGE);
            return block;
        }
    }
    for (;;) {
        if (void *block = std::malloc(size == 0 ? 1 : size))
            return block;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return ::operator new(size, tag); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }
