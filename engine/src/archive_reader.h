// One archive read through libarchive from bytes that the caller pulls in: a file on the device,
// or a member of an enclosing archive as it is unpacked. Only the kinds that SniffArchive knows
// are enabled. A compressed stream is read as one layer of its own, one member, whatever it
// holds: left to libarchive, a stream that unpacks to zero blocks would read as an empty tar and
// whatever follows them would never be matched.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct archive;

namespace qv::engine {

// An open archive's members in order, each header then its bytes, read where it is opened or
// ahead of the reader on a thread of its own.
class IMemberSource {
public:
    enum class Step {
        Member,     // a member's header was read
        End,        // no more members
        BadMember,  // this member's header is damaged; the next may still be read
        Broken,     // the archive cannot be read further
    };
    struct Member {
        std::u16string path;  // as the archive names it, '/' between folders
        bool regular = false;
        bool encrypted = false;
    };

    virtual ~IMemberSource() = default;
    virtual Step Next(Member& member) = 0;
    // Up to n bytes of the current member; 0 at its end, -1 when it cannot be read on.
    virtual int64_t Read(uint8_t* buffer, size_t n) = 0;
    // After a failure: whether the archive said its content is encrypted.
    virtual bool SawEncryption() const = 0;
    // After Read failed: whether the whole archive is unreadable from here (not just the member).
    virtual bool Broken() const = 0;
    // Bytes pulled from the source up to the last header or bytes handed out.
    virtual uint64_t PackedBytes() const = 0;
    // Whether a compression filter was found (a stream without one was no compressed stream).
    virtual bool Compressed() const = 0;
};

class CArchiveReader final : public IMemberSource {
public:
    // The archive's next bytes: their length with `data` pointing at them, 0 at the end, -1 on
    // an error.
    using Pull = std::function<int64_t(const void*& data)>;
    // Moves to an offset as lseek does (SEEK_SET, SEEK_CUR, SEEK_END); the new offset or -1.
    // Zip's central directory and 7z's header are read through it; without it the archive is
    // read straight through.
    using Seek = std::function<int64_t(int64_t offset, int whence)>;

    CArchiveReader();
    ~CArchiveReader();
    CArchiveReader(const CArchiveReader&) = delete;
    CArchiveReader& operator=(const CArchiveReader&) = delete;

    // A compressed stream (one member: the unpacked bytes) or an archive of members. False when
    // no enabled kind recognises the bytes (or they could not be read).
    bool Open(Pull pull, Seek seek, bool compressedStream);

    Step Next(Member& member) override;
    int64_t Read(uint8_t* buffer, size_t n) override;
    bool SawEncryption() const override;
    bool Broken() const override;
    uint64_t PackedBytes() const override;
    bool Compressed() const override;

private:
    static ssize_t OnRead(struct archive*, void* self, const void** data);
    static int64_t OnSeek(struct archive*, void* self, int64_t offset, int whence);
    static int64_t OnSkip(struct archive*, void* self, int64_t request);

    struct archive* m_pArchive = nullptr;
    Pull m_pull;
    Seek m_seek;
    uint64_t m_nPacked = 0;
    bool m_bBroken = false;
};

// An archive unpacked on a thread of its own, a few blocks ahead of the one who matches them:
// unpacking and matching then take two cores, as a pipe of an unpacker into a search would. It
// reads exactly the members and bytes the reader in place would hand out, and each answer
// (broken, encrypted, bytes pulled) is the one the reader in place gave at that same point.
// A member left before its end is skipped from where the thread got to, within kBlocks blocks.
class CReadAhead final : public IMemberSource {
public:
    // Two megabytes of 64 KB blocks: on a busy machine either thread may wait tens of
    // milliseconds for a processor, and a short queue then leaves the other one idle.
    static constexpr size_t kBlocks = 32;
    // `reader` is open; its member bytes are read in blocks of `blockBytes`. `compressedStream`
    // as for Open: only its first member is read, and only where a filter unpacked it.
    CReadAhead(CArchiveReader& reader, bool compressedStream, size_t blockBytes);
    ~CReadAhead() override;
    CReadAhead(const CReadAhead&) = delete;
    CReadAhead& operator=(const CReadAhead&) = delete;

    Step Next(Member& member) override;
    int64_t Read(uint8_t* buffer, size_t n) override;
    bool SawEncryption() const override { return m_state.encrypted; }
    bool Broken() const override { return m_state.broken; }
    uint64_t PackedBytes() const override { return m_state.packed; }
    bool Compressed() const override { return m_state.compressed; }

private:
    // The reader's answers as they stood after the step an event tells of.
    struct State {
        bool encrypted = false;
        bool broken = false;
        bool compressed = false;
        uint64_t packed = 0;
    };
    struct Event {
        bool header = false;
        Step step = Step::End;  // a header's
        Member member;
        // Bytes in block `block`; 0 at the member's end, -1: failed. A header's: 1 when its
        // member's bytes follow.
        int64_t length = 0;
        size_t block = 0;
        State state;
    };

    void ThrdUnpack();
    // Waits for room for one more event (and a free block when `block`); false once quitting
    // or, for a member's bytes, once the member is left.
    bool WaitForRoom(bool block, uint64_t member, std::unique_lock<std::mutex>& lock);
    void Push(Event event, std::unique_lock<std::mutex>& lock);
    Event Pop();

    CArchiveReader& m_reader;
    bool m_bCompressedStream;
    size_t m_nBlockBytes;
    std::vector<std::vector<uint8_t>> m_vBlocks;
    std::mutex m_mtx;  // guards what follows, up to m_thrd
    std::condition_variable m_cvChanged;
    std::deque<Event> m_queue;
    std::vector<size_t> m_vFree;  // blocks not in the queue nor being read out
    uint64_t m_nLeft = 0;         // members up to this one (counted from 1) are not read on
    bool m_bQuit = false;
    std::thread m_thrd;
    // The reader's side only.
    State m_state;
    uint64_t m_nMember = 0;     // the member being read out
    bool m_bMemberOver = true;  // its end or failure was handed out
    bool m_bOver = false;       // the end or the break was handed out
    size_t m_nHeld = SIZE_MAX;  // the block being read out, and how far
    size_t m_nHeldAt = 0;
    size_t m_nHeldLength = 0;
    int64_t m_nEndLength = 0;  // what Read says once the member is over
};

}  // namespace qv::engine
