/*
 * Runs the reader's unpacking on a worker thread that stays up to kBlocks blocks ahead of the
 * matcher. The worker pushes events into a queue: one header per member, then the member's data
 * blocks. Each event carries a snapshot of the reader's state, taken when that step happened. The
 * consumer pops events in Next and Read. Blocks move between three places: the free list, the
 * queue, and the one block being read out (m_nHeld). m_nLeft tells the worker which members the
 * consumer has left, so it stops reading them. Every member index is counted from 1 by both sides
 * in the same order.
 */
#include <algorithm>
#include <cstring>

#include "archive_reader.h"

namespace qv::engine {

namespace {
// Headers of members without bytes (folders, links) need no block; this bounds them all the same.
constexpr size_t kQueuedEvents = 4 * CReadAhead::kBlocks;
}  // namespace

// Every block starts on the free list. The thread starts last, so it only ever sees fully built
// blocks and lists.
CReadAhead::CReadAhead(CArchiveReader& reader, bool compressedStream, size_t blockBytes)
    : m_reader(reader), m_bCompressedStream(compressedStream), m_nBlockBytes(blockBytes) {
    m_vBlocks.resize(kBlocks);
    for (size_t i = 0; i < kBlocks; ++i) {
        m_vBlocks[i].resize(blockBytes);
        m_vFree.push_back(i);
    }
    m_thrd = std::thread([this] { ThrdUnpack(); });
}

// Quitting is set under the lock and then broadcast. This wakes the worker from any WaitForRoom,
// so join cannot hang on a full queue or an empty free list.
CReadAhead::~CReadAhead() {
    {
        std::lock_guard lock(m_mtx);
        m_bQuit = true;
    }
    m_cvChanged.notify_all();
    m_thrd.join();
}

// When `block` is false, only quitting makes this return false. Then it waits just for queue room.
// When `block` is true, it also needs a free block, and it stops early once the consumer has left
// this member (m_nLeft >= member).
bool CReadAhead::WaitForRoom(bool block, uint64_t member, std::unique_lock<std::mutex>& lock) {
    m_cvChanged.wait(lock, [&] {
        return m_bQuit || (block && m_nLeft >= member) ||
               (m_queue.size() < kQueuedEvents && (!block || !m_vFree.empty()));
    });
    return !m_bQuit && !(block && m_nLeft >= member);
}

// Unlocks before notifying, so a woken waiter can take the mutex at once.
void CReadAhead::Push(Event event, std::unique_lock<std::mutex>& lock) {
    m_queue.push_back(std::move(event));
    lock.unlock();
    m_cvChanged.notify_all();
}

// Waits with no quit check: only the consumer calls this, and only while the worker still owes it
// events. Notifying afterwards frees queue room for the worker.
CReadAhead::Event CReadAhead::Pop() {
    std::unique_lock lock(m_mtx);
    m_cvChanged.wait(lock, [&] { return !m_queue.empty(); });
    Event event = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    m_cvChanged.notify_all();
    return event;
}

void CReadAhead::ThrdUnpack() {
    auto state = [&] {
        return State{m_reader.SawEncryption(), m_reader.Broken(), m_reader.Compressed(),
                     m_reader.PackedBytes()};
    };
    bool first = true;
    // The header's length says whether data events follow: 1 when they do, 0 when they don't.
    for (uint64_t member = 1;; ++member) {
        Event header;
        header.header = true;
        header.step = m_reader.Next(header.member);
        header.state = state();
        const Step step = header.step;
        // The members the walk reads: regular, readable, and of a compressed stream only the
        // first one, where a filter unpacked it.
        const bool read = step == Step::Member && header.member.regular &&
                          !header.member.encrypted &&
                          (!m_bCompressedStream || (first && header.state.compressed));
        if (step == Step::Member) first = false;
        header.length = read ? 1 : 0;
        {
            std::unique_lock lock(m_mtx);
            // A header needs no block, only queue room. It is pushed even for members that are not
            // read, so both sides count members alike.
            if (!WaitForRoom(false, member, lock)) return;
            Push(std::move(header), lock);
        }
        if (step == Step::End || step == Step::Broken) return;
        while (read) {
            size_t block = 0;
            {
                std::unique_lock lock(m_mtx);
                // False without quitting means the consumer left this member. The worker then
                // moves straight to the next header, dropping the member's remaining bytes.
                if (!WaitForRoom(true, member, lock)) {
                    if (m_bQuit) return;
                    break;
                }
                block = m_vFree.back();
                m_vFree.pop_back();
            }
            Event data;
            data.block = block;
            data.length = m_reader.Read(m_vBlocks[block].data(), m_nBlockBytes);
            data.state = state();
            const bool over = data.length <= 0;
            std::unique_lock lock(m_mtx);
            // An end or failure event carries no bytes, so its block goes back to the free list at
            // once. The consumer never has to return it.
            if (over) m_vFree.push_back(block);
            Push(std::move(data), lock);
            if (over) break;
        }
    }
}

IMemberSource::Step CReadAhead::Next(Member& member) {
    // Once End or Broken has been handed out, it is repeated without touching the queue.
    if (m_bOver) return m_state.broken ? Step::Broken : Step::End;
    if (m_nHeld != SIZE_MAX) {
        std::lock_guard lock(m_mtx);
        m_vFree.push_back(m_nHeld);
        m_nHeld = SIZE_MAX;
    }
    // The consumer is leaving a member it has not read to its end. Raising m_nLeft to that
    // member's index stops the worker from reading further into it.
    if (!m_bMemberOver) {
        {
            std::lock_guard lock(m_mtx);
            m_nLeft = m_nMember;
        }
        m_cvChanged.notify_all();
    }
    for (;;) {
        Event event = Pop();
        // Data events of the member just left are dropped here. Only those with bytes still own a
        // block; a zero or negative length had its block freed by the worker.
        if (!event.header) {
            // The rest of the member left, read before the thread saw it was left.
            if (event.length > 0) {
                std::lock_guard lock(m_mtx);
                m_vFree.push_back(event.block);
            }
            continue;
        }
        ++m_nMember;
        m_state = event.state;
        // A header with length 0 marks the member as already over, so Read returns 0 without
        // popping anything.
        m_bMemberOver = event.length == 0;
        m_nEndLength = 0;
        if (event.step == Step::End || event.step == Step::Broken) m_bOver = true;
        member = std::move(event.member);
        return event.step;
    }
}

int64_t CReadAhead::Read(uint8_t* buffer, size_t n) {
    // After the end or a failure, the same 0 or -1 is returned on every call.
    if (m_bMemberOver) return m_nEndLength;
    if (m_nHeld == SIZE_MAX) {
        Event event = Pop();
        m_state = event.state;
        if (event.length <= 0) {
            m_bMemberOver = true;
            m_nEndLength = event.length;
            return event.length;
        }
        m_nHeld = event.block;
        m_nHeldAt = 0;
        m_nHeldLength = static_cast<size_t>(event.length);
    }
    // One call copies from a single block only. For example, with n = 100 and 30 bytes left in the
    // block, it returns 30, and the next call pops a new block.
    const size_t k = std::min(n, m_nHeldLength - m_nHeldAt);
    std::memcpy(buffer, m_vBlocks[m_nHeld].data() + m_nHeldAt, k);
    m_nHeldAt += k;
    if (m_nHeldAt == m_nHeldLength) {
        {
            std::lock_guard lock(m_mtx);
            m_vFree.push_back(m_nHeld);
        }
        m_cvChanged.notify_all();
        m_nHeld = SIZE_MAX;
    }
    return static_cast<int64_t>(k);
}

}  // namespace qv::engine
