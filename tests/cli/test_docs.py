"""What README.md tells a reader to do works as it says: the manual pages it
points to before installing are where the build puts them, the par2
recipe of its recovery section rebuilds what salvage cannot, and the
license it names is the one the tree carries."""

import os
import re
import shlex
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, ROOT, ruvo, word_text

README = (ROOT / "README.md").read_text()


def readme_commands(program):
    """The commands of README's code blocks that start program, without
    their comments."""
    return [shlex.split(line, comments=True)
            for line in re.findall(rf"^    ({re.escape(program)} .*)$", README, re.M)]


def test_manual_pages_read_before_installing_are_where_the_build_puts_them():
    commands = readme_commands("man")
    assert commands and all(c[:2] == ["man", "-l"] for c in commands)
    named = set(re.findall(r"\bbuild/man/([\w.]+\.1)\b", README))
    assert {c[2] for c in commands} <= {f"build/man/{name}" for name in named}
    # Every page the build configures, and nothing else.
    assert named == {page.name for page in (BUILD_DIR / "man").glob("*.1")}
    for name in named:
        assert not re.search(r"@[A-Z_]+@", (BUILD_DIR / "man" / name).read_text()), name


def test_par2_recipe_rebuilds_what_salvage_leaves_as_zeros(tmp_path):
    if shutil.which("par2") is None:
        pytest.skip("par2 is not installed")
    commands = {c[1]: c for c in readme_commands("par2")}
    assert sorted(commands) == ["create", "repair", "verify"]
    data = word_text(7, 12, 4000, 300_000, 2 << 20)
    (tmp_path / "backup.tar").write_bytes(data)
    assert ruvo("--block-size=256KiB", "backup.tar", cwd=tmp_path).returncode == 0
    packed = tmp_path / "backup.tar.xz"
    intact = packed.read_bytes()

    def par2(name):
        # One thread: on a machine busy with the other tests, par2's OpenMP
        # threads wait on one another far longer than a small file takes.
        return subprocess.run(commands[name], cwd=tmp_path, capture_output=True, text=True,
                              env={**os.environ, "OMP_NUM_THREADS": "1"}, timeout=120)

    proc = par2("create")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert par2("verify").returncode == 0

    # Three 4 KiB sectors zeroed, spread over the file.
    damaged = bytearray(intact)
    for sector in (1, len(intact) // 8192, len(intact) // 4096 - 2):
        damaged[sector * 4096:(sector + 1) * 4096] = bytes(4096)
    packed.write_bytes(damaged)
    assert ruvo("-t", packed.name, cwd=tmp_path).returncode == 1
    salvaged = ruvo("-dc", "--salvage", packed.name, cwd=tmp_path)
    assert salvaged.returncode == 1 and len(salvaged.stdout) == len(data)
    assert salvaged.stdout != data

    assert par2("verify").returncode != 0
    proc = par2("repair")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert packed.read_bytes() == intact
    assert (tmp_path / "backup.tar.xz.1").read_bytes() == damaged
    assert ruvo("-t", packed.name, cwd=tmp_path).returncode == 0


def test_license_is_mit_as_readme_says():
    section = README[README.index("\n## License\n"):]
    assert "MIT license" in section and "`LICENSE`" in section
    text = (ROOT / "LICENSE").read_text()
    assert text.splitlines()[:3] == ["MIT License", "", "Copyright (c) the Ruvotools developers"]
    assert "Permission is hereby granted, free of charge," in text


def test_readme_says_how_to_ask_for_a_real_install_of_the_package():
    tests = README[README.index("\n## Tests\n"):]
    tests = tests[:tests.index("\n## ", 1)]
    assert "RUVO_TEST_DEB_INSTALL=1" in tests and "CI=true" in tests
