// The module's constants: the strings made from the string table, and
// float_one, made by every initialisation.
#include "common/api.h"
#include "module/module.h"

namespace orlask {

namespace {

// One string constant to make at initialisation.
struct StringTableEntry {
    PyObject **target;  // null only in the row that ends a table
    const char *text;
    Py_ssize_t size;  // bytes of text, its terminator included
    const char *encoding;
    int8_t unicode_literal;
    int8_t native_literal;
    int8_t interned;
};

// Contact text: 47 characters in three lines; notice: 24 characters.
constexpr char author_text[] = "The orlask team\nteam@orlask.example\nPython, C++";
constexpr char copyright_text[] = "(C) 2026 orlask authors.";

static_assert(sizeof(author_text) == 48);
static_assert(sizeof(copyright_text) == 25);
static_assert(sizeof(script_file_name) == 10);

#define ORLASK_STRING(field, text, interned) {&module_state.field, text, sizeof(text), nullptr, 0, 1, interned}

const StringTableEntry string_table[] = {
    ORLASK_STRING(name_Author, "__Author__", 1),
    ORLASK_STRING(text_author, author_text, 0),
    ORLASK_STRING(name_Copyright, "__Copyright__", 1),
    ORLASK_STRING(text_copyright, copyright_text, 0),
    ORLASK_STRING(name_Version, "__Version__", 1),
    ORLASK_STRING(traceback.switch_name, "cline_in_traceback", 1),
    ORLASK_STRING(name_orlask, "orlask", 1),
    ORLASK_STRING(text_script_file, script_file_name, 0),
    ORLASK_STRING(name_sum, "sum", 1),
    ORLASK_STRING(name_test, "__test__", 1),
    ORLASK_STRING(name_x, "x", 1),
    ORLASK_STRING(name_y, "y", 1),
    ORLASK_STRING(traceback.linecache_name, "linecache", 1),
    ORLASK_STRING(traceback.cache_name, "cache", 1),
    {nullptr, nullptr, 0, nullptr, 0, 0, 0},
};

#undef ORLASK_STRING

PyObject *string_table_make(const StringTableEntry &row) noexcept {
    if (!row.unicode_literal && !row.native_literal)
        return PyBytes_FromStringAndSize(row.text, row.size - 1);
    if (row.interned)
        return PyUnicode_InternFromString(row.text);
    if (row.encoding != nullptr)
        return PyUnicode_Decode(row.text, row.size - 1, row.encoding, nullptr);
    return PyUnicode_FromStringAndSize(row.text, row.size - 1);
}

int init_string_table(const StringTableEntry *table) noexcept {
    for (const StringTableEntry *row = table; row->target != nullptr; ++row) {
        PyObject *object = string_table_make(*row);
        if (object == nullptr)
            return -1;
        // Replaces what an earlier initialisation made: its functions hold
        // what they use.
        Py_XSETREF(*row->target, object);
        // The hash is cached now so that lookups never compute it; a failed
        // hash only loses that.
        if (PyObject_Hash(object) == -1)
            PyErr_Clear();
    }
    return 0;
}

}  // namespace

int init_constants() noexcept {
    if (init_string_table(string_table) < 0)
        return -1;
    PyObject *one = PyFloat_FromDouble(1.0);
    if (one == nullptr)
        return -1;
    Py_XSETREF(module_state.float_one, one);
    Py_XSETREF(module_state.traceback.script_filename, Py_NewRef(module_state.text_script_file));
    return 0;
}

}  // namespace orlask
