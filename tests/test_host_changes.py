"""The host-changes state machine of host_changes.py, run in a child interpreter.

The machine applies each step to a host of the compiled modules and to an
identical one of the models, and fails at the first step where the two part
(see host_changes.py). It runs in a child interpreter with warnings as
errors, so that a crash fails this test instead of ending the suite:

- a step that parted fails the test with the shortest program hypothesis
  found, which `python -m host_changes replay FILE` (with the stand-ins and
  the tests on the path) runs again once written to FILE;
- a crash (a signal, or a sanitizer's report) fails it with the program that
  led to it, from the child's journal, cut down by running it again in fresh
  interpreters without one stretch of steps at a time.

`--stateful-examples N` (or TMC_STATEFUL_EXAMPLES=N) sets how many examples
the machine runs; TMC_STATEFUL_SEED=S repeats a run, whose seed a failure
reports.
"""

import os
import random
import re
import subprocess
import sys

import pytest

from conftest import STANDINS, TESTS

# About 30 s on CPython 3.8 and 15 s on 3.13 here; the sanitizer jobs run many more.
# Under collector stress a step costs about four times as much.
EXAMPLES = 300
EXAMPLES_UNDER_GC_STRESS = 50
# Replays of a crash's program while cutting it down, each a fresh interpreter.
CUTTING_TRIES = 60

CHILD = [sys.executable, "-X", "faulthandler", "-W", "error", "-m", "host_changes"]


def child(args, timeout):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (STANDINS, TESTS, env.get("PYTHONPATH")) if p)
    return subprocess.run(CHILD + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=timeout)


def crashed(proc):
    # 3: a step parted; 4: the replay failed otherwise (a program cut down
    # too far). Anything else is a signal or a sanitizer's exit.
    return proc.returncode not in (0, 3, 4)


def how_it_ended(proc):
    if proc.returncode < 0:
        return "killed by signal %d" % -proc.returncode
    return "exit status %d" % proc.returncode


def replays_a_crash(program, path):
    path.write_text("\n".join(program + ["state.teardown()"]) + "\n", encoding="utf-8")
    return crashed(child(["replay", str(path)], timeout=600))


def cut_down(program, path):
    """The crash's program with every stretch of steps left out that it still
    crashes without; None if it does not crash again in a fresh interpreter."""
    head = [line for line in program[:3]]  # the example's number, the machine and its build
    steps = [line for line in program[3:] if line != "state.teardown()"]
    if not replays_a_crash(head + steps, path):
        return None
    tries = CUTTING_TRIES
    stretch = max(1, len(steps) // 2)
    while tries > 0:
        i = 0
        while i < len(steps) and tries > 0:
            tries -= 1
            fewer = steps[:i] + steps[i + stretch:]
            if replays_a_crash(head + fewer, path):
                steps = fewer
            else:
                i += stretch
        if stretch == 1:
            break
        stretch //= 2
    return head + steps + ["state.teardown()"]


@pytest.fixture
def examples(request):
    chosen = request.config.getoption("--stateful-examples")
    if chosen:
        return chosen
    return EXAMPLES_UNDER_GC_STRESS if request.config.getoption("--gc-stress") else EXAMPLES


def test_compiled_modules_and_models_agree_while_the_host_changes(examples, tmp_path):
    seed = int(os.environ.get("TMC_STATEFUL_SEED") or random.randrange(2 ** 32))
    journal = tmp_path / "journal.py"
    proc = child(["run", str(examples), str(seed), str(journal)], timeout=600 + 5 * examples)
    where = "TMC_STATEFUL_SEED=%d, %d examples" % (seed, examples)
    if proc.returncode == 0:
        ran = re.search(r"host changes: (\d+) examples, (\d+) steps", proc.stdout)
        assert ran and int(ran.group(2)) > 0, proc.stdout + proc.stderr
        return
    if proc.returncode == 3:
        pytest.fail("a step parted (%s):\n%s\n%s" % (where, proc.stdout, proc.stderr[-20000:]), pytrace=False)
    program = journal.read_text(encoding="utf-8").splitlines()
    shortest = cut_down(program, tmp_path / "replay.py")
    if shortest is None:
        shown = "it did not crash again when run alone; the example's steps up to the crash:\n" + "\n".join(program)
    else:
        shown = "the steps it still crashes with, run alone:\n" + "\n".join(shortest)
    pytest.fail("the machine's interpreter ended (%s; %s) in %s\n%s\n\nits output:\n%s" % (
        how_it_ended(proc), where, program[0].lstrip("# "), shown, proc.stderr[-6000:]), pytrace=False)
