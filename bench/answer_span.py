#!/usr/bin/env python3
"""Runs one canned server on a file of requests and times its answers.

Usage: answer_span.py INPUT OUTPUT PROGRAM [ARGS]...

Standard input is INPUT (a file, so every request is there from the start);
standard output is read here in large reads and copied to OUTPUT. Prints one
line: the whole run's wall seconds, its CPU seconds (user + system, from the
child's own resource usage), the seconds from the first read that held an
answer to the last, and the answer lines that came after that first read.
Those two give the rate at which requests are answered once the server is
ready, whatever its start-up (reading a trace, loading libraries) cost.
"""

import os
import subprocess
import sys
import time


def main() -> int:
    source, target, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(source, "rb") as requests, open(target, "wb") as out:
        started = time.perf_counter()
        child = subprocess.Popen(command, stdin=requests, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        fd = child.stdout.fileno()
        first = last = None
        after_first = 0
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            now = time.perf_counter()
            if first is None:
                first = now
            else:
                after_first += chunk.count(b"\n")
            last = now
            out.write(chunk)
        _, status, usage = os.wait4(child.pid, 0)
        ended = time.perf_counter()
        child.stdout.close()
        child.returncode = os.waitstatus_to_exitcode(status)
    span = (last - first) if first is not None else 0.0
    print(f"{ended - started:.6f} {usage.ru_utime + usage.ru_stime:.6f} {span:.6f} {after_first}")
    return 0 if child.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
