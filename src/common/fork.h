// Waiting for another thread without holding the interpreter: what the
// module's fork hooks and the imports they hold back use. The C library's
// sleep and the system's clock: the C++ library's would make the module load
// libstdc++.
#pragma once

#include <Python.h>

#include <sys/syscall.h>  // SYS_clock_gettime
#include <time.h>         // nanosleep, CLOCK_MONOTONIC
#include <unistd.h>       // syscall

namespace orlask::compat {

// Lets other threads run for a moment: the GIL released (3.8-3.12, and 3.13
// on with the GIL), or the thread detached from the interpreter on
// free-threaded builds, which Py_BEGIN_ALLOW_THREADS does there.
inline void pause_detached() noexcept {
    Py_BEGIN_ALLOW_THREADS
    const timespec pause = {0, 100 * 1000};
    nanosleep(&pause, nullptr);
    Py_END_ALLOW_THREADS
}

// A moment that many seconds from now, on the monotonic clock.
class WaitDeadline {
  public:
    explicit WaitDeadline(double seconds) noexcept : end_(now() + seconds) {}
    bool passed() const noexcept { return now() >= end_; }

  private:
    // Asked of the system itself: the C library's clock_gettime carries the
    // symbol version of glibc 2.17, where it moved into the C library, which
    // would raise the oldest system that the wheels run on.
    static double now() noexcept {
        timespec moment = {};
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &moment);
        return static_cast<double>(moment.tv_sec) + static_cast<double>(moment.tv_nsec) * 1e-9;
    }
    double end_;
};

}  // namespace orlask::compat
