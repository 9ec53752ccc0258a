// Keyword matching for a function's binding, and its argument errors.
#include "common/api.h"
#include "common/ref.h"
#include "common/threads.h"
#include "module/module.h"

namespace orlask {

void raise_argument_count_error(const char *function_name, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function_name,
                 "exactly", static_cast<Py_ssize_t>(2), "s", given);
}

namespace {

void raise_duplicate_keyword_error(const char *function_name, PyObject *keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function_name, keyword);
}

enum class NameMatch { equal, unequal, failed };

// Same object, or same length and equal text; strings of different lengths
// are unequal without a comparison.
NameMatch keyword_name_match(PyObject *name, PyObject *key) noexcept {
    if (name == key)
        return NameMatch::equal;
    if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(key))
        return NameMatch::unequal;
    int order = PyUnicode_Compare(name, key);
    if (order < 0 && PyErr_Occurred())
        return NameMatch::failed;
    return order == 0 ? NameMatch::equal : NameMatch::unequal;
}

// Binds one item of the keyword dict. Key and value are the matcher's own
// references: a release of an earlier value can run user code that changes
// the dict.
int match_keyword(PyObject *key, PyObject *value, ArgumentNames argument_names, ArgumentNames first,
                  PyObject **values, const char *function_name) noexcept {
    ArgumentNames name = first;
    while (*name != nullptr && **name != key)
        ++name;
    if (*name != nullptr) {
        Py_XSETREF(values[name - argument_names], Py_NewRef(value));
        return 0;
    }
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
        return -1;
    }
    for (name = first; *name != nullptr; ++name) {
        NameMatch match = keyword_name_match(**name, key);
        if (match == NameMatch::failed)
            return -1;
        if (match == NameMatch::equal) {
            Py_XSETREF(values[name - argument_names], Py_NewRef(value));
            return 0;
        }
    }
    for (name = argument_names; name != first; ++name) {
        NameMatch match = keyword_name_match(**name, key);
        if (match == NameMatch::failed)
            return -1;
        if (match == NameMatch::equal) {
            raise_duplicate_keyword_error(function_name, key);
            return -1;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function_name, key);
    return -1;
}

}  // namespace

int match_keyword_arguments(PyObject *keywords, ArgumentNames argument_names, PyObject **values,
                            Py_ssize_t positional_count, const char *function_name) noexcept {
    ArgumentNames first = argument_names + positional_count;
    Py_ssize_t position = 0;
    for (;;) {
        // One item at a time under the dict's critical section, taken with
        // references of the matcher's own: the caller's dict may be changed
        // by other threads, and by user code between items.
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        int more = 0;
        Py_BEGIN_CRITICAL_SECTION(keywords);
        more = PyDict_Next(keywords, &position, &key, &value);
        if (more) {
            Py_INCREF(key);
            Py_INCREF(value);
        }
        Py_END_CRITICAL_SECTION();
        if (!more)
            return 0;
        Ref key_held = Ref::steal(key);
        Ref value_held = Ref::steal(value);
        if (match_keyword(key, value, argument_names, first, values, function_name) < 0)
            return -1;
    }
}

}  // namespace orlask
