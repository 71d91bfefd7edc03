// Small archives built in memory with libarchive's writer, for the archive step's tests.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace archivetest {

struct Member {
    std::string name;
    std::string bytes;
};

// How a fixture is packed: a container format (or none: one compressed stream) and a filter.
enum class Format { None, Zip, Tar, Cpio, SevenZip, Iso, Ar };
enum class Filter { None, Gzip, Bzip2, Xz, Lzma, Zstd, Lz4 };

struct Packing {
    const char* label;  // and the file-name extension of the fixture
    Format format;
    Filter filter;
};

// Every kind read, each once as a file of its own.
inline const std::vector<Packing>& AllPackings() {
    static const std::vector<Packing> all = {
        {"zip", Format::Zip, Filter::None},     {"tar", Format::Tar, Filter::None},
        {"tar.gz", Format::Tar, Filter::Gzip},  {"tar.bz2", Format::Tar, Filter::Bzip2},
        {"tar.xz", Format::Tar, Filter::Xz},    {"tar.lzma", Format::Tar, Filter::Lzma},
        {"tar.zst", Format::Tar, Filter::Zstd}, {"tar.lz4", Format::Tar, Filter::Lz4},
        {"cpio", Format::Cpio, Filter::None},   {"7z", Format::SevenZip, Filter::None},
        {"iso", Format::Iso, Filter::None},     {"a", Format::Ar, Filter::None},
        {"gz", Format::None, Filter::Gzip},     {"bz2", Format::None, Filter::Bzip2},
        {"xz", Format::None, Filter::Xz},       {"lzma", Format::None, Filter::Lzma},
        {"zst", Format::None, Filter::Zstd},    {"lz4", Format::None, Filter::Lz4},
    };
    return all;
}

namespace detail {
inline la_ssize_t Append(struct archive*, void* out, const void* data, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
}
inline void Check(int rc, struct archive* a, const char* what) {
    if (rc < ARCHIVE_WARN)
        throw std::runtime_error(std::string(what) + ": " + (archive_error_string(a) ?: "?"));
}
}  // namespace detail

// Writes `members` packed as asked; a single stream (Format::None) takes the first member only.
// `passphrase` encrypts zip members with the traditional zip cipher. `repeat` writes each member's
// bytes that many times (large members without large fixtures in memory).
inline std::string Pack(const Packing& p, const std::vector<Member>& members,
                        const char* passphrase = nullptr, uint64_t repeat = 1) {
    std::string out;
    struct archive* a = archive_write_new();
    int rc = ARCHIVE_OK;
    switch (p.format) {
        case Format::None:
            rc = archive_write_set_format_raw(a);
            break;
        case Format::Zip:
            rc = archive_write_set_format_zip(a);
            break;
        case Format::Tar:
            rc = archive_write_set_format_pax_restricted(a);
            break;
        case Format::Cpio:
            rc = archive_write_set_format_cpio_newc(a);
            break;
        case Format::SevenZip:
            rc = archive_write_set_format_7zip(a);
            break;
        case Format::Iso:
            rc = archive_write_set_format_iso9660(a);
            break;
        case Format::Ar:
            rc = archive_write_set_format_ar_svr4(a);
            break;
    }
    detail::Check(rc, a, "format");
    switch (p.filter) {
        case Filter::None:
            break;
        case Filter::Gzip:
            rc = archive_write_add_filter_gzip(a);
            break;
        case Filter::Bzip2:
            rc = archive_write_add_filter_bzip2(a);
            break;
        case Filter::Xz:
            rc = archive_write_add_filter_xz(a);
            break;
        case Filter::Lzma:
            rc = archive_write_add_filter_lzma(a);
            break;
        case Filter::Zstd:
            rc = archive_write_add_filter_zstd(a);
            break;
        case Filter::Lz4:
            rc = archive_write_add_filter_lz4(a);
            break;
    }
    detail::Check(rc, a, "filter");
    if (passphrase) {
        detail::Check(archive_write_set_options(a, "zip:encryption=zipcrypt"), a, "encryption");
        detail::Check(archive_write_set_passphrase(a, passphrase), a, "passphrase");
    }
    // Short blocks, and no padding after the last: a compressed stream ends where it ends.
    archive_write_set_bytes_per_block(a, 512);
    archive_write_set_bytes_in_last_block(a, 1);
    detail::Check(archive_write_open(a, &out, nullptr, &detail::Append, nullptr), a, "open");
    for (const Member& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.bytes.size() * repeat));
        detail::Check(archive_write_header(a, e), a, "header");
        for (uint64_t i = 0; i < repeat; ++i)
            if (!m.bytes.empty() && archive_write_data(a, m.bytes.data(), m.bytes.size()) < 0)
                detail::Check(ARCHIVE_FATAL, a, "data");
        archive_entry_free(e);
        if (p.format == Format::None) break;
    }
    detail::Check(archive_write_close(a), a, "close");
    archive_write_free(a);
    return out;
}

}  // namespace archivetest
