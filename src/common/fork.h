// Waiting for another thread without holding the interpreter: what the
// module's fork hooks and the imports they hold back use.
#pragma once

#include <Python.h>

#include <chrono>
#include <thread>

namespace orlask::compat {

// Lets other threads run for a moment: the GIL released (3.8-3.12, and 3.13
// on with the GIL), or the thread detached from the interpreter on
// free-threaded builds, which Py_BEGIN_ALLOW_THREADS does there.
inline void pause_detached() noexcept {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    Py_END_ALLOW_THREADS
}

// A moment that many seconds from now, on the monotonic clock.
class WaitDeadline {
  public:
    explicit WaitDeadline(double seconds) noexcept
        : end_(std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds))) {}
    bool passed() const noexcept { return std::chrono::steady_clock::now() >= end_; }

  private:
    std::chrono::steady_clock::time_point end_;
};

} // namespace orlask::compat
