"""What the build records of the tree it comes from (cmake/build_info.py): the commit, whether the tree was
clean, the version a build carries, and the long description. The script is loaded from the source tree;
where a copy of the suite has none, these tests are skipped."""

import importlib.util
import shutil
import subprocess
from pathlib import Path

import pytest
from packaging.version import Version

SCRIPT = Path(__file__).resolve().parent.parent / "cmake" / "build_info.py"
if not SCRIPT.exists():
    pytest.skip("no cmake/build_info.py beside this copy of the tests", allow_module_level=True)

spec = importlib.util.spec_from_file_location("build_info", str(SCRIPT))
build_info = importlib.util.module_from_spec(spec)
spec.loader.exec_module(build_info)

COMMIT = "72d57eb8e41a04c4f66b65ad4dd9138312065bd8"
OTHER = "72d57eb8e41b0000000000000000000000000000"  # the same first 11 digits


@pytest.mark.parametrize("written, commit, clean, count, expected", [
    ("0.2.0.dev0", COMMIT, True, 208, "0.2.0.dev208+g72d57eb8e41a"),
    ("0.2.0.dev0", COMMIT, False, 208, "0.2.0.dev208+g72d57eb8e41a.dirty"),
    ("0.2.0.dev0", None, None, None, "0.2.0.dev0"),  # nothing known of the tree
    ("0.2.0.dev0", COMMIT, None, None, "0.2.0.dev0+g72d57eb8e41a"),  # a record without a count
    ("1.0.0rc1.dev3", COMMIT, True, 9, "1.0.0rc1.dev9+g72d57eb8e41a"),
    ("0.2.0", COMMIT, True, 300, "0.2.0"),  # a release from a clean tree, as written
    ("0.2.0", COMMIT, False, 300, "0.2.0+g72d57eb8e41a.dirty"),  # never passes for the release
    ("0.2.0", None, None, None, "0.2.0"),
], ids=["dev", "dev-dirty", "dev-unknown", "dev-no-count", "pre-release-dev", "release", "release-dirty",
        "release-unknown"])
def test_the_version_a_build_carries(written, commit, clean, count, expected):
    version = build_info.full_version(written, commit, clean, count)
    assert version == expected
    # As pip and the wheel's file name spell it: already normalised.
    assert str(Version(version)) == version


@pytest.mark.parametrize("earlier, later", [
    (("0.2.0.dev0", COMMIT, True, 208), ("0.2.0.dev0", OTHER, True, 209)),  # the next commit of a line of work
    (("0.2.0.dev0", COMMIT, True, 208), ("0.2.0.dev0", OTHER, True, 208)),  # two branches as long
    (("0.2.0.dev0", COMMIT, True, 208), ("0.2.0.dev0", COMMIT, False, 208)),  # that commit with changes
], ids=["next-commit", "sibling-commit", "uncommitted"])
def test_builds_of_different_trees_carry_different_versions(earlier, later):
    a, b = (build_info.full_version(*args) for args in (earlier, later))
    assert Version(a) != Version(b)  # pip compares versions: a different one replaces the installed one
    if earlier[3] < later[3]:
        assert Version(a) < Version(b)


@pytest.mark.parametrize("count", [0, 1, 208, 100000])
def test_a_development_build_lies_between_the_releases(count):
    version = Version(build_info.full_version("0.2.0.dev0", COMMIT, True, count))
    assert Version("0.1.0") < version < Version("0.2.0")
    assert version.is_devrelease and version.local == "g72d57eb8e41a"


@pytest.mark.parametrize("version, commit, clean", [
    ("0.2.0.dev208+g72d57eb8e41a", "72d57eb8e41a", True),
    ("0.2.0.dev208+g72d57eb8e41a.dirty", "72d57eb8e41a", False),
    ("0.2.0+g72d57eb8e41a.dirty", "72d57eb8e41a", False),
    ("0.2.0", None, None),
    ("0.2.0+local.build", None, None),
])
def test_what_a_version_says_of_its_commit(version, commit, clean):
    assert build_info.commit_of(version) == {"commit": commit, "clean": clean}


def write(folder, name, text):
    (folder / name).write_text(text)
    return folder


@pytest.mark.parametrize("files, expected", [
    ({"BUILD_INFO": "commit {}\nclean no\nversion 0.2.0.dev208+g72d57eb8e41a.dirty\n".format(COMMIT)},
     {"commit": COMMIT, "clean": False, "version": "0.2.0.dev208+g72d57eb8e41a.dirty"}),
    # An older record, without the version: worked out from the written one.
    ({"BUILD_INFO": "commit {}\nclean yes\n".format(COMMIT)},
     {"commit": COMMIT, "clean": True, "version": "0.2.0.dev0+g72d57eb8e41a"}),
    # The record wins over the metadata of the sdist it is in.
    ({"BUILD_INFO": "commit {}\nclean yes\nversion 0.2.0.dev5+g72d57eb8e41a\n".format(COMMIT),
      "PKG-INFO": "Metadata-Version: 2.4\nName: x\nVersion: 9.9\n"},
     {"commit": COMMIT, "clean": True, "version": "0.2.0.dev5+g72d57eb8e41a"}),
    # An sdist without a record: its version, and the commit as far as the version names it.
    ({"PKG-INFO": "Metadata-Version: 2.4\nName: x\nVersion: 0.2.0.dev208+g72d57eb8e41a.dirty\n\nVersion: 1\n"},
     {"commit": "72d57eb8e41a", "clean": False, "version": "0.2.0.dev208+g72d57eb8e41a.dirty"}),
    ({}, {"commit": None, "clean": None, "version": "0.2.0.dev0"}),
], ids=["record", "record-without-version", "record-and-metadata", "metadata-only", "neither"])
def test_outside_git_the_tree_says_what_it_was_built_from(tmp_path, files, expected):
    package = tmp_path / "src" / "taloren_mod_convertible"
    package.mkdir(parents=True)
    write(package, "__init__.py", '"""Doc."""\n\n__version__ = "0.2.0.dev0"\n')
    for name, text in files.items():
        write(tmp_path, name, text)
    info = build_info.build_info(str(tmp_path))
    assert {"commit": info["commit"], "clean": info["clean"], "version": build_info.version(str(tmp_path))} \
        == expected


def git(cwd, *args):
    return subprocess.run(["git", "-C", str(cwd), *args], check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout.strip()


@pytest.mark.skipif(shutil.which("git") is None, reason="no git here")
def test_in_a_checkout_an_untracked_file_or_an_edit_makes_the_tree_unclean(tmp_path):
    package = tmp_path / "src" / "taloren_mod_convertible"
    package.mkdir(parents=True)
    write(package, "__init__.py", '__version__ = "0.3.0.dev0"\n')
    git(tmp_path, "init", "-q")
    for n in range(2):
        write(tmp_path, "f.txt", str(n))
        git(tmp_path, "add", ".")
        git(tmp_path, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", str(n))
    head = git(tmp_path, "rev-parse", "HEAD")
    source = str(tmp_path)
    assert build_info.version(source) == "0.3.0.dev2+g" + head[:12]
    write(tmp_path, "notes.txt~", "")
    assert build_info.version(source) == "0.3.0.dev2+g{}.dirty".format(head[:12])
    (tmp_path / "notes.txt~").unlink()
    write(tmp_path, "f.txt", "edited")
    assert build_info.from_git(source) == {"commit": head, "clean": False, "count": 2}
    # A tree inside the checkout, as an sdist unpacked there, is not the checkout's.
    inner = tmp_path / "unpacked"
    (inner / "src" / "taloren_mod_convertible").mkdir(parents=True)
    write(inner / "src" / "taloren_mod_convertible", "__init__.py", '__version__ = "0.3.0.dev0"\n')
    assert build_info.from_git(str(inner)) is None
    assert build_info.version(str(inner)) == "0.3.0.dev0"


README = """# name

```sh
commands that need a checkout
```

{marker}

## What it is

See [Deploying](docs/deploying.md#rollback), [the changes](CHANGELOG.md),
[below](#what-it-is) and [the index](https://example.org/simple/).
"""


def test_the_long_description_starts_at_its_marker_and_spells_out_links_into_the_tree(tmp_path):
    write(tmp_path, "README.md", README.format(marker=build_info.DESCRIPTION_STARTS))
    text = build_info.long_description(str(tmp_path), "README.md")
    assert text == ("## What it is\n\n"
                    "See Deploying (`docs/deploying.md` in the source), the changes (`CHANGELOG.md` in the source),\n"
                    "[below](#what-it-is) and [the index](https://example.org/simple/).\n")


def test_a_readme_without_the_marker_stops_the_build(tmp_path):
    write(tmp_path, "README.md", README.format(marker=""))
    with pytest.raises(RuntimeError, match="has no line"):
        build_info.long_description(str(tmp_path), "README.md")
