"""The checks of scripts/ that guard the source tree, run on small trees made
for the purpose."""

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
