#!/usr/bin/env python3
"""syscalls.py UNIT TRACE...: fails when a traced process made a system call
that the unit's SystemCallFilter= settings would refuse.

systemd cannot run the unit here (it is not process 1), so the filter itself
is never applied; instead the server runs under strace and every call it made
is looked up in the groups that systemd-analyze itself expands.
"""
import re
import subprocess
import sys

# "1234  name(" or "1234  <... name resumed>"; strace -f prefixes each line with the thread id.
CALL = re.compile(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)")


def groups():
    """Every group systemd-analyze knows, as group -> names (calls or @groups)."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    found, current = {}, None
    for line in listing.splitlines():
        if line.startswith("@"):
            current = found.setdefault(line.strip(), set())
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.add(line.strip())
    return found


def expand(name, known):
    if not name.startswith("@"):
        return {name}
    return set().union(*(expand(member, known) for member in known[name]))


def allowed_calls(unit_path, known):
    """The calls the unit's filter lets through: allow lines, less ~deny lines."""
    allowed, denied = set(), set()
    with open(unit_path, encoding="utf-8") as unit:
        for line in unit:
            if not line.startswith("SystemCallFilter="):
                continue
            value = line.split("=", 1)[1].strip()
            target = denied if value.startswith("~") else allowed
            for name in value.lstrip("~").split():
                target |= expand(name, known)
    return allowed - denied


def traced_calls(paths):
    calls = set()
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as trace:
            calls |= {match.group(1) for match in map(CALL.match, trace) if match}
    return calls


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    allowed = allowed_calls(sys.argv[1], groups())
    if not allowed:
        sys.exit("FAIL: the unit has no SystemCallFilter= allow list")
    used = traced_calls(sys.argv[2:])
    if not used:
        sys.exit("FAIL: the trace holds no system calls")
    refused = sorted(used - allowed)
    if refused:
        sys.exit(f"FAIL: the unit's filter would refuse: {' '.join(refused)}")
    print(f"-- all {len(used)} system calls made pass the unit's filter: {' '.join(sorted(used))}")


if __name__ == "__main__":
    main()
