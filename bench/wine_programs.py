"""What the benchmarks under Wine share: the windows preset's programs they
time, and the one Wine launcher they run them under
(tests/harness/wine-launch.sh, which tells its design)."""

import os
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER = [os.path.join(root, "tests/harness/wine-launch.sh")]


def ready(harness, script, floor):
    """(pellmoor.exe, the floor's .exe) of the windows preset's build, with
    the Wine prefix prepared; None, once the reason is said, when they
    cannot run."""
    programs = (os.path.join(root, "build/windows/pellmoor.exe"), os.path.join(root, "build/windows/bench", floor))
    for needed in programs:
        if not os.path.isfile(needed):
            print("%s: no %s (cmake --preset windows && cmake --build --preset windows)" % (script, needed),
                  file=sys.stderr)
            return None
    why = harness.why_not()
    if why:
        print("%s: cannot run: %s" % (script, why), file=sys.stderr)
        return None
    subprocess.run(LAUNCHER + ["--prepare"], check=True)
    return programs
