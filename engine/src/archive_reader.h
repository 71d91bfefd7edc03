// One archive read through libarchive from bytes that the caller pulls in: a file on the device,
// or a member of an enclosing archive as it is unpacked. Only the kinds that SniffArchive knows
// are enabled. A compressed stream is read as one layer of its own, one member, whatever it
// holds: left to libarchive, a stream that unpacks to zero blocks would read as an empty tar and
// whatever follows them would never be matched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

struct archive;

namespace qv::engine {

class CArchiveReader {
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
    Step Next(Member& member);
    // Up to n bytes of the current member; 0 at its end, -1 when it cannot be read on.
    int64_t Read(uint8_t* buffer, size_t n);
    // After a failure: whether the archive said its content is encrypted.
    bool SawEncryption() const;
    // After Read failed: whether the whole archive is unreadable from here (not just the member).
    bool Broken() const;
    // Bytes pulled from the source so far.
    uint64_t PackedBytes() const;
    // Whether a compression filter was found (a stream without one was no compressed stream).
    bool Compressed() const;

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

}  // namespace qv::engine
