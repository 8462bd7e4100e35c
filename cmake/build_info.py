"""Which commit a build comes from, whether its tree was clean, and the version it carries.

    build_info.py SOURCE OUT.py [VERSION]  # the package's _build_info.py, for the build
    build_info.py --record SOURCE FILE      # the record an sdist carries (BUILD_INFO)
    build_info.py --version SOURCE          # the version a build of SOURCE carries

In a git checkout (SOURCE is the top of its work tree) the answer comes from
git: the commit checked out, how many commits lead to it, and clean when `git
status` lists nothing, no change and no untracked file. Elsewhere, in an
unpacked sdist, it comes from the BUILD_INFO recorded when the sdist was made,
or failing that from the version in its PKG-INFO; with none of these, the
commit and the tree's state are unknown. OUT.py is rewritten only when its
text changes, so an editable rebuild that changes nothing installs nothing
new.

The version is written once, as `__version__` in the package's
`__init__.py`. A development version (`0.2.0.dev0`) is built as
`0.2.0.devN+gCOMMIT`, N the number of commits up to the checked-out one and
COMMIT its first 12 hex digits, `.dirty` added for a tree that was not clean:
a later commit of one line of work has a higher number, and two builds of
different commits never share a version, so pip replaces one with the other.
A release version is built as written from a clean tree, and with the
commit and `.dirty` from any other, so no build from uncommitted work passes
for the release.

The build backend also loads this file as its metadata provider (see
pyproject.toml): `version` as above, `readme` the README from its
description on, with the links into the source tree spelt out as paths.
"""

import os
import re
import subprocess
import sys

RECORD = "BUILD_INFO"
INIT = os.path.join("src", "taloren_mod_convertible", "__init__.py")
# How many hex digits of the commit the version names.
SHORT = 12


def git(source, *args):
    try:
        proc = subprocess.run(["git", "-C", source, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              universal_newlines=True)
    except OSError:  # no git on this machine
        return None
    return proc.stdout if proc.returncode == 0 else None


def from_git(source):
    """{"commit", "clean", "count"} of a checkout whose top is SOURCE, or None."""
    top = git(source, "rev-parse", "--show-toplevel")
    # A tree unpacked inside some other checkout is not that checkout's.
    if top is None or os.path.realpath(top.strip()) != os.path.realpath(source):
        return None
    commit = git(source, "rev-parse", "HEAD")
    status = git(source, "status", "--porcelain")
    count = git(source, "rev-list", "--count", "HEAD")
    if commit is None or status is None or count is None:
        return None
    return {"commit": commit.strip(), "clean": status.strip() == "", "count": int(count)}


def from_record(source):
    """What BUILD_INFO in SOURCE records, or None."""
    try:
        with open(os.path.join(source, RECORD)) as f:
            fields = dict(line.split(None, 1) for line in f.read().splitlines() if line.strip())
    except (OSError, ValueError):
        return None
    return {
        "commit": fields.get("commit", "").strip() or None,
        "clean": {"yes": True, "no": False}.get(fields.get("clean", "").strip()),
        "version": fields.get("version", "").strip() or None,
    }


def from_pkg_info(source):
    """An sdist without a record: what its version says of the commit, or None."""
    try:
        with open(os.path.join(source, "PKG-INFO")) as f:
            version = re.search(r"^Version: *(\S+)", f.read(), re.M)
    except OSError:
        return None
    if not version:
        return None
    return dict(commit_of(version.group(1)), version=version.group(1))


def commit_of(version):
    """{"commit", "clean"} as far as a version's local label names them."""
    label = version.partition("+")[2].split(".") if "+" in version else []
    commit = next((part[1:] for part in label if re.fullmatch("g[0-9a-f]+", part)), None)
    return {"commit": commit, "clean": None if commit is None else "dirty" not in label}


def build_info(source):
    """{"commit", "clean"} and, where recorded, "count" or "version"."""
    return from_git(source) or from_record(source) or from_pkg_info(source) or {"commit": None, "clean": None}


def written_version(source):
    with open(os.path.join(source, INIT)) as f:
        found = re.search(r'^__version__ = "([^"]+)"$', f.read(), re.M)
    if not found:
        raise RuntimeError("no __version__ = \"...\" line in {}".format(os.path.join(source, INIT)))
    return found.group(1)


def full_version(written, commit=None, clean=None, count=None):
    """The version a build carries, from the written one and what is known of the tree."""
    label = (["g" + commit[:SHORT]] if commit else []) + (["dirty"] if clean is False else [])
    dev = re.fullmatch(r"(.+)\.dev\d+", written)
    if dev:
        public = "{}.dev{}".format(dev.group(1), count if count is not None else 0)
    elif clean is False:
        public = written
    else:
        return written  # a release, from a clean tree or one nothing is known of
    return public + ("+" + ".".join(label) if label else "")


def version(source):
    info = build_info(source)
    if info.get("version"):  # an sdist's, decided where git was
        return info["version"]
    return full_version(written_version(source), info["commit"], info["clean"], info.get("count"))


# ---------------------------------------------------------------- the long description

DESCRIPTION_STARTS = "<!-- The package's long description starts here. -->"
LINK = re.compile(r"\[([^\]]+)\]\(([^)\s]+)\)")


def long_description(source, readme):
    """The README from its description on; a link into the source tree becomes its text and path,
    as an index shows the page without the tree around it."""
    with open(os.path.join(source, readme)) as f:
        text = f.read()
    if DESCRIPTION_STARTS not in text:
        raise RuntimeError("{} has no line {!r}".format(readme, DESCRIPTION_STARTS))
    text = text.split(DESCRIPTION_STARTS, 1)[1].lstrip("\n")

    def spelt_out(m):
        target = m.group(2)
        if re.match(r"[a-z][a-z0-9+.-]*:|#", target):  # a URL, or a place in the page itself
            return m.group(0)
        path = os.path.normpath(os.path.join(os.path.dirname(readme), target.split("#")[0]))
        return "{} (`{}` in the source)".format(m.group(1), path)

    return LINK.sub(spelt_out, text)


def dynamic_metadata(settings, project):
    """The build backend's hook: the version, and the long description from settings["readme"]."""
    source = os.getcwd()  # the backend runs in the project's top folder
    return {"version": version(source),
            "readme": {"content-type": "text/markdown", "text": long_description(source, settings["readme"])}}


# ---------------------------------------------------------------- the build's files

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
        info = from_git(argv[1])
        if info is None:
            sys.exit("{} is not the top of a git checkout: nothing to record".format(argv[1]))
        write_if_changed(argv[2], "commit {}\nclean {}\nversion {}\n".format(
            info["commit"], "yes" if info["clean"] else "no", version(argv[1])))
    elif len(argv) == 2 and argv[0] == "--version":
        print(version(argv[1]))
    elif len(argv) in (2, 3) and not argv[0].startswith("-"):
        info = build_info(argv[0])
        # The build backend passes the version it gave the metadata; a plain
        # CMake build works it out as the backend would.
        built = argv[2] if len(argv) == 3 and argv[2] else version(argv[0])
        write_if_changed(argv[1], '"""Written by the build: the version it gave the package, the commit it came '
                         'from, and whether its tree was clean."""\n\n'
                         "version = {!r}\ncommit = {!r}\nclean = {!r}\n".format(built, info["commit"], info["clean"]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
