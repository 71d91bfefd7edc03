#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace qv::memory {

namespace {

constexpr size_t kLargePage = size_t{1} << 21;

size_t Rounded(size_t bytes) {
    return (bytes + kLargePage - 1) / kLargePage * kLargePage;
}

}  // namespace

void* AllocateTable(size_t bytes) {
    if (bytes < kLargeTableBytes) return std::calloc(bytes == 0 ? 1 : bytes, 1);
    // One large page more than needed, so that the table can start on a large page's boundary;
    // the unused ends are returned at once.
    const size_t length = Rounded(bytes);
    void* mapped = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t end = start + length + kLargePage;
    if (end > aligned + length)
        munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    // Advice only: without large pages the table still works, only slower.
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void FreeTable(void* table, size_t bytes) {
    if (table == nullptr) return;
    if (bytes < kLargeTableBytes) {
        std::free(table);
        return;
    }
    munmap(table, Rounded(bytes));
}

}  // namespace qv::memory
