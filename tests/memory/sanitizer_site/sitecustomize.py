"""Run first by every interpreter of the sanitizer run, through PYTHONPATH:
sends UndefinedBehaviorSanitizer's reports to files, as log_path in
ASAN_OPTIONS does for AddressSanitizer's. Loaded beside AddressSanitizer,
the UBSan runtime ignores log_path, and a report written to a stderr that a
test captures (or that dies with the process) could go unseen."""

import os

if os.environ.get("ORLASK_UBSAN_REPORTS"):
    import ctypes

    ctypes.CDLL(os.environ["ORLASK_UBSAN_RUNTIME"]).__sanitizer_set_report_path(
        os.fsencode(os.environ["ORLASK_UBSAN_REPORTS"])
    )
