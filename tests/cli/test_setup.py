"""Setting up as the README says, on a machine that may lack the test
packages: `make` builds the programs without GoogleTest, `make check` insists
on it, and one test file runs by hand from tests/cli."""

import os
import subprocess
import textwrap

import pytest

from conftest import BUILD_DIR, ROOT, clean_env, make

PROGRAMS = ["ruvo", "hdrpeek", "mincat", "oldcat"]
NO_GTEST = "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"


def test_make_builds_the_programs_without_googletest(tmp_path):
    build = tmp_path / "build"
    make(f"BUILD={build}", f"CMAKE_FLAGS={NO_GTEST}")
    for name in PROGRAMS:
        assert os.access(build / name, os.X_OK), name
    assert not (build / "tests/unit/unit_tests").exists()
    listed = subprocess.run(["ctest", "-N"], cwd=build, capture_output=True, text=True,
                            check=True).stdout
    names = [line.split(": ", 1)[1] for line in listed.splitlines() if ": " in line
             and line.lstrip().startswith("Test")]
    assert "cli.test_coder" in names
    assert all(name.startswith(("cli.", "fuzz.", "includes.")) for name in names), names


@pytest.mark.parametrize("target, build_var", [
    ("check", "BUILD"),
    ("check-sanitize", "SAN_BUILD"),
])
def test_checks_install_googletest_and_require_it(tmp_path, target, build_var):
    commands = make("-n", target, f"{build_var}={tmp_path / 'b'}").stdout.splitlines()
    packages = commands.index("sh scripts/packages.sh test")
    configure = next(i for i, line in enumerate(commands) if line.startswith("cmake -S"))
    assert packages < configure
    assert "-DRUVO_UNIT_TESTS=ON" in commands[configure].split()


def test_required_unit_tests_fail_the_configure_without_googletest(tmp_path):
    proc = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path), "-G", "Ninja",
                           "-DRUVO_UNIT_TESTS=ON", NO_GTEST],
                          capture_output=True, text=True, env=clean_env())
    assert proc.returncode != 0
    assert "GTest" in proc.stderr


def test_build_dir_relative_to_where_pytest_starts(tmp_path):
    # The program runs in a directory below the starting one, as most tests
    # run theirs elsewhere; from there the relative name leads nowhere.
    start = tmp_path / "start"
    (start / "below").mkdir(parents=True)
    (start / "test_tiny.py").write_text(textwrap.dedent(f"""\
        import sys
        sys.path.insert(0, {str(ROOT / "tests/cli")!r})
        from conftest import ruvo

        def test_runs_elsewhere():
            assert ruvo("--version", cwd="below").returncode == 0
        """))
    env = clean_env({"RUVO_BUILD_DIR": os.path.relpath(BUILD_DIR, start)})
    env.pop("RUVO_TEST_WRAPPER", None)
    proc = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "test_tiny.py"], cwd=start, env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
