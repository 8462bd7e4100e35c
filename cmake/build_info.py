"""Which commit a build comes from, and whether its tree was clean.

    build_info.py SOURCE OUT.py        # the package's _build_info.py, for the build
    build_info.py --record SOURCE FILE  # the record an sdist carries (BUILD_INFO)

In a git checkout (SOURCE is the top of its work tree) the answer comes from
git: the commit checked out, and clean when `git status` lists nothing, no
change and no untracked file. Elsewhere, in an unpacked sdist, it comes from
the BUILD_INFO recorded when the sdist was made; with neither, both are
unknown. OUT.py is rewritten only when its text changes, so an editable
rebuild that changes nothing installs nothing new.
"""

import os
import subprocess
import sys

RECORD = "BUILD_INFO"


def git(source, *args):
    try:
        proc = subprocess.run(["git", "-C", source, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              universal_newlines=True)
    except OSError:  # no git on this machine
        return None
    return proc.stdout if proc.returncode == 0 else None


def from_git(source):
    top = git(source, "rev-parse", "--show-toplevel")
    # A tree unpacked inside some other checkout is not that checkout's.
    if top is None or os.path.realpath(top.strip()) != os.path.realpath(source):
        return None
    commit = git(source, "rev-parse", "HEAD")
    status = git(source, "status", "--porcelain")
    if commit is None or status is None:
        return None
    return commit.strip(), status.strip() == ""


def from_record(source):
    try:
        with open(os.path.join(source, RECORD)) as f:
            fields = dict(line.split(None, 1) for line in f.read().splitlines() if line.strip())
    except (OSError, ValueError):
        return None
    clean = {"yes": True, "no": False}.get(fields.get("clean", "").strip())
    return fields.get("commit", "").strip() or None, clean


def build_info(source):
    return from_git(source) or from_record(source) or (None, None)


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)


def main(argv):
    if len(argv) == 3 and argv[0] == "--record":
        commit, clean = from_git(argv[1]) or (None, None)
        if commit is None:
            sys.exit("{} is not the top of a git checkout: nothing to record".format(argv[1]))
        write_if_changed(argv[2], "commit {}\nclean {}\n".format(commit, "yes" if clean else "no"))
    elif len(argv) == 2:
        commit, clean = build_info(argv[0])
        write_if_changed(argv[1], '"""Written by the build: the commit it came from, and whether its tree was clean."""\n\n'
                         "commit = {!r}\nclean = {!r}\n".format(commit, clean))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
