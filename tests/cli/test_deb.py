"""The Debian package as a user gets it: `make deb` builds it from the tree
without changing the tree and lintian finds nothing to report; unpacked with
dpkg -x, or installed with apt where asked (as root, with CI=true or
RUVO_TEST_DEB_INSTALL=1), its programs, manual pages, catalogs and
completion work, and removing it leaves none of its files behind. A
ruvotools installed before the tests is never touched."""

import gzip
import lzma
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT, clean_env, german_locale, make, page_names, tree

PACKAGE = "ruvotools"
VERSION = re.search(r"^project\(\w+ VERSION ([\d.]+)", (ROOT / "CMakeLists.txt").read_text(),
                    re.M).group(1)
AS_ROOT = os.geteuid() == 0
# Installing for real changes the system's packages: only where asked.
INSTALL = AS_ROOT and (os.environ.get("CI") == "true"
                       or os.environ.get("RUVO_TEST_DEB_INSTALL") == "1")
SYSTEM = Path("/")
LINKS = ["unruvo", "ruvocat"]
COMPLETIONS = "usr/share/bash-completion/completions"
SCHEMA = "usr/share/ruvotools/ruvo-json.schema.json"

# Relative path -> link target, or None for a regular file. No lzma, unlzma
# or lzcat: those names are the system's.
EXPECTED = {
    **{f"usr/bin/{p}": None for p in ("ruvo", "hdrpeek", "mincat", "oldcat")},
    **{f"usr/bin/{name}": "ruvo" for name in LINKS},
    **{f"usr/share/man/man1/{p}.1.gz": None for p in ("ruvo", "hdrpeek", "mincat")},
    "usr/share/man/man1/oldcat.1.gz": "mincat.1.gz",
    **{f"usr/share/man/man1/{name}.1.gz": "ruvo.1.gz" for name in LINKS},
    f"{COMPLETIONS}/ruvo": None,
    **{f"{COMPLETIONS}/{name}": "ruvo" for name in LINKS},
    **{f"usr/share/locale/{po.stem}/LC_MESSAGES/ruvo.mo": None for po in ROOT.glob("po/*.po")},
    SCHEMA: None,
    **{f"usr/share/doc/{PACKAGE}/{name}": None
       for name in ("README.Debian", "changelog.gz", "copyright")},
}

DATA = b"Ruvotools from the package\n" * 500


def run(*argv, timeout=600, **kwargs):
    return subprocess.run(list(map(str, argv)), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout, **kwargs)


def apt(*args):
    # Another apt or dpkg at work holds the lock for a while: wait for it.
    proc = run("apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", *args,
               env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"}, timeout=900)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def package_state():
    """dpkg's two-letter state of the package ("ii", "rc", ...), "" if unknown."""
    proc = run("dpkg-query", "-W", "-f=${db:Status-Abbrev}", PACKAGE)
    return proc.stdout.strip() if proc.returncode == 0 else ""


def package_present():
    """Whether dpkg has any trace of the package: installed, half-installed,
    or removed with its configuration kept."""
    return package_state() not in ("", "un", "pn")


def tree_status():
    proc = run("git", "-C", ROOT, "status", "--porcelain")
    return proc.stdout if proc.returncode == 0 else None


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    if shutil.which("dpkg") is None:
        pytest.skip("not a Debian system")
    # As root, make deb installs what it lacks.
    missing = [t for t in ("dpkg-buildpackage", "dh", "lintian") if shutil.which(t) is None]
    if missing and not AS_ROOT:
        pytest.skip("packaging tools missing: " + " ".join(missing))
    out = tmp_path_factory.mktemp("deb")
    before = tree_status()
    proc = make("deb", f"DEB_DIR={out}")
    debs = list(out.glob(f"{PACKAGE}_*.deb"))
    assert len(debs) == 1, debs
    return {"deb": debs[0], "log": proc.stdout + proc.stderr, "status": (before, tree_status())}


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    proc = run("dpkg", "-x", deb["deb"], root)
    assert proc.returncode == 0, proc.stderr
    return root


@pytest.fixture(scope="module")
def installed(deb, unpacked):
    """Where the package's paths start: the system itself where installing
    was asked for, which installs it with apt and purges it afterwards,
    whatever the tests found; otherwise the unpacked tree. A package that
    was there before stays as it was, and the tests use the unpacked tree."""
    if not INSTALL or package_present():
        yield unpacked
        return
    try:
        # What it recommends would stay on the system after the purge.
        apt("install", "--no-install-recommends", deb["deb"].resolve())
        yield SYSTEM
    finally:
        if package_present():
            apt("purge", PACKAGE)


def installed_run(root, name, *args, cwd=None, env=None):
    return subprocess.run([name, *map(str, args)], executable=root / "usr/bin" / name,
                          capture_output=True, cwd=cwd, env=clean_env(env), timeout=120)


# --- building it ------------------------------------------------------------

def test_make_deb_leaves_the_tree_alone_and_lintian_reports_nothing(deb):
    before, after = deb["status"]
    assert before == after
    assert re.findall(r"^[EW]: .*", deb["log"], re.M) == []
    # make deb runs lintian with --no-override, so none would hide a tag.
    assert list(ROOT.glob("debian/**/*lintian-overrides*")) == []


def test_package_holds_exactly_the_expected_files(deb, unpacked):
    # No LICENSE beside the copyright file: lintian takes it for an extra one.
    assert tree(unpacked) == EXPECTED
    # Without bash-completion the completion shipped is never loaded.
    proc = run("dpkg-deb", "-f", deb["deb"], "Package", "Version", "Recommends")
    assert proc.stdout.split() == ["Package:", PACKAGE, "Version:", VERSION,
                                   "Recommends:", "bash-completion"]
    page = gzip.decompress((unpacked / "usr/share/man/man1/ruvo.1.gz").read_bytes()).decode()
    assert f"/{SCHEMA}".replace("-", "\\-") in page
    assert (unpacked / SCHEMA).read_bytes() == (ROOT / "doc/ruvo-json.schema.json").read_bytes()
    # The page names only what the package installs.
    names = ["ruvo", *LINKS]
    assert page_names(page) == (names, names, ["ruvocat", "unruvo"])
    assert "lzcat" not in page and "unlzma" not in page


def flat(text):
    return " ".join(text.split())


def test_copyright_file_gives_the_expat_license_of_the_tree(unpacked):
    paragraphs = (unpacked / f"usr/share/doc/{PACKAGE}/copyright").read_text().split("\n\n")
    files = next(p for p in paragraphs if p.startswith("Files: *\n"))
    assert "\nLicense: Expat" in files
    license_paragraph, = [p for p in paragraphs if p.startswith("License: ")]
    name, _, text = license_paragraph.partition("\n")
    assert name == "License: Expat"
    # The LICENSE file's text from its permission notice on, in Debian's
    # layout: lines indented by one space, " ." for an empty one.
    license_text = (ROOT / "LICENSE").read_text()
    permission = license_text[license_text.index("Permission is hereby granted"):]
    assert flat(text.replace("\n .\n", "\n\n")) == flat(permission)
    assert all(line.startswith(" ") for line in text.splitlines())


# --- using it ---------------------------------------------------------------

def test_version_is_the_packages(installed):
    proc = installed_run(installed, "ruvo", "--version")
    assert proc.returncode == 0, proc.stderr
    assert VERSION in proc.stdout.decode()


# compressor with its arguments, decompressor with its, format written,
# whether the decompressor writes to standard output (else replaces the file)
ROUND_TRIPS = [
    (["ruvo"], ["unruvo"], lzma.FORMAT_XZ, ".xz", False),
    (["ruvo"], ["ruvocat"], lzma.FORMAT_XZ, ".xz", True),
    (["ruvo"], ["mincat"], lzma.FORMAT_XZ, ".xz", True),
    (["ruvo", "--format=lzma"], ["oldcat"], lzma.FORMAT_ALONE, ".lzma", True),
    (["ruvo", "--format=lzma"], ["ruvo", "-d"], lzma.FORMAT_ALONE, ".lzma", False),
]


@pytest.mark.parametrize("compressor, decompressor, fmt, suffix, to_stdout", ROUND_TRIPS)
def test_round_trip_through_the_installed_programs(installed, tmp_path, compressor,
                                                   decompressor, fmt, suffix, to_stdout):
    (tmp_path / "f").write_bytes(DATA)
    proc = installed_run(installed, *compressor, "f", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    packed = tmp_path / f"f{suffix}"
    assert lzma.decompress(packed.read_bytes(), format=fmt) == DATA

    proc = installed_run(installed, *decompressor, packed.name, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    if to_stdout:
        assert proc.stdout == DATA and packed.exists()
    else:
        assert not packed.exists() and (tmp_path / "f").read_bytes() == DATA


def test_hdrpeek_reads_a_header(installed, tmp_path):
    (tmp_path / "f.lzma").write_bytes(lzma.compress(DATA, format=lzma.FORMAT_ALONE))
    proc = installed_run(installed, "hdrpeek", "f.lzma", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert b"f.lzma" in proc.stdout


# page asked for, the file man shows for it (a link's target)
@pytest.mark.parametrize("page, shown", [
    ("ruvo", "ruvo"), ("unruvo", "ruvo"), ("ruvocat", "ruvo"),
    ("hdrpeek", "hdrpeek"), ("mincat", "mincat"), ("oldcat", "mincat"),
])
def test_man_finds_the_pages(installed, page, shown):
    if shutil.which("man") is None:
        pytest.skip("man-db is not installed")
    search = [] if installed == SYSTEM else ["-M", installed / "usr/share/man"]
    proc = run("man", *search, "-a", "-w", page)
    assert str(installed / f"usr/share/man/man1/{shown}.1.gz") in proc.stdout.split()


def test_messages_come_in_german(installed):
    if installed != SYSTEM:
        pytest.skip("the programs read their catalogs from /usr/share/locale, "
                    "where only an installed package puts them")
    locale = german_locale()
    env = {"LANGUAGE": "de", "LANG": locale, "LC_ALL": locale}
    proc = installed_run(installed, "ruvo", "--help", env=env)
    assert "Komprimiert oder dekomprimiert DATEIen im .xz-Format." in proc.stdout.decode()


@pytest.mark.parametrize("name", ["ruvo", *LINKS])
def test_completion_loads_for_each_name(installed, name):
    # bash-completion sources the file named like the command on first use.
    script = installed / COMPLETIONS / name
    proc = subprocess.run(
        ["bash", "--norc", "-c",
         f'source "$1"; COMP_WORDS=({name} --js); COMP_CWORD=1; _ruvo; '
         f'complete -p {name} && printf "%s\\n" "${{COMPREPLY[@]}}"', "bash", str(script)],
        capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"complete -F _ruvo {name}", "--json"]


# --- removing it; runs after the tests that use the installed package -------

def test_removal_leaves_nothing_behind(installed):
    if installed != SYSTEM:
        pytest.skip(f"{PACKAGE} was installed before the tests, which leave it alone" if INSTALL
                    else "installing is asked for, as root, with CI=true or "
                    "RUVO_TEST_DEB_INSTALL=1")
    listed = [p for p in run("dpkg", "-L", PACKAGE).stdout.splitlines() if p != "/."]
    assert f"/{SCHEMA}" in listed
    directories = {p for p in listed if os.path.isdir(p) and not os.path.islink(p)}
    apt("remove", PACKAGE)
    # With no configuration files there is nothing for a purge to take.
    assert package_state() in ("", "un", "pn")
    files_left = [p for p in listed if p not in directories and os.path.lexists(p)]
    # A directory stays only where another package has it too.
    dirs_left = [p for p in sorted(directories)
                 if os.path.lexists(p) and run("dpkg", "-S", p).returncode != 0]
    assert (files_left, dirs_left) == ([], [])
