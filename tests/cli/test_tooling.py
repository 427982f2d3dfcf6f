"""The checks of scripts/ that guard the source tree, run on small trees made
for the purpose."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def make_tree(base, files):
    for name, text in files.items():
        path = base / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


# Each module includes its own header, which is no cycle.
INCLUDE_TREES = {
    "cycle of two": ({
        "a.h": "",
        "a.cpp": '#include "a.h"\n#include "b.h"\n',
        "b.h": "",
        "b.cpp": '#include "b.h"\n\n#include "a.h"  // for the table\n',
    }, "a -> b -> a\n"),
    "cycle of three, closed by a header": ({
        "a.cpp": '#include "b.h"\n',
        "b.h": "",
        "b.cpp": '#include "c.h"\n',
        "c.h": '#  include "a.h"\n',
        "a.h": "",
    }, "a -> b -> c -> a\n"),
    "two cycles through one module": ({
        "a.cpp": '#include "b.h"\n',
        "b.h": "",
        "b.cpp": '#include "a.h"\n#include "c.h"\n',
        "c.h": '#include "b.h"\n',
        "a.h": "",
    }, "a -> b -> a\nb -> c -> b\n"),
    # util.cpp reaches main.h of another directory: that is no edge to the
    # main module of this one.
    "acyclic, with a header-only module and outside headers": ({
        "main.h": "",
        "main.cpp": '#include "main.h"\n#include "config.h"\n#include "moklib.h"\n'
                    '#include "util.h"\n#include <vector>\n',
        "util.h": '#include "config.h"\n',
        "util.cpp": '#include "util.h"\n#include "../common/main.h"\n',
        "config.h": "",
        "../common/main.h": '#include "util.h"\n',
        "../common/moklib.h": '#include "main.h"\n',
    }, ""),
}


@pytest.mark.parametrize("files, output", INCLUDE_TREES.values(), ids=INCLUDE_TREES.keys())
def test_include_cycles(tmp_path, files, output):
    src = tmp_path / "src"
    make_tree(src, files)
    r = subprocess.run([sys.executable, ROOT / "scripts/check-includes.py", src],
                       capture_output=True, text=True)
    assert (r.stdout, r.stderr, r.returncode) == (output, "", 1 if output else 0)


UNFORMATTED = "int f(int a){return a;}\n"
FORMATTED = "int f(int a)\n{\n    return a;\n}\n"


@pytest.fixture
def format_repo(tmp_path):
    """A repository with the project's style and script, holding a tracked
    file that differs, a tracked one that does not, and files that differ
    but are not checked: untracked, or outside the checked directories."""
    if shutil.which("git") is None or shutil.which("clang-format-14") is None:
        pytest.skip("git or clang-format-14 is not installed")
    repo = tmp_path / "repo"
    make_tree(repo, {
        ".clang-format": (ROOT / ".clang-format").read_text(),
        "scripts/check-format.sh": (ROOT / "scripts/check-format.sh").read_text(),
        "src/ruvo/a b.cpp": UNFORMATTED,
        "tests/unit/ok.h": FORMATTED,
        "src/new.cpp": UNFORMATTED,
        "tests/cli/shim.cpp": UNFORMATTED,
    })
    subprocess.run(["git", "init", "-q"], cwd=repo, check=True)
    subprocess.run(["git", "add", ".clang-format", "scripts", "src/ruvo", "tests"],
                   cwd=repo, check=True)
    return repo


# clang-format under either name, and nothing else of its kind on PATH.
@pytest.mark.parametrize("name", ["clang-format-14", "clang-format"])
def test_format_check_and_fix(format_repo, name):
    bin_dir = format_repo.parent / "bin"
    bin_dir.mkdir()
    for tool, target in [(name, "clang-format-14"), ("git", "git"), ("dirname", "dirname")]:
        (bin_dir / tool).symlink_to(shutil.which(target))
    env = {k: v for k, v in os.environ.items() if k != "CLANG_FORMAT"}
    env["PATH"] = str(bin_dir)

    def check(*args):
        r = subprocess.run(["/bin/sh", format_repo / "scripts/check-format.sh", *args],
                           cwd=format_repo / "tests", env=env, capture_output=True, text=True)
        return r.stdout, r.returncode

    assert check() == ("src/ruvo/a b.cpp\n", 1)
    assert (format_repo / "src/ruvo/a b.cpp").read_text() == UNFORMATTED
    assert check("--fix") == ("src/ruvo/a b.cpp\n", 0)
    assert check() == ("", 0)
    assert (format_repo / "src/ruvo/a b.cpp").read_text() == FORMATTED
    for untouched in ["src/new.cpp", "tests/cli/shim.cpp"]:
        assert (format_repo / untouched).read_text() == UNFORMATTED
