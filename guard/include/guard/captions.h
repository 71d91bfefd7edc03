// The guard's message-box titles: its messages use the first, its questions and export results
// the second, with a trailing blank.
#pragma once

namespace qv::guard {

inline constexpr char16_t kGuardCaption[] = u" SentryWatch";
inline constexpr char16_t kQuestionCaption[] = u" SentryWatch ";

}  // namespace qv::guard
