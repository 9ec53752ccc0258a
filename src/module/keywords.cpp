// Keyword matching for a function's binding, and its argument errors.
#include "common/compat.h"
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

} // namespace

int match_keyword_arguments(PyObject *keywords, ArgumentNames argument_names, PyObject **values,
                            Py_ssize_t positional_count, const char *function_name) noexcept {
    ArgumentNames first = argument_names + positional_count;
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(keywords, &position, &key, &value)) {
        ArgumentNames name = first;
        while (*name != nullptr && **name != key)
            ++name;
        if (*name != nullptr) {
            Py_XSETREF(values[name - argument_names], Py_NewRef(value));
            continue;
        }
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            return -1;
        }
        // The comparisons below read the texts only and run no Python code,
        // so the dict's borrowed key and value stay valid throughout; a
        // released earlier value can, and the loop then only reads the dict.
        bool matched = false;
        for (name = first; *name != nullptr; ++name) {
            NameMatch match = keyword_name_match(**name, key);
            if (match == NameMatch::failed)
                return -1;
            if (match == NameMatch::equal) {
                Py_XSETREF(values[name - argument_names], Py_NewRef(value));
                matched = true;
                break;
            }
        }
        if (!matched) {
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
    }
    return 0;
}

} // namespace orlask
