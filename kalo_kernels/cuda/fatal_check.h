// A check whose failure makes the fatal record "Check failed: <condition> "
// in PyTorch's log, with the source file and line, and raises c10::Error (a
// RuntimeError in Python): the call goes no further and nothing is launched.
// The log makes its record, and throws, only at a log level that lets fatal
// records through; the refusal itself holds at any level.
#pragma once

#include <c10/macros/Macros.h>
#include <c10/util/Exception.h>
#include <c10/util/Logging.h>

#define KALO_CHECK(condition)                                   \
  do {                                                          \
    if (C10_UNLIKELY(!(condition))) {                           \
      NON_FATAL_IF(false) << "Check failed: " #condition " ";   \
      TORCH_CHECK(false, "Check failed: " #condition " ");      \
    }                                                           \
  } while (false)
