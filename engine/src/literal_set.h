// The one-pass searcher: every usable signature of a table compiled into one Hyperscan literal
// database, streamed block by block so that signatures straddling blocks are found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/matcher.h"
#include "engine/virus_db.h"

struct hs_database;
struct hs_scratch;
struct hs_stream;

namespace qv::engine {

// Compiled once after loading and then only read.
class CLiteralSet {
public:
    // nullptr when no record is usable or the library cannot serve this machine; the plain
    // search then answers alone.
    static std::unique_ptr<CLiteralSet> Build(const std::vector<VirusRecord>& records,
                                              int32_t count);
    ~CLiteralSet();

    // The first record in file order that `selection` selects, -1 when there is none.
    int32_t FirstSelected(const Selection& selection) const;
    uint32_t Mask(uint32_t index) const { return m_vMasks[index]; }
    hs_database* Database() const { return m_pDatabase; }

private:
    CLiteralSet() = default;

    hs_database* m_pDatabase = nullptr;
    std::vector<uint32_t> m_vMasks;    // FileTypeMask by record index
    std::vector<int32_t> m_vUsable;    // indexes of usable records, in file order
};

// Per-user scanning state: scratch space and one stream, reset for each file.
class CLiteralStream {
public:
    explicit CLiteralStream(const CLiteralSet& set);
    ~CLiteralStream();
    bool Ready() const { return m_pStream != nullptr; }

    void Begin(const Selection& selection, int32_t firstSelected);
    // False once nothing further could change the answer.
    bool Feed(const uint8_t* data, size_t length);
    int32_t Result() const { return m_nBest; }
    // The library gave up on this file: its answer is incomplete.
    bool Failed() const { return m_bFailed; }

private:
    static int OnMatch(unsigned id, unsigned long long from, unsigned long long to,
                       unsigned flags, void* context);

    const CLiteralSet& m_set;
    hs_scratch* m_pScratch = nullptr;
    hs_stream* m_pStream = nullptr;
    Selection m_selection;
    int32_t m_nFirst = -1;
    int32_t m_nBest = -1;
    bool m_bDone = false;
    bool m_bFailed = false;
};

}  // namespace qv::engine
