// Small building blocks of the kernel: a scope guard; the asynchronous mutex and the doorbell
// are public.
#pragma once

#include <utility>

#include "orvel/kernel/async_mutex.h"
#include "orvel/kernel/doorbell.h"

namespace orvel::kernel::detail {

template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

using kernel::AsyncMutex;
using kernel::Doorbell;

}  // namespace orvel::kernel::detail
