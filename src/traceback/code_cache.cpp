// The cache of synthetic code objects, one per key, kept sorted by key.
#include "traceback/traceback.h"

namespace orlask {

namespace {

// The entries that each growth of the storage adds.
constexpr int32_t code_cache_growth = 64;

}  // namespace

// Returns the index of `key`, or the index where it would have to go to keep the order. `count`
// must be at least 1, since the last line reads an entry even when the loop never ran.
int code_cache_bisect(const CodeObjectCacheEntry *entries, int count, int key) noexcept {
    int hi = count - 1;
    int lo = 0;
    int mid = 0;
    if (hi >= 0 && entries[hi].key < key)
        return count;
    while (lo < hi) {
        mid = lo + (hi - lo) / 2;
        if (key < entries[mid].key)
            hi = mid;
        else if (key == entries[mid].key)
            return mid;
        else
            lo = mid + 1;
    }
    // `mid` is the last entry compared. With keys 10, 20, 30 and key 15 the loop probes 20, then
    // 10, and ends with `mid` 0: 10 is smaller, so the answer is 1.
    return entries[mid].key < key ? mid + 1 : mid;
}

// The result is borrowed from the cache, so it holds only while the caller keeps the lock.
PyCodeObject *code_cache_lookup(const CodeObjectCache &cache, int key) noexcept {
    if (key == 0 || cache.entries == nullptr)
        return nullptr;
    int i = code_cache_bisect(cache.entries, cache.count, key);
    if (i >= cache.count || cache.entries[i].key != key)
        return nullptr;
    return cache.entries[i].code_object;
}

PyCodeObject *code_cache_find(const CodeObjectCache &cache, int key) noexcept {
    PyCodeObject *code_object = code_cache_lookup(cache, key);
    Py_XINCREF(code_object);
    return code_object;
}

// Returns the code object that `code_object` replaced, its reference now the caller's, else null.
// Null also covers key 0 and a failed allocation, which leave the cache as it was.
PyCodeObject *code_cache_insert(CodeObjectCache &cache, int key, PyCodeObject *code_object) noexcept {
    if (key == 0)
        return nullptr;
    if (cache.entries == nullptr) {
        auto *entries =
            static_cast<CodeObjectCacheEntry *>(PyMem_Malloc(code_cache_growth * sizeof(CodeObjectCacheEntry)));
        if (entries == nullptr)
            return nullptr;
        Py_INCREF(code_object);
        entries[0] = {code_object, key};
        cache.entries = entries;
        cache.capacity = code_cache_growth;
        cache.count = 1;
        return nullptr;
    }
    int i = code_cache_bisect(cache.entries, cache.count, key);
    if (i < cache.count && cache.entries[i].key == key) {
        PyCodeObject *old = cache.entries[i].code_object;
        // `last_found` owns no reference: left in place, it could outlive the object.
        if (cache.last_found == old)
            cache.last_found = nullptr;
        Py_INCREF(code_object);
        cache.entries[i].code_object = code_object;
        return old;
    }
    if (cache.count == cache.capacity) {
        int capacity = cache.capacity + code_cache_growth;
        auto *entries = static_cast<CodeObjectCacheEntry *>(
            PyMem_Realloc(cache.entries, static_cast<size_t>(capacity) * sizeof(CodeObjectCacheEntry)));
        if (entries == nullptr)
            return nullptr;
        cache.entries = entries;
        cache.capacity = capacity;
    }
    // Moves from the end down, so that no entry is overwritten before it is copied.
    for (int j = cache.count; j > i; --j)
        cache.entries[j] = cache.entries[j - 1];
    Py_INCREF(code_object);
    cache.entries[i] = {code_object, key};
    ++cache.count;
    return nullptr;
}

CodeObjectCache code_cache_take(TracebackContext &context) noexcept {
    compat::MutexGuard guard(context.code_cache_lock);
    CodeObjectCache taken = context.code_cache;
    context.code_cache = {};
    return taken;
}

void code_cache_release(CodeObjectCache &cache) noexcept {
    CodeObjectCacheEntry *entries = cache.entries;
    int count = cache.count;
    // Emptied first: releasing a code object can run weak reference callbacks, which must not find
    // entries already released.
    cache = {};
    for (int i = 0; i < count; ++i)
        Py_DECREF(entries[i].code_object);
    PyMem_Free(entries);
}

}  // namespace orlask
