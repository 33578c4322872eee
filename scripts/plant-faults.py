#!/usr/bin/env python3
"""Plants faults in the sources one at a time and runs the optimised suite
after each, to see which faults the tests catch.

Each fault is a block in a faults file (tests/planted_faults.txt by default):

    fault: a one-line name
    file: path/from/the/project/root
    find: text that occurs exactly once in that file
    replace: the text planted instead

`find` and `replace` take the rest of their line; `\\n` stands for a line
break. Blocks are separated by blank lines; lines starting with # are
comments. The tree is restored after every fault, also when the run is
interrupted. A fault whose text is not found once is reported as not
planted; one that does not build is reported as such, not as caught.

    scripts/plant-faults.py [--faults FILE] [--build DIR] [--jobs N]
                            [--sanitizers LIST] [--tests REGEX] [NAME...]

It builds in its own folder (build/planted-faults by default) with the
optimised settings, or with `--sanitizers address,undefined` as the
sanitizer build does (for faults that only a sanitizer sees, such as a read
just past a buffer). `--tests` runs only the tests whose names match, to
see which of a few tests a fault gets past. It ends with one line: caught, survived, not planted,
not built. It exits 1 when any planted fault survived.
"""

import argparse
import pathlib
import signal
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def read_faults(path):
    faults = []
    current = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if line.startswith("#"):
            continue
        if not line.strip():
            if current:
                faults.append(current)
                current = {}
            continue
        key, separator, value = line.partition(": ")
        if not separator or key not in ("fault", "file", "find", "replace"):
            sys.exit(f"{path}:{number}: expected 'fault:', 'file:', 'find:' or 'replace:'")
        current[key] = value.replace("\\n", "\n")
    if current:
        faults.append(current)
    for fault in faults:
        missing = {"fault", "file", "find", "replace"} - fault.keys()
        if missing:
            sys.exit(f"{path}: fault {fault.get('fault', '?')!r} lacks {', '.join(sorted(missing))}")
    return faults


def run(command, log):
    with open(log, "w") as out:
        return subprocess.run(command, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT).returncode


def configure(build, sanitizers):
    settings = ["-DCMAKE_BUILD_TYPE=" + ("RelWithDebInfo" if sanitizers else "Release"),
                "-DOVAL_FADE_SANITIZERS=" + sanitizers]
    subprocess.run(["cmake", "-S", ".", "-B", str(build), "-G", "Ninja", *settings],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def first_failure(log):
    for line in pathlib.Path(log).read_text(errors="replace").splitlines():
        if "***Failed" in line or "***Exception" in line or "***Timeout" in line:
            name = line.split(": ", 1)[-1].split("***")[0]
            return name.rstrip(" .").strip()
    return "a test"


def try_fault(fault, build, jobs, tests):
    source = ROOT / fault["file"]
    original = source.read_text()
    if original.count(fault["find"]) != 1:
        return "not planted", "its text is not in the file exactly once"
    try:
        source.write_text(original.replace(fault["find"], fault["replace"]))
        if run(["cmake", "--build", str(build), "-j", str(jobs)], build / "fault-build.log") != 0:
            return "not built", "see " + str(build / "fault-build.log")
        log = build / "fault-tests.log"
        selection = ["-R", tests] if tests else []
        # The check of the list itself fails for every fault planted.
        if run(["ctest", "--test-dir", str(build), "-j", str(jobs), "--stop-on-failure",
                "--timeout", "300", "-E", "^planted_faults_match_the_sources$", *selection], log) != 0:
            return "caught", "by " + first_failure(log)
        return "survived", ""
    finally:
        source.write_text(original)


def check_faults(faults):
    """A list that no longer matches the sources would report its faults as not planted, never as survived."""
    stale = 0
    for fault in faults:
        path = ROOT / fault["file"]
        found = path.read_text().count(fault["find"]) if path.is_file() else 0
        if found != 1:
            stale += 1
            print(f"{fault['fault']}  ({fault['file']}): its text is there {found} times, not once")
    print(f"{len(faults) - stale} of {len(faults)} faults can be planted")
    return 1 if stale else 0


def leave_sources_whole_when_stopped():
    """A stop by signal unwinds like an exception, so that a planted fault is always taken out again."""
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda number, frame: sys.exit(128 + number))


def main():
    leave_sources_whole_when_stopped()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--faults", type=pathlib.Path, default=ROOT / "tests" / "planted_faults.txt")
    parser.add_argument("--build", type=pathlib.Path)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--sanitizers", default="", help="e.g. address,undefined")
    parser.add_argument("--tests", help="a ctest -R pattern: only these tests run")
    parser.add_argument("--check", action="store_true",
                        help="only check that each fault's text is in its file exactly once, building nothing")
    parser.add_argument("names", nargs="*", help="only the faults whose names contain one of these")
    arguments = parser.parse_args()
    faults = read_faults(arguments.faults)
    if arguments.names:
        faults = [f for f in faults if any(name in f["fault"] for name in arguments.names)]
    if arguments.check:
        return check_faults(faults)
    default_build = "planted-faults" + ("-" + arguments.sanitizers.replace(",", "-") if arguments.sanitizers else "")
    build = (arguments.build or ROOT / "build" / default_build).resolve()
    configure(build, arguments.sanitizers)
    if run(["cmake", "--build", str(build), "-j", str(arguments.jobs)], build / "clean-build.log") != 0:
        sys.exit("the unchanged tree does not build: see " + str(build / "clean-build.log"))
    counts = {"caught": 0, "survived": 0, "not planted": 0, "not built": 0}
    for fault in faults:
        start = time.monotonic()
        verdict, detail = try_fault(fault, build, arguments.jobs, arguments.tests)
        counts[verdict] += 1
        print(f"{verdict:<11}  {fault['fault']}  ({fault['file']}) {detail} [{time.monotonic() - start:.0f} s]",
              flush=True)
    # Leave the build matching the unchanged sources.
    run(["cmake", "--build", str(build), "-j", str(arguments.jobs)], build / "clean-build.log")
    print(", ".join(f"{count} {verdict}" for verdict, count in counts.items()))
    return 1 if counts["survived"] else 0


if __name__ == "__main__":
    sys.exit(main())
