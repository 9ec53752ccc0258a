// The script that the module stands for, "orlask.py": the module does at
// import what the script does when it runs, and its traceback entries cite
// the script's lines, which renderers show from the line cache. A test runs
// the script and compares what it makes with the module.
#pragma once

#include <string_view>

namespace orlask {

inline constexpr char script_source[] = R"script(# orlask: one function, sum(x, y), and the metadata of the module.
#
# This is the script that the module stands for. The native module does at
# import what the script does when it runs, and every traceback entry of the
# module cites a line of this script: a failure while the module is set up
# cites line 1, a failure while storing its metadata the line of that
# assignment, a failure of sum the line of its definition (its arguments) or
# of its addition.


__Author__ = """The orlask team
team@orlask.example
Python, C++"""
__Copyright__ = "(C) 2026 orlask authors."
__Version__ = 1.0


def sum(x, y):
    return x + y
)script";

}  // namespace orlask
