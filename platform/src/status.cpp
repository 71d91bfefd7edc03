#include "platform/status.h"

#include <cerrno>
#include <cstring>

namespace qv {

Status Status::FromErrno(std::string context) {
    const int error = errno;
    return Status(error != 0 ? error : EIO, std::move(context));
}

std::string Status::ToString() const {
    if (ok()) return "ok";
    std::string text = context_;
    if (!text.empty()) text += ": ";
    return text + (code_ > 0 && strerrordesc_np(code_) ? std::string(strerrordesc_np(code_))
                                                       : "error " + std::to_string(code_));
}

}  // namespace qv
