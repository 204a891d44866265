// A check whose failure makes a fatal record in PyTorch's log. The record is
// made so that it throws (c10::Error, a RuntimeError in Python) rather than
// ending the process: the call goes no further and nothing is launched.
#pragma once

#include <c10/util/Logging.h>

#define KALO_CHECK(condition)                                              \
  (condition) ? (void)0                                                    \
              : ::c10::LoggerVoidify() &                                   \
                    ::c10::MessageLogger(::c10::SourceLocation::current(), \
                                         ::c10::GLOG_FATAL,                \
                                         /*exit_on_fatal=*/false)          \
                            .stream()                                      \
                        << "Check failed: " #condition " "
