/*
 * Adapts libarchive to a caller's pull and seek functions. The callbacks route libarchive's reads
 * through m_pull and count every byte pulled in m_nPacked. Open picks either the decompression
 * filters plus the raw format (so a compressed stream reads as a single member) or a set of
 * archive formats. Next and Read turn libarchive's return codes into Steps and byte counts. A
 * fatal code sets m_bBroken, after which every later call fails at once.
 */
#include "archive_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>

#include "platform/text.h"

namespace qv::engine {

CArchiveReader::CArchiveReader() = default;

// Also frees an archive whose Open failed after archive_read_new succeeded.
CArchiveReader::~CArchiveReader() {
    if (m_pArchive) archive_read_free(m_pArchive);
}

ssize_t CArchiveReader::OnRead(struct archive*, void* self, const void** data) {
    auto* reader = static_cast<CArchiveReader*>(self);
    const int64_t n = reader->m_pull(*data);
    // Only positive pulls are counted, so 0 (end) and -1 (error) leave PackedBytes unchanged.
    if (n > 0) reader->m_nPacked += static_cast<uint64_t>(n);
    return n;
}

int64_t CArchiveReader::OnSeek(struct archive*, void* self, int64_t offset, int whence) {
    auto* reader = static_cast<CArchiveReader*>(self);
    const int64_t at = reader->m_seek(offset, whence);
    // A negative offset from the caller's seek becomes ARCHIVE_FATAL, which libarchive treats as a
    // failed seek.
    return at < 0 ? ARCHIVE_FATAL : at;
}

// Returns the number of bytes actually skipped, clamped to the source's end. For example, at 100
// with a request of 50 and an end at 120, it seeks to 120 and returns 20. Returning 0 makes
// libarchive read through instead.
int64_t CArchiveReader::OnSkip(struct archive*, void* self, int64_t request) {
    auto* reader = static_cast<CArchiveReader*>(self);
    const int64_t before = reader->m_seek(0, SEEK_CUR);
    if (before < 0 || request <= 0) return 0;
    const int64_t end = reader->m_seek(0, SEEK_END);
    if (end < 0) return 0;
    const int64_t target = before + request < end ? before + request : end;
    return reader->m_seek(target, SEEK_SET) < 0 ? 0 : target - before;
}

bool CArchiveReader::Open(Pull pull, Seek seek, bool compressedStream) {
    m_pull = std::move(pull);
    m_seek = std::move(seek);
    m_pArchive = archive_read_new();
    if (!m_pArchive) return false;
    struct archive* a = m_pArchive;
    // The raw format makes whatever a filter unpacked appear as one member.
    if (compressedStream) {
        archive_read_support_filter_gzip(a);
        archive_read_support_filter_bzip2(a);
        archive_read_support_filter_xz(a);
        archive_read_support_filter_lzma(a);
        archive_read_support_filter_zstd(a);
        archive_read_support_filter_lz4(a);
        archive_read_support_format_raw(a);
    } else {
        archive_read_support_format_zip(a);
        archive_read_support_format_tar(a);
        archive_read_support_format_cpio(a);
        archive_read_support_format_7zip(a);
        archive_read_support_format_iso9660(a);
        archive_read_support_format_ar(a);
    }
    archive_read_set_read_callback(a, &CArchiveReader::OnRead);
    // Seek and skip are registered only when a seek function was given. Without one, libarchive
    // reads the bytes straight through.
    if (m_seek) {
        archive_read_set_seek_callback(a, &CArchiveReader::OnSeek);
        archive_read_set_skip_callback(a, &CArchiveReader::OnSkip);
    }
    archive_read_set_callback_data(a, this);
    if (archive_read_open1(a) != ARCHIVE_OK) {
        m_bBroken = true;
        return false;
    }
    return true;
}

CArchiveReader::Step CArchiveReader::Next(Member& member) {
    if (m_bBroken) return Step::Broken;
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(m_pArchive, &entry);
    // RETRY asks for the same call again; a few tries bound a reader that keeps asking.
    for (int tries = 0; rc == ARCHIVE_RETRY && tries < 4; ++tries)
        rc = archive_read_next_header(m_pArchive, &entry);
    if (rc == ARCHIVE_EOF) return Step::End;
    // A RETRY that is still there after the bounded tries counts as broken, as does a success that
    // gave no entry.
    if (rc == ARCHIVE_FATAL || rc == ARCHIVE_RETRY || entry == nullptr) {
        m_bBroken = true;
        return Step::Broken;
    }
    if (rc == ARCHIVE_FAILED) return Step::BadMember;
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    member.path = text::Utf8ToUtf16(name ? name : "");
    // Hard links carry no bytes of their own, so they are not counted as regular members.
    member.regular =
        archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
    member.encrypted = archive_entry_is_data_encrypted(entry) != 0;
    return Step::Member;
}

int64_t CArchiveReader::Read(uint8_t* buffer, size_t n) {
    if (m_bBroken) return -1;
    const la_ssize_t r = archive_read_data(m_pArchive, buffer, n);
    if (r >= 0) return r;
    // Only a fatal code breaks the whole archive. Any other negative return fails just this
    // member, and Next may still go on.
    if (r == ARCHIVE_FATAL) m_bBroken = true;
    return -1;
}

bool CArchiveReader::SawEncryption() const {
    return m_pArchive && archive_read_has_encrypted_entries(m_pArchive) > 0;
}

bool CArchiveReader::Broken() const {
    return m_bBroken;
}

uint64_t CArchiveReader::PackedBytes() const {
    return m_nPacked;
}

bool CArchiveReader::Compressed() const {
    // The filter count includes the layer that reads the raw bytes, so a count above one means a
    // decompression filter was stacked on it.
    return m_pArchive && archive_filter_count(m_pArchive) > 1;
}

}  // namespace qv::engine
