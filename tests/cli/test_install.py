"""Installing as a user would: `make install` into a prefix and under DESTDIR,
`cmake --install --prefix`, `make uninstall`; then the installed names,
manual pages, message catalogs and completion at work."""

import ast
import lzma
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT, clean_env, german_locale, make, page_names, tree

LINKS = ["unruvo", "ruvocat", "lzma", "unlzma", "lzcat"]
COMPLETIONS = "share/bash-completion/completions"

# Relative path -> link target, or None for a regular file.
EXPECTED = {
    **{f"bin/{p}": None for p in ("ruvo", "hdrpeek", "mincat", "oldcat")},
    **{f"bin/{name}": "ruvo" for name in LINKS},
    **{f"share/man/man1/{p}.1": None for p in ("ruvo", "hdrpeek", "mincat")},
    "share/man/man1/oldcat.1": "mincat.1",
    **{f"share/man/man1/{name}.1": "ruvo.1" for name in LINKS},
    f"{COMPLETIONS}/ruvo": None,
    **{f"{COMPLETIONS}/{name}": "ruvo" for name in LINKS},
    **{f"share/locale/{po.stem}/LC_MESSAGES/ruvo.mo": None for po in ROOT.glob("po/*.po")},
    "share/ruvotools/ruvo-json.schema.json": None,
    "share/doc/ruvotools/LICENSE": None,
}

DATA = b"Ruvotools installed\n" * 500


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    """A build of its own, configured for a prefix in a temporary directory and
    installed there, so that the programs find the catalogs they look for."""
    top = tmp_path_factory.mktemp("install")
    build, prefix = top / "build", top / "prefix"
    make("install", f"BUILD={build}", f"PREFIX={prefix}", "CMAKE_FLAGS=-DRUVO_TESTS=OFF")
    return {"top": top, "build": build, "prefix": prefix}


def installed(setup, name, *args, env=None, cwd=None, input=b""):
    return subprocess.run([str(setup["prefix"] / "bin" / name), *map(str, args)],
                          input=input, capture_output=True, env=clean_env(env),
                          cwd=cwd, timeout=120)


# --- what gets installed, and uninstalled ---------------------------------

def test_make_install_into_destdir_lists_exactly_the_expected_files(setup, tmp_path):
    prefix = setup["prefix"]
    make("install", f"BUILD={setup['build']}", f"PREFIX={prefix}", f"DESTDIR={tmp_path}")
    staged = tmp_path / prefix.relative_to("/")
    assert tree(tmp_path) == {f"{staged.relative_to(tmp_path).as_posix()}/{path}": target
                              for path, target in EXPECTED.items()}
    for program in ("ruvo", "hdrpeek", "mincat", "oldcat"):
        assert os.access(staged / "bin" / program, os.X_OK)
    license_file = staged / "share/doc/ruvotools/LICENSE"
    assert license_file.read_bytes() == (ROOT / "LICENSE").read_bytes()


@pytest.mark.parametrize("lzma_links", ["ON", "OFF"])
def test_cmake_install_with_another_prefix_moves_everything(setup, tmp_path, lzma_links):
    def configure(value):
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(setup["build"]),
                        f"-DRUVO_LZMA_LINKS={value}"],
                       check=True, capture_output=True, env=clean_env())
    configure(lzma_links)
    try:
        subprocess.run(["cmake", "--install", str(setup["build"]), "--prefix", str(tmp_path)],
                       check=True, capture_output=True, env=clean_env())
    finally:
        configure("ON")
    lzma_names = ("lzma", "unlzma", "lzcat")
    expected = {path: target for path, target in EXPECTED.items()
                if lzma_links == "ON" or Path(path).name.split(".")[0] not in lzma_names}
    assert tree(tmp_path) == expected
    # The manual page names the links the build installs, and only those.
    names = ["ruvo", "unruvo", "ruvocat"]
    described = ["ruvocat", "unruvo"]
    if lzma_links == "ON":
        names += ["lzma", "unlzma", "lzcat"]
        described += ["lzcat", "unlzma", "lzma"]
    page = (tmp_path / "share/man/man1/ruvo.1").read_text()
    assert page_names(page) == (names, names, described)
    assert ("lzcat" in page, "unlzma" in page) == (lzma_links == "ON",) * 2
    assert not re.search(r'^\.\\" lzma-links', page, re.M)


def test_uninstall_removes_exactly_what_was_installed(setup, tmp_path):
    staged = tmp_path / setup["prefix"].relative_to("/")
    foreign = {f"bin/{name}": None for name in ("xz-like", "ruvo.old")}
    foreign[f"{COMPLETIONS}/other"] = None
    for path in foreign:
        (staged / path).parent.mkdir(parents=True, exist_ok=True)
        (staged / path).write_text("not ours\n")
    args = [f"BUILD={setup['build']}", f"PREFIX={setup['prefix']}", f"DESTDIR={tmp_path}"]
    make("install", *args)
    # An installed link left dangling must go too.
    (staged / "bin/ruvo").unlink()
    make("uninstall", *args)
    assert tree(staged) == foreign


def paths(root):
    """Every path below root, directories included."""
    return {path.relative_to(root).as_posix() for path in Path(root).rglob("*")}


# directories under the prefix before the install, number of installs
@pytest.mark.parametrize("existing, installs", [
    ([], 1),
    # an empty directory the install goes into, and one above a destination
    (["bin", "share/man"], 1),
    # installing again over an install leaves its directories ours
    ([], 2),
])
def test_uninstall_removes_the_directories_the_install_created(setup, tmp_path,
                                                              existing, installs):
    staged = tmp_path / setup["prefix"].relative_to("/")
    for path in existing:
        (staged / path).mkdir(parents=True)
    tmp_path.joinpath("other").mkdir()
    before = paths(tmp_path)
    args = [f"BUILD={setup['build']}", f"PREFIX={setup['prefix']}", f"DESTDIR={tmp_path}"]
    for _ in range(installs):
        make("install", *args)
    assert f"{staged.relative_to(tmp_path).as_posix()}/{COMPLETIONS}" in paths(tmp_path)
    make("uninstall", *args)
    assert paths(tmp_path) == before


# --- the installed programs -----------------------------------------------

# compressor, decompressor, format the compressor must write, whether the
# decompressor writes to standard output (else it replaces the file)
ROUND_TRIPS = [
    ("ruvo", "unruvo", lzma.FORMAT_XZ, ".xz", False),
    ("ruvo", "ruvocat", lzma.FORMAT_XZ, ".xz", True),
    ("ruvo", "mincat", lzma.FORMAT_XZ, ".xz", True),
    ("lzma", "unlzma", lzma.FORMAT_ALONE, ".lzma", False),
    ("lzma", "lzcat", lzma.FORMAT_ALONE, ".lzma", True),
    ("lzma", "oldcat", lzma.FORMAT_ALONE, ".lzma", True),
]


@pytest.mark.parametrize("compressor, decompressor, fmt, suffix, to_stdout", ROUND_TRIPS)
def test_links_round_trip_as_their_names_say(setup, tmp_path, compressor, decompressor,
                                             fmt, suffix, to_stdout):
    (tmp_path / "f").write_bytes(DATA)
    proc = installed(setup, compressor, "f", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert not (tmp_path / "f").exists()
    packed = tmp_path / f"f{suffix}"
    assert lzma.decompress(packed.read_bytes(), format=fmt) == DATA

    proc = installed(setup, decompressor, packed.name, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    if to_stdout:
        assert proc.stdout == DATA and packed.exists()
    else:
        assert proc.stdout == b"" and not packed.exists()
        assert (tmp_path / "f").read_bytes() == DATA


@pytest.mark.parametrize("name", ["unlzma", "lzcat"])
def test_lzma_names_refuse_xz_input(setup, tmp_path, name):
    packed = tmp_path / "f.xz"
    packed.write_bytes(lzma.compress(DATA, format=lzma.FORMAT_XZ))
    proc = installed(setup, name, packed.name, cwd=tmp_path)
    assert proc.returncode == 1
    assert b"File format not recognized" in proc.stderr
    assert proc.stdout == b"" and packed.exists() and not (tmp_path / "f").exists()


# --- manual pages ---------------------------------------------------------

PAGES = ["ruvo.1", "hdrpeek.1", "mincat.1", "oldcat.1", "unruvo.1", "lzcat.1"]


@pytest.mark.parametrize("page", PAGES)
def test_manual_pages_render_without_warnings(setup, page):
    path = setup["prefix"] / "share/man/man1" / page
    assert not re.search(r"@[A-Z_]+@", path.read_text())
    groff = subprocess.run(["groff", "-ww", "-man", "-z", str(path)],
                           capture_output=True, text=True)
    assert (groff.returncode, groff.stderr) == (0, "")
    if shutil.which("man"):
        man = subprocess.run(["man", "--warnings", "-l", str(path)], capture_output=True,
                             text=True, env=clean_env({"MANPAGER": "cat", "MANWIDTH": "80"}))
        assert (man.returncode, man.stderr) == (0, "")
        assert "NAME" in man.stdout


def rendered(path):
    return subprocess.run(["groff", "-man", "-Tascii", "-P", "-cbou", str(path)],
                          capture_output=True, text=True, check=True).stdout


@pytest.mark.parametrize("page", ["ruvo.1", "hdrpeek.1", "mincat.1"])
def test_manual_pages_state_the_license(setup, page):
    text = rendered(setup["prefix"] / "share/man/man1" / page)
    section = text[text.index("\nCOPYRIGHT\n"):]
    assert "Copyright (C) the Ruvotools developers." in section
    assert "MIT license" in flat(section)


def flat(text):
    return " ".join(text.split())


def test_manual_page_names_the_installed_schema(setup):
    schema = setup["prefix"] / "share/ruvotools/ruvo-json.schema.json"
    assert schema.read_bytes() == (ROOT / "doc/ruvo-json.schema.json").read_bytes()
    assert str(schema) in rendered(setup["prefix"] / "share/man/man1/ruvo.1")


@pytest.mark.parametrize("page, program, help_option", [
    ("ruvo.1", "ruvo", "--long-help"),
    ("hdrpeek.1", "hdrpeek", "--help"),
    ("mincat.1", "mincat", "--help"),
])
def test_manual_pages_cover_every_option_of_the_help(setup, page, program, help_option):
    help_text = installed(setup, program, help_option).stdout.decode()
    page_text = rendered(setup["prefix"] / "share/man/man1" / page)
    options = set(re.findall(r"(?<![\w-])(--?[A-Za-z0-9][\w-]*)", help_text))
    assert options
    missing = {o for o in options
               if not re.search(r"(?<![\w-])" + re.escape(o) + r"(?![\w-])", page_text)}
    assert missing == set()


def test_manual_lists_the_long_options_the_helps_leave_out(setup):
    # Long-only options are those whose getopt_long code is no character.
    source = (ROOT / "src/ruvo/args.cpp").read_text()
    long_only = set()
    for piece in ("long_opts_head[]", "long_opts_tail[]"):
        table = source[source.index(piece):]
        long_only |= set(re.findall(r'\{"([\w-]+)", \w+, nullptr, long_\w+\}',
                                    table[:table.index("};")]))
    assert {"salvage", "json", "no-sparse"} <= long_only
    helps = (installed(setup, "ruvo", "-h").stdout + installed(setup, "ruvo", "-H").stdout)
    shown = set(re.findall(r"--([\w-]+)", helps.decode()))
    page = (setup["prefix"] / "share/man/man1/ruvo.1").read_text()
    listed = page[page.index("Both helps leave out"):page.index("this page lists every option")]
    assert set(re.findall(r"--([\w-]+)", listed.replace("\\-", "-"))) == long_only - shown


# --- translation ----------------------------------------------------------

@pytest.fixture
def lists(tmp_path):
    (tmp_path / "plain.xz").write_bytes(DATA)
    (tmp_path / "none.xz").write_bytes(lzma.compress(DATA, check=lzma.CHECK_NONE))
    (tmp_path / "cut.xz").write_bytes(lzma.compress(DATA)[:-5])
    return tmp_path


@pytest.mark.parametrize("program, args, english, german", [
    ("ruvo", ["-d", "plain.xz"], "plain.xz: File format not recognized",
     "plain.xz: Dateiformat nicht erkannt"),
    ("ruvo", ["-l", "none.xz"], "None", "Keine"),
    ("ruvo", ["-t", "--salvage", "cut.xz"], "cut.xz: Stream 1: The stream footer is damaged;",
     "cut.xz: Strom 1: Der Strom-Fuß ist beschädigt;"),
    ("ruvo", ["--help"], "Compress or decompress FILEs in the .xz format.",
     "Komprimiert oder dekomprimiert DATEIen im .xz-Format."),
    ("hdrpeek", ["none.xz"], "none.xz: Not a .lzma file", "none.xz: Keine .lzma-Datei"),
])
def test_translated_message_appears_under_its_locale(setup, lists, program, args,
                                                     english, german):
    locale = german_locale()
    c = installed(setup, program, *args, cwd=lists)
    de = installed(setup, program, *args, cwd=lists, env={"LC_ALL": locale})
    assert english in (c.stdout + c.stderr).decode()
    out = (de.stdout + de.stderr).decode()
    assert german in out and english not in out
    assert de.returncode == c.returncode


@pytest.mark.parametrize("program, args", [
    ("ruvo", ["--robot", "--version"]),
    ("ruvo", ["--version"]),
    ("ruvo", ["--robot", "-vv", "--list", "none.xz", "none.xz"]),
    ("ruvo", ["--robot", "--list", "missing.xz"]),
    ("hdrpeek", ["--version"]),
    # built without translation at all
    ("mincat", ["plain.xz"]),
])
def test_machine_readable_output_stays_untranslated(setup, lists, program, args):
    locale = german_locale()
    c = installed(setup, program, *args, cwd=lists)
    de = installed(setup, program, *args, cwd=lists, env={"LC_ALL": locale})
    assert (de.returncode, de.stdout) == (c.returncode, c.stdout)
    if program == "mincat":
        assert de.stderr == c.stderr


def msgids(path):
    """The message texts of a .po or .pot file, the header left out."""
    ids, key, parts = set(), None, []
    for line in Path(path).read_text(encoding="utf-8").splitlines() + [""]:
        m = re.match(r'(msgid|msgid_plural|msgstr(?:\[\d+\])?) (".*")$', line)
        if m or not line.startswith('"'):
            if key in ("msgid", "msgid_plural") and "".join(parts):
                ids.add("".join(parts))
            key, parts = (m.group(1), [ast.literal_eval(m.group(2))]) if m else (None, [])
        else:
            parts.append(ast.literal_eval(line))
    return ids


def test_template_holds_every_translatable_message(tmp_path):
    fresh = tmp_path / "ruvo.pot"
    make("pot", f"POT={fresh}")
    found = msgids(fresh)
    # Texts behind _(), in N_() tables, and plural forms.
    for text in ("Compressed data cannot be written to a terminal",
                 "  -V, --version       display the version number and exit",
                 "Unknown-15", "%s file\n", "%s files\n"):
        assert text in found
    assert msgids(ROOT / "po/ruvo.pot") == found, "po/ruvo.pot is stale: run make pot"


@pytest.mark.parametrize("po", sorted(ROOT.glob("po/*.po")), ids=lambda p: p.name)
def test_translations_are_complete(po):
    proc = subprocess.run(["msgcmp", str(po), str(ROOT / "po/ruvo.pot")],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


# --- completion -----------------------------------------------------------

FILES = ["a.txt", "b.xz", "c.lzma", "d.txz", "e.tlz", "f.foo"]


@pytest.mark.parametrize("words, expected", [
    (["ruvo", ""], ["a.txt", "c.lzma", "e.tlz", "f.foo", "sub"]),
    (["ruvo", "-kd", ""], ["b.xz", "c.lzma", "d.txz", "e.tlz", "sub"]),
    (["ruvo", "-t", ""], ["b.xz", "c.lzma", "d.txz", "e.tlz", "sub"]),
    (["ruvo", "--list", "-z", ""], ["a.txt", "c.lzma", "e.tlz", "f.foo", "sub"]),
    (["unruvo", ""], ["b.xz", "c.lzma", "d.txz", "e.tlz", "sub"]),
    (["lzma", ""], ["a.txt", "b.xz", "d.txz", "f.foo", "sub"]),
    (["ruvo", "-S", ".foo", "-d", ""], ["b.xz", "c.lzma", "d.txz", "e.tlz", "f.foo", "sub"]),
    (["ruvo", "--format", "=", "raw", "-d", ""], FILES + ["sub"]),
    (["ruvo", "--format", "=", "l"], ["lzma"]),
    (["ruvo", "-C", ""], ["crc32", "crc64", "none", "sha256"]),
    (["ruvo", "--check=c"], ["crc32", "crc64"]),
    (["ruvo", "--memlimit-d"], ["--memlimit-decompress="]),
    (["ruvo", "--js"], ["--json"]),
    (["ruvo", "--memlimit-m"], ["--memlimit-mt="]),
    (["ruvo", "--block-size=a"], ["auto"]),
    (["ruvo", "--", "-d", ""], ["a.txt", "c.lzma", "e.tlz", "f.foo", "sub"]),
    # list mode reads .xz only
    (["ruvo", "-l", ""], ["b.xz", "d.txz", "sub"]),
    (["ruvo", "-kl", "--format=xz", ""], ["b.xz", "d.txz", "sub"]),
    # long options by the prefixes getopt_long takes: one that no other
    # long option starts with; "--de" is --delta too, so it selects nothing
    (["ruvo", "--dec", ""], ["b.xz", "c.lzma", "d.txz", "e.tlz", "sub"]),
    (["ruvo", "--unc", ""], ["b.xz", "c.lzma", "d.txz", "e.tlz", "sub"]),
    (["ruvo", "--te", ""], ["b.xz", "c.lzma", "d.txz", "e.tlz", "sub"]),
    (["ruvo", "--li", ""], ["b.xz", "d.txz", "sub"]),
    (["ruvo", "-d", "--co", ""], ["a.txt", "c.lzma", "e.tlz", "f.foo", "sub"]),
    (["ruvo", "--de", ""], ["a.txt", "c.lzma", "e.tlz", "f.foo", "sub"]),
    (["ruvo", "--form", "=", "raw", "-d", ""], FILES + ["sub"]),
    (["ruvo", "--su=.foo", "-d", ""], ["b.xz", "c.lzma", "d.txz", "e.tlz", "f.foo", "sub"]),
    (["ruvo", "--ch=c"], ["crc32", "crc64"]),
])
def test_completion_offers_what_the_words_before_allow(setup, tmp_path, words, expected):
    for name in FILES:
        (tmp_path / name).touch()
    (tmp_path / "sub").mkdir()
    script = setup["prefix"] / COMPLETIONS / words[0]
    quoted = " ".join("'" + w + "'" for w in words)
    proc = subprocess.run(
        ["bash", "--norc", "-c",
         f'source "$1"; COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; _ruvo; '
         'printf "%s\\n" "${COMPREPLY[@]}"', "bash", str(script)],
        capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert sorted(proc.stdout.split()) == sorted(expected)


@pytest.mark.parametrize("lzma_is_ruvo", [True, False])
def test_completion_takes_the_lzma_names_only_where_they_start_ruvo(setup, tmp_path,
                                                                     lzma_is_ruvo):
    bin_dir = setup["prefix"] / "bin"
    if not lzma_is_ruvo:
        # Another package's lzma, found ahead of ours.
        bin_dir = tmp_path
        (tmp_path / "lzma").write_text("#!/bin/sh\n")
        (tmp_path / "lzma").chmod(0o755)
    proc = subprocess.run(
        ["bash", "--norc", "-c", 'source "$1"; complete -p ruvo unruvo ruvocat lzma', "bash",
         str(setup["prefix"] / COMPLETIONS / "ruvo")],
        capture_output=True, text=True,
        env={**os.environ, "PATH": f"{bin_dir}:{setup['prefix'] / 'bin'}:{os.defpath}"})
    registered = {line.split()[-1] for line in proc.stdout.splitlines()}
    assert registered == {"ruvo", "unruvo", "ruvocat"} | ({"lzma"} if lzma_is_ruvo else set())


def long_options():
    """The long option names of ruvo: the pieces of its getopt_long table,
    whose filter options come from the filter table."""
    source = (ROOT / "src/ruvo/args.cpp").read_text()
    names = set()
    for piece in ("long_opts_head[]", "long_opts_tail[]"):
        table = source[source.index(piece):]
        names |= set(re.findall(r'\{"([\w-]+)",', table[:table.index("};")]))
    filters = (ROOT / "src/ruvo/filters.h").read_text()
    return names | set(re.findall(r'filter_info\{\s*"([\w-]+)",', filters))


def test_completion_knows_every_long_option():
    # Both the offered names and the ones abbreviations are resolved
    # against: a missing one would make a shorter prefix seem unambiguous.
    script = (ROOT / "completion/ruvo").read_text()
    resolved = re.search(r"_ruvo_long_names='([^']*)'", script).group(1).split()
    offered = re.search(r"compgen -W '(--[^']*)'", script).group(1).split()
    names = long_options()
    assert "decompress" in names
    assert sorted(resolved) == sorted(names)
    assert {w.rstrip("=")[2:] for w in offered if w.startswith("--")} == names
