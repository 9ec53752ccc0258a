/* An embedding program that starts and ends the interpreter again and
   again, as an application that runs scripts one after another does. Each
   round imports orlask, makes a good and a failing call of sum, and prints
   what it saw, one line per fact, for tests/test_embedding.py to compare.

     rounds COUNT [--switch ROUND]... DIRECTORY...

   Every DIRECTORY goes to the front of sys.path in every round: the
   directory that holds the orlask under test. In each ROUND given with
   --switch the script sets vintra_runtime.cline_in_traceback = True before
   its failing call. Exits 1 when a round's script raised or a finalization
   failed; a crash ends the output where it happened. */
#include <Python.h> /* first: it sets the feature macros of the C library */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One round, run in __main__ after the C side has set switch_on and
   round_number. Every line is flushed at once, so that the output shows how
   far a crashing round came. Last, the script puts an object that says when
   it is released in orlask's namespace, under the one name that the
   finalization's clearing of modules leaves, and in the function type's own
   dict (the real one behind type.__dict__), which nothing but the
   finalization of the module's state releases: each goes when the dict that
   holds it is freed, and a round whose dict outlives its interpreter says
   nothing.
   _vintra_0_27_3 is the registry of this runtime version, as in
   tests/test_registry.py. */
static const char round_script[] =
    "import linecache, os, sys, traceback, types\n"
    "def say(*parts):\n"
    "    print(*parts, flush=True)\n"
    "import orlask, vintra_runtime\n"
    "say('orlask:', orlask.__file__)\n"
    "say('sum(2, 3):', repr(orlask.sum(2, 3)))\n"
    "code = orlask.sum.__code__\n"
    "say('sum.__code__:', 'code object' if type(code) is types.CodeType else type(code).__name__,\n"
    "    f'{code.co_filename}:{code.co_firstlineno}')\n"
    "registry = sys.modules['_vintra_0_27_3']\n"
    "say('type(sum) is the registry\\'s:', registry.vintra_function_or_method is type(orlask.sum))\n"
    "def switch():\n"
    "    if not hasattr(vintra_runtime, 'cline_in_traceback'):\n"
    "        return 'absent'\n"
    "    return repr(vintra_runtime.cline_in_traceback)\n"
    "say('switch after import:', switch())\n"
    "if switch_on:\n"
    "    vintra_runtime.cline_in_traceback = True\n"
    "try:\n"
    "    orlask.sum(1, 'a')\n"
    "except TypeError as caught:\n"
    "    error = caught\n"
    "else:\n"
    "    error = None\n"
    "    say('sum(1, \"a\"): no exception')\n"
    "if error is not None:\n"
    "    say('sum(1, \"a\"):', f'{type(error).__name__}: {error}')\n"
    "    tb = error.__traceback__\n"
    "    while tb.tb_next is not None:\n"
    "        tb = tb.tb_next\n"
    "    entry = tb.tb_frame.f_code\n"
    "    say('last entry:', f'{entry.co_filename}:{tb.tb_lineno} {entry.co_name}')\n"
    "    say('linecache.getline:', repr(linecache.getline('orlask.py', 19).strip()))\n"
    "    formatted = ''.join(traceback.format_exception(type(error), error, error.__traceback__)).splitlines()\n"
    "    heading = [n for n, line in enumerate(formatted) if line.startswith('  File \"orlask.py\"')]\n"
    "    shown = formatted[heading[-1] + 1].strip() if heading else 'no entry of orlask.py'\n"
    "    say('format_exception under the entry:', repr(shown))\n"
    "    say('switch after the failure:', switch())\n"
    "class Released:\n"
    "    def __init__(self, write, what):\n"
    "        self.write, self.line = write, f'round {round_number}: {what} released\\n'.encode()\n"
    "    def __del__(self):\n"
    "        self.write(1, self.line)\n"
    "import gc\n"
    "type_dict = gc.get_referents(type(orlask.sum).__dict__)[0]\n"
    "type_dict['released'] = Released(os.write, 'the type\\'s dict')\n"
    "del type_dict\n"
    "orlask.__builtins__ = Released(os.write, 'the namespace')\n";

static int switched(int round, int argc, char **argv) {
    for (int i = 2; i + 1 < argc; i++) {
        if (strcmp(argv[i], "--switch") == 0 && atoi(argv[i + 1]) == round)
            return 1;
    }
    return 0;
}

/* What the round's script reads: switch_on and round_number in __main__. */
static int set_round(int round, int switch_on) {
    char settings[64];
    snprintf(settings, sizeof(settings), "switch_on = %s\nround_number = %d\n", switch_on ? "True" : "False",
             round);
    return PyRun_SimpleString(settings);
}

/* The directories go to the front of sys.path in the order given. */
static int prepend_paths(int argc, char **argv) {
    PyObject *path = PySys_GetObject("path"); /* borrowed */
    if (path == NULL || !PyList_Check(path))
        return -1;
    Py_ssize_t at = 0;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--switch") == 0) {
            i++;
            continue;
        }
        PyObject *directory = PyUnicode_DecodeFSDefault(argv[i]);
        if (directory == NULL)
            return -1;
        int status = PyList_Insert(path, at++, directory);
        Py_DECREF(directory);
        if (status < 0)
            return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: %s COUNT [--switch ROUND]... DIRECTORY...\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]);
    int status = 0;
    for (int round = 1; round <= rounds; round++) {
        printf("round %d\n", round);
        fflush(stdout);
        Py_Initialize();
        if (prepend_paths(argc, argv) < 0) {
            PyErr_Print();
            printf("round %d: sys.path not set\n", round);
            status = 1;
        } else if (set_round(round, switched(round, argc, argv)) < 0 || PyRun_SimpleString(round_script) < 0) {
            printf("round %d: the script raised\n", round);
            status = 1;
        }
        fflush(stdout);
        if (Py_FinalizeEx() < 0) {
            printf("round %d: finalization failed\n", round);
            status = 1;
        }
        printf("finalized\n");
        fflush(stdout);
    }
    return status;
}
