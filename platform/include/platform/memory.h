// Memory for large tables looked up at random places. Spread over tens of megabytes, such lookups
// each miss the processor's address-translation cache when the table lies in small pages; the
// host's large pages, where it grants them, take that cost away.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace qv::memory {

// Tables smaller than this come from the ordinary heap.
constexpr size_t kLargeTableBytes = size_t{1} << 21;

// Zeroed memory for `bytes`, in large pages where the host grants them; nullptr when none is left.
void* AllocateTable(size_t bytes);
// Gives back what AllocateTable(bytes) gave.
void FreeTable(void* table, size_t bytes);

template <class T>
struct TableAllocator {
    using value_type = T;
    TableAllocator() = default;
    template <class U>
    TableAllocator(const TableAllocator<U>&) {}
    T* allocate(size_t n) {
        void* p = AllocateTable(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) { FreeTable(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const TableAllocator<U>&) const {
        return true;
    }
};

template <class T>
using TableVector = std::vector<T, TableAllocator<T>>;

}  // namespace qv::memory
