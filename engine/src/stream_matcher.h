// Signature matching over a stream that can be read only once (an archive's member as it is
// unpacked): bytes arrive in pieces of any size, are searched in whole blocks that carry the
// previous block's tail, and the first record in file order that occurs anywhere is the answer,
// as for a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/matcher.h"
#include "engine/virus_db.h"

namespace qv::engine {

class CLiteralScanner;

class CStreamMatcher {
public:
    // Blocks of this size keep the one-pass searcher's calls few while a block stays in cache.
    static constexpr size_t kBlockSize = 64 * 1024;

    CStreamMatcher(const CVirusDatabase& db, const std::atomic<int32_t>* running,
                   const PacingHooks* hooks);
    ~CStreamMatcher();
    CStreamMatcher(const CStreamMatcher&) = delete;
    CStreamMatcher& operator=(const CStreamMatcher&) = delete;

    // A new stream, tested with the records that `selection` selects.
    void Begin(const Selection& selection);
    // Adds the stream's next bytes. False once the stop flag was seen: the stream's answer is
    // then not found.
    bool Feed(const uint8_t* data, size_t length);
    // Searches what is left; the index of the first record found, or -1.
    int32_t Finish();
    bool Stopped() const { return m_bStopped; }
    // A record was found that no later byte can better: the rest of the stream need not come.
    bool Decided() const { return m_bDone && m_nBest >= 0; }

private:
    void SearchBuffer(size_t available);
    void SearchPlain(const uint8_t* data, size_t length);

    const CVirusDatabase& m_db;
    const std::atomic<int32_t>* m_pRunning;
    PacingHooks m_hooks;
    std::unique_ptr<CLiteralScanner> m_pScanner;  // null: the plain search alone
    size_t m_nOverlap = 0;
    std::vector<uint8_t> m_vBuffer;  // the carried tail, then one block
    size_t m_nKept = 0;              // carried bytes at the buffer's start, already searched
    size_t m_nFill = 0;              // bytes in the buffer, carried ones included
    Selection m_selection;
    int32_t m_nFirst = -1;  // the first selected record: nothing can come earlier
    int32_t m_nBest = -1;
    bool m_bDone = false;  // the answer can no longer change
    bool m_bStopped = false;
    std::unique_ptr<CBlockPacer> m_pPacer;
};

}  // namespace qv::engine
