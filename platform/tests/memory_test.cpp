#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

using namespace qv::memory;

// Small tables come from the heap, large ones from their own mapping; both are zeroed, writable
// to their last byte and handed back without fault (AddressSanitizer checks the heap ones).
TEST(Memory, TablesOfEverySizeAreZeroedAndWholeThenFreed) {
    for (const size_t bytes : {size_t{0}, size_t{1}, size_t{4096}, kLargeTableBytes - 1,
                               kLargeTableBytes, kLargeTableBytes + 1, 3 * kLargeTableBytes + 7}) {
        SCOPED_TRACE(bytes);
        auto* table = static_cast<uint8_t*>(AllocateTable(bytes));
        ASSERT_NE(table, nullptr);
        for (size_t i = 0; i < bytes; i += 997) EXPECT_EQ(table[i], 0);
        if (bytes > 0) {
            EXPECT_EQ(table[bytes - 1], 0);
            table[0] = 1;
            table[bytes - 1] = 2;
        }
        if (bytes >= kLargeTableBytes) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(table) % (size_t{2} << 20), 0u);
        }
        FreeTable(table, bytes);
    }
}

TEST(Memory, TableVectorGrowsAndKeepsItsValues) {
    TableVector<uint32_t> v;
    for (const size_t n : {size_t{10}, kLargeTableBytes / 4 + 3, size_t{5}, kLargeTableBytes}) {
        v.resize(n);
        std::iota(v.begin(), v.end(), 7u);
        EXPECT_EQ(v.front(), 7u);
        EXPECT_EQ(v.back(), 7u + n - 1);
    }
    TableVector<uint32_t> copy = v;
    EXPECT_EQ(copy, v);
}
