/*
 * Matches database signatures against a stream that arrives in pieces of any size. Bytes are
 * gathered into one buffer, searched whenever it fills and once more at Finish. After each search
 * the last m_nOverlap bytes move to the front, so a signature that spans two blocks is still seen
 * whole. The search uses the literal scanner when the database offers a ready one, and memmem over
 * each selected record otherwise; the lowest record index found is the answer. Begin must come
 * before each stream's Feed and Finish calls, since it resets all of this and makes a new pacer.
 */
#include "stream_matcher.h"

#include <algorithm>
#include <cstring>

#include "literal_set.h"

namespace qv::engine {

CStreamMatcher::CStreamMatcher(const CVirusDatabase& db, const std::atomic<int32_t>* running,
                               const PacingHooks* hooks)
    : m_db(db), m_pRunning(running), m_hooks(hooks ? *hooks : PacingHooks{}) {
    // The overlap is one less than the longest signature: that is the most of a match that can lie
    // in one block before its boundary. With a longest length of 16, 15 bytes are carried.
    size_t longest = 0;
    for (int32_t i = 0; i < db.Count(); ++i)
        longest = std::max(longest, db.SignatureBytes(static_cast<size_t>(i)).size());
    if (const CLiteralSet* literals = db.Literals()) {
        auto scanner = std::make_unique<CLiteralScanner>(*literals);
        // A scanner that is not ready is dropped, and its literals then do not widen the overlap.
        if (scanner->Ready()) {
            m_pScanner = std::move(scanner);
            longest = std::max(longest, literals->MaxLength());
        }
    }
    m_nOverlap = longest > 0 ? longest - 1 : 0;
    m_vBuffer.resize(m_nOverlap + kBlockSize);
}

CStreamMatcher::~CStreamMatcher() = default;

void CStreamMatcher::Begin(const Selection& selection) {
    m_selection = selection;
    m_nKept = 0;
    m_nFill = 0;
    m_nBest = -1;
    m_bStopped = false;
    m_nFirst = -1;
    if (m_pScanner) {
        m_nFirst = m_db.Literals()->FirstSelected(selection);
    } else {
        // Without a scanner, the first selected record is the lowest index that the selection
        // accepts and that has a usable signature.
        for (int32_t i = 0; i < m_db.Count() && m_nFirst < 0; ++i)
            if (selection.Selects(m_db.FileTypeMask(static_cast<size_t>(i))) &&
                !m_db.SignatureBytes(static_cast<size_t>(i)).empty())
                m_nFirst = i;
    }
    // With no record to test, the stream is decided at once: later bytes are only counted, and
    // Finish gives -1.
    m_bDone = m_nFirst < 0;
    if (m_pScanner && !m_bDone) m_pScanner->Begin(selection, m_nFirst);
    // Each stream gets a fresh pacer, so pacing never carries over from the previous stream.
    m_pPacer = std::make_unique<CBlockPacer>(m_hooks, m_pRunning, false);
}

bool CStreamMatcher::Feed(const uint8_t* data, size_t length) {
    if (m_bStopped) return false;
    while (length > 0) {
        const size_t room = m_vBuffer.size() - m_nFill;
        const size_t n = std::min(room, length);
        // Once the answer is fixed, bytes are not copied. The fill count still moves, so blocks
        // keep being paced and the stop flag is still polled.
        if (!m_bDone) std::memcpy(m_vBuffer.data() + m_nFill, data, n);
        m_nFill += n;
        data += n;
        length -= n;
        if (m_nFill == m_vBuffer.size()) {
            SearchBuffer(m_nFill);
            if (m_bStopped) return false;
        }
    }
    return true;
}

int32_t CStreamMatcher::Finish() {
    // Carried bytes were searched already, so a buffer that holds only them is not searched again.
    if (!m_bStopped && m_nFill > m_nKept) SearchBuffer(m_nFill);
    m_nFill = m_nKept = 0;
    return m_bStopped ? -1 : m_nBest;
}

void CStreamMatcher::SearchBuffer(size_t available) {
    // The stop flag is polled and pacing kept for every block, as a file's test does.
    if (!m_pPacer->NextBlock()) {
        m_bStopped = true;
        return;
    }
    if (!m_bDone) {
        const uint8_t* data = m_vBuffer.data();
        if (m_pScanner) {
            m_pScanner->Feed(data, available);
            if (m_pScanner->Failed()) {
                // The library gave up on these bytes: the plain search answers from here on.
                m_pScanner.reset();
                // Earlier blocks went through the scanner, and its last result is still in
                // m_nBest. The plain search goes on from this block and looks only at records
                // before that result.
                SearchPlain(data, available);
            } else {
                // The scanner's result replaces m_nBest outright.
                m_nBest = m_pScanner->Result();
            }
        } else {
            SearchPlain(data, available);
        }
        // A hit on the first selected record cannot be beaten by any later byte.
        if (m_nBest >= 0 && m_nBest <= m_nFirst) m_bDone = true;
    }
    // When fewer bytes than the overlap were searched, all of them are kept.
    m_nKept = std::min(m_nOverlap, available);
    if (!m_bDone) std::memmove(m_vBuffer.data(), m_vBuffer.data() + available - m_nKept, m_nKept);
    m_nFill = m_nKept;
}

void CStreamMatcher::SearchPlain(const uint8_t* data, size_t length) {
    // Only records before the current best can improve it. Stopping at the first hit, in index
    // order, gives the lowest index in this buffer.
    const int32_t end = m_nBest >= 0 ? m_nBest : m_db.Count();
    for (int32_t i = m_nFirst; i < end; ++i) {
        const std::string_view signature = m_db.SignatureBytes(static_cast<size_t>(i));
        if (signature.empty() || !m_selection.Selects(m_db.FileTypeMask(static_cast<size_t>(i))))
            continue;
        if (memmem(data, length, signature.data(), signature.size()) != nullptr) {
            m_nBest = i;
            return;
        }
    }
}

}  // namespace qv::engine
