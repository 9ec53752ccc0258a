// Telling that a few dicts have not changed since they were last read, so
// that what was found in them can be remembered: the interpreter's dict
// watchers from 3.12 on, and the dicts' version tags on 3.8-3.11, where no
// watcher exists. The logic that remembers reads the same on every
// version: it marks each dict before it reads it, publishes what it found,
// and later asks whether the marks still hold.
#pragma once

#include <Python.h>

#include <atomic>  // std::atomic_ref, for what threads read without a lock
#include <cstdint>

#include "threads.h"  // Mutex, and the critical section before 3.13

#if PY_VERSION_HEX >= 0x030C0000
#define ORLASK_DICT_WATCHERS 1
#endif

// ORLASK_STALE_LINE_CACHE: a test-only build (tests/ext) whose marks hold
// once published, whatever changes, so that the suite shows its staleness
// table failing such a module.

namespace orlask::compat {

#if defined(ORLASK_DICT_WATCHERS)
using DictEvent = PyDict_WatchEvent;
using DictWatchCallback = PyDict_WatchCallback;
#else
// No watcher exists: the callback that DictMarks::open() takes is never
// called.
enum class DictEvent {};
using DictWatchCallback = int (*)(DictEvent, PyObject *, PyObject *, PyObject *);
#endif

#if defined(ORLASK_DICT_WATCHERS)

// 3.12 on: a watcher of the interpreter is called back before each change
// of a watched dict, with the key it changes (null for a clearing, a copy
// into it, or its release). The marks are one generation count, which the
// callback advances (advance()) for every change that may touch what was
// found; they hold while the count stays the one read when the marking
// began. Watcher ids are the interpreter's: the marks are made in the main
// interpreter only, whose finalisation clears the watcher (close()).
//
// A change runs under the dict's own lock on free-threaded builds, its
// callback first: a marking reads the count, then watches each dict under
// its lock before reading it, so that a change whose callback came before
// the count was read is complete when the dict is read, and any change
// after that advances the count. Never runs Python code under the lock.
class DictMarks {
  public:
    static constexpr int slots = 3;

    // Whether marks can be made in `interpreter`, the running one: the main
    // interpreter, once its watcher is added (by the first call). False
    // where none can be had: in another interpreter, or when the main one
    // has no watcher left (eight per interpreter); the caller then reads
    // the dicts every time.
    bool open(PyInterpreterState *interpreter, DictWatchCallback callback) noexcept {
        if (load(interpreter_) == interpreter)
            return true;
        if (interpreter != PyInterpreterState_Main())
            return false;
        MutexGuard guard(lock_);
        if (interpreter_ == nullptr && !exhausted_) {
            int watcher = PyDict_AddWatcher(callback);
            if (watcher < 0) {
                PyErr_Clear();
                exhausted_ = true;
            } else {
                watcher_ = watcher;
                std::atomic_ref<PyInterpreterState *>(interpreter_).store(interpreter, std::memory_order_release);
            }
        }
        return interpreter_ == interpreter;
    }
    // Clears the watcher and forgets everything: at the finalisation of the
    // interpreter whose watcher it is, running.
    void close() noexcept {
        if (interpreter_ != nullptr && PyDict_ClearWatcher(watcher_) < 0)
            PyErr_Clear();
    }

    // Begins a marking, once open() said yes: what publish() takes.
    uint64_t begin() const noexcept { return load(generation_); }
    // Watches `dict`, the one of `slot`, before it is read.
    void mark(PyObject *dict, int slot) noexcept {
        (void)slot;
        Py_BEGIN_CRITICAL_SECTION(dict);
        PyDict_Watch(watcher_, dict);
        Py_END_CRITICAL_SECTION();
    }
    // What the dicts were found holding holds until the next change.
    void publish(uint64_t begun) noexcept {
        std::atomic_ref<uint64_t>(published_).store(begun + 1, std::memory_order_release);
    }
    // Whether nothing changed since the last publishing in `interpreter`.
    bool hold(PyInterpreterState *interpreter) const noexcept {
#if defined(ORLASK_STALE_LINE_CACHE)
        return load(interpreter_) == interpreter && load(published_) != 0;
#else
        return load(interpreter_) == interpreter && load(published_) == load(generation_) + 1;
#endif
    }
    // A change that may touch what was found: called back by the watcher.
    void advance() noexcept { std::atomic_ref<uint64_t>(generation_).fetch_add(1, std::memory_order_acq_rel); }

  private:
    template <typename Field>
    static Field load(const Field &field) noexcept {
        return std::atomic_ref<Field>(const_cast<Field &>(field)).load(std::memory_order_acquire);
    }
    // Guards the watcher's addition; never held while Python code runs.
    Mutex lock_;
    PyInterpreterState *interpreter_;  // atomic: null until the watcher is added, then the main interpreter
    int watcher_;                      // the watcher's id, once interpreter_ is set; written under lock_
    bool exhausted_;                   // under lock_: no watcher was left
    uint64_t generation_;              // atomic: advanced by the watcher, on any thread
    uint64_t published_;               // atomic: the generation published, plus one; 0: none
};

#else

// 3.8-3.11: every change of a dict gives it a new version tag, unique in
// the process, so a dict whose tag is the one read before is unchanged (a
// dict made since at the same address has another). The marks are the
// dicts and their tags, written and read under the GIL, which every change
// holds; they are made in the main interpreter only.
class DictMarks {
  public:
    static constexpr int slots = 3;

    bool open(PyInterpreterState *interpreter, DictWatchCallback) noexcept {
        return interpreter == PyInterpreterState_Main();
    }
    void close() noexcept {}

    uint64_t begin() noexcept {
        interpreter_ = nullptr;
        return 0;
    }
    void mark(PyObject *dict, int slot) noexcept {
        dicts_[slot] = dict;
        versions_[slot] = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    }
    void publish(uint64_t) noexcept { interpreter_ = PyInterpreterState_Main(); }
    // The marks are checked in the order they were made: a dict unchanged
    // keeps the next one alive, as it holds what the next was found in.
    bool hold(PyInterpreterState *interpreter) const noexcept {
        if (interpreter_ != interpreter)
            return false;
#if defined(ORLASK_STALE_LINE_CACHE)
        return true;
#endif
        for (int slot = 0; slot < slots; ++slot)
            if (reinterpret_cast<PyDictObject *>(dicts_[slot])->ma_version_tag != versions_[slot])
                return false;
        return true;
    }
    void advance() noexcept {}

  private:
    PyInterpreterState *interpreter_;  // null: nothing published
    PyObject *dicts_[slots];           // borrowed: identities, read only while the marks before them hold
    uint64_t versions_[slots];
};

#endif

}  // namespace orlask::compat
