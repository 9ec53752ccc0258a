// Linked into a second build of the module itself (tests only, never
// installed), with the linker's --wrap turning every call that the module's
// own code makes to PyDict_SetItem into a call of the routine below. It
// fails the n-th such call with MemoryError, n read from the environment
// variable ORLASK_FAIL_STORE at the first call (unset or 0: none).
//
// A store into a dict that has room allocates nothing, so no allocation
// failure reaches the failure sites of the namespace stores: this build
// reaches each of them, as a failed resize of the namespace would.
#include <Python.h>

#include <cstdlib>

extern "C" int __real_PyDict_SetItem(PyObject *dict, PyObject *key, PyObject *value);

namespace {

long store_fail_at = -1;  // -1 until the first call reads it
long stores_seen = 0;

}  // namespace

extern "C" int __wrap_PyDict_SetItem(PyObject *dict, PyObject *key, PyObject *value) {
    if (store_fail_at < 0) {
        const char *text = std::getenv("ORLASK_FAIL_STORE");
        store_fail_at = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    }
    if (++stores_seen == store_fail_at) {
        PyErr_NoMemory();
        return -1;
    }
    return __real_PyDict_SetItem(dict, key, value);
}
