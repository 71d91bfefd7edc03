/*
 * Builds a Status from errno, sorts errno values into broad kinds, and renders a status as text.
 */
#include "platform/status.h"

#include <cerrno>
#include <cstring>

namespace qv {

Status Status::FromErrno(std::string context) {
    // A zero errno becomes EIO, so a failed call that left errno unset still yields a failure.
    const int error = errno;
    return Status(error != 0 ? error : EIO, std::move(context));
}

// Several errno values share a kind, so callers can test for kNotFound without listing ENOENT,
// ESRCH and the rest; any unlisted value is kOther.
Status::Kind Status::KindOf(int errnoValue) {
    switch (errnoValue) {
        case 0:
            return Kind::kOk;
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ESRCH:
            return Kind::kNotFound;
        case EEXIST:
        case ENOTEMPTY:
            return Kind::kExists;
        case EBADMSG:
        case EILSEQ:
            return Kind::kCorruption;
        case EIO:
            return Kind::kIOError;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return Kind::kNoSpace;
        case EACCES:
        case EPERM:
        case EROFS:
            return Kind::kAccessDenied;
        case EBUSY:
        case EADDRINUSE:
        case ETXTBSY:
            return Kind::kBusy;
        case ETIMEDOUT:
        case EAGAIN:
            return Kind::kTimedOut;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return Kind::kNoResources;
        case EINVAL:
        case ENAMETOOLONG:
            return Kind::kInvalidArgument;
        case ENOSYS:
        case EOPNOTSUPP:
        case EAFNOSUPPORT:
        case EPROTONOSUPPORT:
            return Kind::kNotSupported;
        default:
            return Kind::kOther;
    }
}

std::string Status::ToString() const {
    if (ok()) return "ok";
    // A status with no code, or one marked foreign_, shows only its context, or "failed" when that
    // is empty.
    if (code_ == 0 || foreign_) return context_.empty() ? "failed" : context_;
    std::string text = context_;
    if (!text.empty()) text += ": ";
    // strerrordesc_np returns null for unknown codes; the number is shown then, as in "open: error
    // 9999".
    return text + (code_ > 0 && strerrordesc_np(code_) ? std::string(strerrordesc_np(code_))
                                                       : "error " + std::to_string(code_));
}

}  // namespace qv
