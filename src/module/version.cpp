// The check that the running interpreter is the version compiled against.
#include "module/module.h"

namespace orlask {

namespace {

// Reads "major.minor" from the start of `text`; false when it has no such
// start. The interpreter's strtol, not the C library's: newer C libraries
// give theirs a symbol version of their own, which would raise the oldest
// system a wheel runs on.
bool version_parse(const char *text, long *major, long *minor) noexcept {
    char *end = nullptr;
    *major = PyOS_strtol(text, &end, 10);
    if (end == text || *end != '.')
        return false;
    const char *minor_text = end + 1;
    *minor = PyOS_strtol(minor_text, &end, 10);
    return end != minor_text;
}

}  // namespace

int check_version_texts(const char *compiled, const char *running) noexcept {
    long compiled_major = 0, compiled_minor = 0, running_major = 0, running_minor = 0;
    bool compiled_ok = version_parse(compiled, &compiled_major, &compiled_minor);
    bool running_ok = version_parse(running, &running_major, &running_minor);
    if (compiled_ok && running_ok && compiled_major == running_major && compiled_minor == running_minor)
        return 0;
    char running_text[16];
    if (running_ok)
        PyOS_snprintf(running_text, sizeof(running_text), "%ld.%ld", running_major, running_minor);
    else
        PyOS_snprintf(running_text, sizeof(running_text), "%.3s", running);
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compiletime version %s of module '%.100s' does not match runtime version %s", compiled,
                  module_name_text, running_text);
    return PyErr_WarnEx(nullptr, message, 1);
}

int check_interpreter_version() noexcept {
    char compiled[16];
    PyOS_snprintf(compiled, sizeof(compiled), "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    return check_version_texts(compiled, Py_GetVersion());
}

}  // namespace orlask
