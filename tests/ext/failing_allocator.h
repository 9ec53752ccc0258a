// An allocator for tests that fails chosen allocations of the interpreter's
// MEM and OBJ domains, passing everything else to the allocator it wraps.
#pragma once

#include <Python.h>

namespace orlask::testing {

enum AllocatorDomains : unsigned {
    domain_mem = 1,
    domain_obj = 2,
};

// Decides whether an allocation counts; runs inside the allocator, so it
// must not allocate from the interpreter's MEM or OBJ domains.
using AllocationFilter = bool (*)(void *context) noexcept;
// Runs inside the allocator when it fails an allocation, under the same
// constraint.
using FailureHook = void (*)() noexcept;

class FailingAllocator {
  public:
    // Counts the allocations of `domains` from now on (only those that
    // `filter` accepts, when one is given) and fails the `fail_at`-th one
    // (1 is the next); a negative `fail_at` fails every one, 0 none.
    void arm(long fail_at, unsigned domains, AllocationFilter filter = nullptr,
             void *filter_context = nullptr) noexcept {
        disarm();
        fail_at_ = fail_at;
        seen_ = 0;
        failed_ = 0;
        filter_ = filter;
        filter_context_ = filter_context;
        if (domains & domain_mem)
            install(PYMEM_DOMAIN_MEM, mem_);
        if (domains & domain_obj)
            install(PYMEM_DOMAIN_OBJ, obj_);
    }
    void disarm() noexcept {
        uninstall(PYMEM_DOMAIN_MEM, mem_);
        uninstall(PYMEM_DOMAIN_OBJ, obj_);
    }
    void set_failure_hook(FailureHook hook) noexcept { failure_hook_ = hook; }
    long seen() const noexcept { return seen_; }
    long failed() const noexcept { return failed_; }

  private:
    struct Wrapped {
        FailingAllocator *owner;
        PyMemAllocatorEx saved;
        bool installed;
    };

    bool should_fail() noexcept {
        if (filter_ != nullptr && !filter_(filter_context_))
            return false;
        ++seen_;
        if (fail_at_ < 0 || seen_ == fail_at_) {
            ++failed_;
            if (failure_hook_ != nullptr)
                failure_hook_();
            return true;
        }
        return false;
    }

    static void *wrapped_malloc(void *ctx, size_t size) noexcept {
        auto *wrapped = static_cast<Wrapped *>(ctx);
        if (wrapped->owner->should_fail())
            return nullptr;
        return wrapped->saved.malloc(wrapped->saved.ctx, size);
    }
    static void *wrapped_calloc(void *ctx, size_t count, size_t size) noexcept {
        auto *wrapped = static_cast<Wrapped *>(ctx);
        if (wrapped->owner->should_fail())
            return nullptr;
        return wrapped->saved.calloc(wrapped->saved.ctx, count, size);
    }
    static void *wrapped_realloc(void *ctx, void *block, size_t size) noexcept {
        auto *wrapped = static_cast<Wrapped *>(ctx);
        if (wrapped->owner->should_fail())
            return nullptr;
        return wrapped->saved.realloc(wrapped->saved.ctx, block, size);
    }
    static void wrapped_free(void *ctx, void *block) noexcept {
        auto *wrapped = static_cast<Wrapped *>(ctx);
        wrapped->saved.free(wrapped->saved.ctx, block);
    }

    void install(PyMemAllocatorDomain domain, Wrapped &wrapped) noexcept {
        wrapped.owner = this;
        PyMem_GetAllocator(domain, &wrapped.saved);
        PyMemAllocatorEx allocator = {&wrapped, wrapped_malloc, wrapped_calloc, wrapped_realloc, wrapped_free};
        PyMem_SetAllocator(domain, &allocator);
        wrapped.installed = true;
    }
    static void uninstall(PyMemAllocatorDomain domain, Wrapped &wrapped) noexcept {
        if (!wrapped.installed)
            return;
        PyMem_SetAllocator(domain, &wrapped.saved);
        wrapped.installed = false;
    }

    Wrapped mem_ = {};
    Wrapped obj_ = {};
    AllocationFilter filter_ = nullptr;
    void *filter_context_ = nullptr;
    FailureHook failure_hook_ = nullptr;
    long fail_at_ = 0;
    long seen_ = 0;
    long failed_ = 0;
};

}  // namespace orlask::testing
