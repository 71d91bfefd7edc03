// Memory for large tables looked up at random places. Spread over tens of megabytes, such lookups
// each miss the processor's address-translation cache when the table lies in small pages; the
// host's large pages, where it grants them, take that cost away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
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

// Bytes of one AllocateTable call, owned; nothing is written to them before the owner does.
class TableBytes {
public:
    TableBytes() = default;
    // Empty when the memory cannot be had.
    explicit TableBytes(size_t bytes)
        : data_(static_cast<uint8_t*>(AllocateTable(bytes))), size_(data_ ? bytes : 0) {}
    TableBytes(TableBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    TableBytes& operator=(TableBytes&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~TableBytes() { FreeTable(data_, size_); }

    uint8_t* Data() { return data_; }
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace qv::memory
