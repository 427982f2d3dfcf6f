"""ruvo --json: the one document of a list or test run, checked against the
robot lines of the same files, against the schema in doc/, and for names
that are arbitrary bytes; the exit status and standard error stay those of
the run without --json, and every other mode refuses the option."""

import json
import lzma
import os
import shutil
import subprocess
import zlib
from pathlib import Path

import jsonschema
import pytest

import xzbuild as x
from conftest import blocks, flip, python_xz, ruvo, seven_zip_xz
from test_coder import run_with_tty, with_check_id
from test_list import DETAIL_ERRORS, GOOD, STRUCTURE_ERRORS, concatenated, size_flags

SCHEMA = json.loads((Path(__file__).resolve().parents[2] / "doc/ruvo-json.schema.json")
                    .read_text())
TEXT = b"Ruvotools lists .xz files.\n" * 40


def document(r):
    """The parsed document of a run: one line, valid against the schema."""
    assert r.stdout.endswith(b"\n") and r.stdout.count(b"\n") == 1
    doc = json.loads(r.stdout)
    jsonschema.validate(doc, SCHEMA, cls=jsonschema.Draft202012Validator)
    return doc


def put(tmp_path, name, data):
    (tmp_path / name).write_bytes(data)
    return name


# --- list mode against the robot lines -------------------------------------

def ratio_text(value):
    return "---" if value is None else f"{value:.3f}"


def optstr(n):
    """A size as the filter options write it."""
    if n % (1 << 20) == 0:
        return f"{n >> 20}MiB"
    if n % (1 << 10) == 0:
        return f"{n >> 10}KiB"
    return str(n)


def chain_text(filters):
    """The chain as list mode prints it, made from the JSON filters."""
    parts = []
    for f in filters:
        o = f["options"]
        if f["name"] is None:
            assert o == {}
            parts.append("--UNKNOWN")
        elif f["name"] in ("lzma1", "lzma2"):
            parts.append(f"--{f['name']}=dict={optstr(o['dict'])}")
        elif "start" in o:
            parts.append(f"--{f['name']}=start={o['start']}")
        elif "dist" in o:
            parts.append(f"--{f['name']}=dist={o['dist']}")
        else:
            parts.append(f"--{f['name']}")
    return " ".join(parts)


def file_fields(f):
    return [f["stream_count"], f["block_count"], f["compressed_size"], f["uncompressed_size"],
            ratio_text(f["ratio"]), ",".join(f["checks"]), f["stream_padding"]]


def robot_of(doc):
    """The --robot -lvv lines that the document stands for."""
    lines = []
    for f in doc["files"]:
        if "error" in f:
            continue
        lines.append(["name", f["name"]])
        lines.append(["file", *file_fields(f)])
        for s in f["streams"]:
            lines.append(["stream", s["number"], s["block_count"], s["compressed_offset"],
                          s["uncompressed_offset"], s["compressed_size"], s["uncompressed_size"],
                          ratio_text(s["ratio"]), s["check"], s["padding"]])
        for b in f["blocks"]:
            lines.append(["block", b["stream"], b["number_in_stream"], b["number_in_file"],
                          b["compressed_offset"], b["uncompressed_offset"], b["total_size"],
                          b["uncompressed_size"], ratio_text(b["ratio"]), b["check"],
                          b["check_value"] or "---", b["header_size"], b["size_flags"],
                          b["compressed_size"], b["memory_usage"], chain_text(b["filters"])])
        lines.append(["summary", f["memory_needed"], "yes" if f["sizes_in_headers"] else "no"])
    t = doc["totals"]
    lines.append(["totals", *file_fields(t), t["files"], t["memory_needed"],
                  "yes" if t["sizes_in_headers"] else "no"])
    return "".join("\t".join(map(str, line)) + "\n" for line in lines).encode()


def pixz(tmp_path):
    if shutil.which("pixz") is None:
        pytest.skip("pixz is not installed")
    data = b"".join(b"pixz line %d\n" % i for i in range(400000))
    return subprocess.run(["pixz", "-1"], input=data, capture_output=True, check=True).stdout


def arm64_chain():
    """A filter that liblzma decodes and ruvo has no name for."""
    return x.stream([x.Block(TEXT, filters=[(0x0A, b""), (x.LZMA2, bytes([22]))])], check=1)


LISTED = {
    "no blocks": lambda tmp: x.stream([], check=4),
    "streams with padding and different checks": lambda tmp: concatenated(),
    "sizes in headers and a chain of three": lambda tmp: size_flags(),
    "unknown check ID": lambda tmp: x.stream([x.Block(TEXT), x.Block(b"two")], check=7),
    "filter without a name": lambda tmp: arm64_chain(),
    "3000 blocks": lambda tmp: x.stream(
        [x.Block(b"block%04d\n" % i, sizes="cu") for i in range(3000)], check=1),
    "7zz": lambda tmp: seven_zip_xz(b"".join(b"line %d\n" % i for i in range(200000)),
                                    "-m0=lzma2:d=64k", "-mmt=4"),
    "pixz": pixz,
}


@pytest.mark.parametrize("maker", LISTED.values(), ids=LISTED.keys())
def test_list_agrees_with_the_robot_lines(tmp_path, maker):
    put(tmp_path, "f.xz", maker(tmp_path))
    robot = ruvo("--robot", "-lvv", "f.xz", cwd=tmp_path)
    if robot.returncode != 0 and maker is arm64_chain:
        pytest.skip("this liblzma does not know the ARM64 filter")
    r = ruvo("--json", "-l", "f.xz", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (robot.returncode, robot.stderr) == (0, b"")
    assert robot_of(document(r)) == robot.stdout


def test_filter_options_and_names(tmp_path):
    put(tmp_path, "f.xz", size_flags())
    blocks = document(ruvo("--json", "-l", "f.xz", cwd=tmp_path))["files"][0]["blocks"]
    assert blocks[0]["filters"] == [{"id": 33, "name": "lzma2", "options": {"dict": 8388608}}]
    assert blocks[4]["filters"] == [
        {"id": 4, "name": "x86", "options": {"start": 16}},
        {"id": 3, "name": "delta", "options": {"dist": 4}},
        {"id": 33, "name": "lzma2", "options": {"dict": 65536}}]
    put(tmp_path, "a.xz", arm64_chain())
    r = ruvo("--json", "-l", "a.xz", cwd=tmp_path)
    if r.returncode == 0:
        assert document(r)["files"][0]["blocks"][0]["filters"][0] == {
            "id": 10, "name": None, "options": {}}


def test_totals_over_several_files_and_layout_options(tmp_path):
    names = [put(tmp_path, "a.xz", GOOD), put(tmp_path, "b.xz", concatenated()),
             put(tmp_path, "c.xz", x.stream([], check=4))]
    robot = ruvo("--robot", "-lvv", *names, cwd=tmp_path)
    r = ruvo("--json", "-l", *names, cwd=tmp_path)
    assert robot_of(document(r)) == robot.stdout
    assert [f["name"] for f in document(r)["files"]] == names
    # Verbosity and --robot change nothing of the document.
    for args in (["-lvv"], ["--robot", "-l"], ["-q", "-l"], ["--jso", "-l"]):
        assert ruvo("--json", *args, *names, cwd=tmp_path).stdout == r.stdout


def test_numbers_in_a_locale_with_a_decimal_comma(tmp_path):
    names = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    german = [n for n in names if n.lower() in ("de_de.utf8", "de_de.utf-8")]
    if not german:
        pytest.skip("no de_DE.UTF-8 locale on this machine")
    put(tmp_path, "b.xz", concatenated())
    c = ruvo("--json", "-l", "b.xz", cwd=tmp_path)
    de = ruvo("--json", "-l", "b.xz", cwd=tmp_path, env={"LC_ALL": german[0]})
    assert de.stdout == c.stdout and document(de)["files"][0]["ratio"] == 1.215


# --- skipped files and the exit status --------------------------------------

SKIPS = [
    ("structure: " + STRUCTURE_ERRORS[0][0], STRUCTURE_ERRORS[0][1], STRUCTURE_ERRORS[0][2], 1),
    ("structure: " + STRUCTURE_ERRORS[-1][0], STRUCTURE_ERRORS[-1][1], STRUCTURE_ERRORS[-1][2], 1),
    # The streams were written into the entry before the block failed.
    ("block header: " + DETAIL_ERRORS[3][0], x.stream([DETAIL_ERRORS[3][1]], check=1),
     DETAIL_ERRORS[3][2], 1),
    ("empty", b"", "File is empty", 1),
    ("missing", None, "No such file or directory", 1),
    ("directory", "dir", "Is a directory, skipping", 2),
]


@pytest.mark.parametrize("data,message,status", [c[1:] for c in SKIPS], ids=[c[0] for c in SKIPS])
def test_skipped_file_is_an_error_entry(tmp_path, data, message, status):
    if data == "dir":
        os.mkdir(tmp_path / "bad")
    elif data is not None:
        put(tmp_path, "bad", data)
    put(tmp_path, "good.xz", GOOD)
    plain = ruvo("--robot", "-lvv", "bad", "good.xz", cwd=tmp_path)
    for quiet in ([], ["-qq"]):
        r = ruvo("--json", "-l", *quiet, "bad", "good.xz", cwd=tmp_path)
        assert r.returncode == plain.returncode == status
        assert r.stderr == (b"" if quiet else plain.stderr)
        doc = document(r)
        assert doc["files"][0] == {"name": "bad", "error": message}
        assert doc["files"][1]["name"] == "good.xz" and doc["totals"]["files"] == 1
        # The robot lines of a block that fails come after those of its
        # streams; the entry holds none of them.
        assert plain.stdout.endswith(robot_of(doc))


def test_standard_input_in_list_mode(tmp_path):
    put(tmp_path, "a.xz", GOOD)
    with open(tmp_path / "a.xz", "rb") as stdin:
        r = ruvo("--json", "-l", "-", "a.xz", cwd=tmp_path, stdin=stdin)
    assert (r.returncode, r.stderr) == (
        1, b"ruvo: --list does not support reading from standard input\n")
    assert document(r)["files"][0] == {
        "name": "-", "error": "--list does not support reading from standard input"}


# --- test mode ----------------------------------------------------------------

TESTED = [
    ("crc64", python_xz(TEXT), {"ok": True, "check": "CRC64"}, 0),
    ("two streams", python_xz(b"a", lzma.CHECK_CRC32) + python_xz(TEXT, lzma.CHECK_SHA256),
     {"ok": True, "check": "SHA-256"}, 0),
    (".lzma", lzma.compress(TEXT, format=lzma.FORMAT_ALONE), {"ok": True, "check": None}, 0),
    ("no check", python_xz(TEXT, lzma.CHECK_NONE), {"ok": True, "check": "None"}, 0),
    ("unsupported check", with_check_id(python_xz(TEXT, lzma.CHECK_CRC32), 2),
     {"ok": True, "check": "Unknown-2",
      "warning": "Unsupported type of integrity check; not verifying file integrity"}, 2),
    ("corrupt", python_xz(TEXT)[:-40] + bytes(40),
     {"ok": False, "check": "CRC64", "error": "Compressed data is corrupt"}, 1),
    ("not compressed", TEXT,
     {"ok": False, "check": None, "error": "File format not recognized",
      "bytes_read": 0, "bytes_written": 0}, 1),
]


@pytest.mark.parametrize("data,expected,status", [c[1:] for c in TESTED],
                         ids=[c[0] for c in TESTED])
def test_test_mode_entries(tmp_path, data, expected, status):
    put(tmp_path, "f", data)
    plain = ruvo("-t", "f", cwd=tmp_path)
    r = ruvo("--json", "-t", "f", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (plain.returncode, plain.stderr)
    assert r.returncode == status
    doc = document(r)
    if expected["ok"] and "bytes_read" not in expected:
        expected = {**expected, "bytes_read": len(data),
                    "bytes_written": len(lzma.decompress(data))}
    entry = doc["files"][0]
    assert entry == {"name": "f", **expected} | {k: entry[k] for k in ("bytes_read",
                                                                    "bytes_written")
                                                  if k not in expected}
    assert doc["totals"] == {"files": 1, "ok": int(expected["ok"]),
                             "bytes_read": entry["bytes_read"],
                             "bytes_written": entry["bytes_written"]}


def test_test_mode_standard_input_and_missing_files(tmp_path):
    put(tmp_path, "a.xz", python_xz(TEXT))
    with open(tmp_path / "a.xz", "rb") as stdin:
        r = ruvo("--json", "-t", "missing", "-", "a.xz", cwd=tmp_path, stdin=stdin)
    assert (r.returncode, r.stderr) == (1, b"ruvo: missing: No such file or directory\n")
    doc = document(r)
    assert [(f["name"], f["ok"]) for f in doc["files"]] == [
        ("missing", False), ("-", True), ("a.xz", True)]
    assert doc["files"][0] == {"name": "missing", "ok": False,
                               "error": "No such file or directory", "check": None,
                               "bytes_read": 0, "bytes_written": 0}
    assert doc["totals"] == {"files": 3, "ok": 2, "bytes_read": 2 * len(python_xz(TEXT)),
                             "bytes_written": 2 * len(TEXT)}


@pytest.mark.parametrize("mode", ["-l", "-t"])
def test_standard_input_refused_before_the_run(tmp_path, mode):
    r = run_with_tty(["--json", mode, "-"], stdin_tty=True)
    assert (r.returncode, r.stderr) == (1, b"ruvo: Compressed data cannot be read from a terminal\n")
    assert document(r)["files"][0]["error"] == "Compressed data cannot be read from a terminal"

    put(tmp_path, "a.xz", GOOD)
    r = ruvo("--json", mode, "--files0", "-", input=b"a.xz\0", cwd=tmp_path)
    message = "Cannot read data from standard input when reading filenames from standard input"
    assert (r.returncode, r.stderr) == (1, f"ruvo: {message}\n".encode())
    files = document(r)["files"]
    assert [f["name"] for f in files] == ["-", "a.xz"] and files[0]["error"] == message


# --- names ------------------------------------------------------------------

NAMES = [
    (b"tab\there", "tab\there", None),
    (b"new\nline", "new\nline", None),
    (b'quote"and\\back', 'quote"and\\back', None),
    (b"ctl\x01\x7f", "ctl\x01\x7f", None),
    ("gr\u00fc\u00df \u65e5\u672c \U0001f600".encode(), "gr\u00fc\u00df \u65e5\u672c \U0001f600",
     None),
    (b"latin1 \xe9t\xe9", "latin1 \ufffdt\ufffd", "6c6174696e3120e974e9"),
    # Each byte that starts no valid sequence is replaced by itself: a cut
    # sequence, an overlong form and a surrogate.
    (b"cut\xe6\x97", "cut\ufffd\ufffd", "637574e697"),
    (b"\xc0\xaf\xed\xa0\x80", "\ufffd" * 5, "c0afeda080"),
]


@pytest.mark.parametrize("mode", ["-l", "-t"])
def test_names_are_arbitrary_bytes(tmp_path, mode):
    for raw, _, _ in NAMES:
        (tmp_path / os.fsdecode(raw)).write_bytes(GOOD)
    r = ruvo("--json", mode, *[os.fsdecode(raw) for raw, _, _ in NAMES], cwd=tmp_path)
    assert r.returncode == 0
    # No control character gets into the document unescaped.
    assert all(c >= 0x20 for c in r.stdout[:-1])
    files = document(r)["files"]
    assert [(f["name"], f.get("name_hex")) for f in files] == [(n, h) for _, n, h in NAMES]
    exact = [bytes.fromhex(f["name_hex"]) if "name_hex" in f else f["name"].encode()
             for f in files]
    assert exact == [raw for raw, _, _ in NAMES]


# --- other modes refuse the option ----------------------------------------

@pytest.mark.parametrize("args", [[], ["-z"], ["-d"], ["-dc"], ["-c"], ["-d", "--robot"],
                                  ["-t", "--robot"]], ids=" ".join)
def test_other_modes_refuse_json(tmp_path, args):
    put(tmp_path, "a.xz", GOOD)
    put(tmp_path, "a", b"data")
    r = ruvo("--json", *args, "a.xz", "a", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"")
    message = (b"ruvo: Compression and decompression with --robot are not supported yet.\n"
               if "--robot" in args and "-t" in args else
               b"ruvo: --json works only with --list or --test\n")
    assert r.stderr == message
    assert sorted(os.listdir(tmp_path)) == ["a", "a.xz"]


def test_invocation_name_that_decompresses_refuses_json(tmp_path):
    put(tmp_path, "a.xz", GOOD)
    r = ruvo("--json", "a.xz", argv0="unruvo", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", b"unruvo: --json works only with --list or --test\n")
    assert os.listdir(tmp_path) == ["a.xz"]


# --- salvage mode -------------------------------------------------------------

def salvage_blocks(check):
    """Three stored blocks of one stream, and where the second one's data
    is."""
    blocks = [x.Block(bytes([0x41 + i]) * 5000) for i in range(3)]
    return x.stream(blocks, check=check), 12 + len(blocks[0].encode(check)[0]) + 100


def robot_region(line):
    fields = line.split("\t")
    assert fields[0] == "salvage"
    known = [None if v == "-" else int(v) for v in fields[2:7]]
    return dict(zip(["stream", "block", "offset", "size", "written"], known), reason=fields[7])


@pytest.mark.parametrize("threads", ["-T1", "-T4", "-T0"])
def test_salvage_entry_lists_the_damaged_regions(tmp_path, threads):
    data, at = salvage_blocks(4)
    data = flip(data, at, 1)
    put(tmp_path, "f.xz", data)
    plain = ruvo("-t", "--salvage", "f.xz", cwd=tmp_path)
    robot = ruvo("-t", "--salvage", "--robot", "f.xz", cwd=tmp_path)
    r = ruvo("--json", "-t", "--salvage", threads, "f.xz", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, plain.stderr)
    entry = document(r)["files"][0]
    assert entry["damaged"] == [robot_region(line) for line in robot.stderr.decode().splitlines()]
    assert entry["damaged"] == [{"stream": 1, "block": 2, "offset": 5000, "size": 5000,
                                 "written": 5000, "reason": "DATA_ERROR"}]
    assert entry["error"] == plain.stderr.decode().splitlines()[0].removeprefix("ruvo: f.xz: ")
    assert (entry["ok"], entry["check"]) == (False, "CRC64")
    assert (entry["bytes_read"], entry["bytes_written"]) == (len(data), 15000)

    # --robot changes standard error alone: the entry keeps the message's
    # text, not the robot line.
    r = ruvo("--json", "--robot", "-t", "--salvage", threads, "f.xz", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, robot.stderr)
    assert document(r)["files"][0] == entry


# (id, damage, the entry's check and whether it is ok)
SALVAGED_CHECKS = [
    ("intact", lambda d: d, "SHA-256", True),
    ("stream header", lambda d: flip(d, 7, 1), "SHA-256", False),
    ("magic", lambda d: b"\x00" + d[1:], "SHA-256", False),
]


@pytest.mark.parametrize("damage,check,ok", [c[1:] for c in SALVAGED_CHECKS],
                         ids=[c[0] for c in SALVAGED_CHECKS])
def test_salvage_entry_check_and_status(tmp_path, damage, check, ok):
    """The check of a damaged stream header comes from the footer; an intact
    file's entry is the one without --salvage, whatever -T says."""
    data = damage(salvage_blocks(10)[0])
    put(tmp_path, "f.xz", data)
    entries = []
    for args in (["-T1", "--salvage"], ["-T4", "--salvage"], ["-T1"], ["-T4"]):
        r = ruvo("--json", "-t", *args, "f.xz", cwd=tmp_path)
        entries.append((r.returncode, document(r)["files"][0]))
    entry = entries[0][1]
    assert (entry["ok"], entry["check"], entry["bytes_read"]) == (ok, check, len(data))
    assert "damaged" not in entry
    assert entries[0] == entries[1]
    if ok:
        assert entries[0] == entries[2] == entries[3]


# A block over the memory limit stops the file after its header: what was
# read by then, and the check of the stream header, are told the same way
# by every decoder and by salvage.
@pytest.mark.parametrize("threads", ["-T1", "-T0", "-T3"])
@pytest.mark.parametrize("blocks", [[], ["--block-size=64KiB"]], ids=["one-block", "blocks"])
def test_memory_limit_entry_tells_what_was_read(tmp_path, threads, blocks):
    data = b"".join(b"%d of the lines over the limit\n" % i for i in range(20000))
    xz = ruvo("-c", "-6", "-T1", *blocks, input=data).stdout
    put(tmp_path, "f.xz", xz)
    header_size = (xz[12] + 1) * 4
    for salvage in [[], ["--salvage"]]:
        out = ruvo("--json", "-t", threads, "-M", "5MiB", *salvage, "f.xz", cwd=tmp_path)
        assert out.returncode == 1
        entry = document(out)["files"][0]
        assert (entry["ok"], entry["check"], entry["bytes_read"]) == (False, "CRC64",
                                                                        12 + header_size), salvage


def robot_records(stderr, name):
    """The salvage_part, salvage_found and salvage_moved robot lines of a
    run, as the JSON entry's records would give them."""
    parts, found, moved = [], [], None
    num = lambda v: None if v == "-" else int(v)
    for line in stderr.decode().splitlines():
        f = line.split("\t")
        assert f[1] == name
        if f[0] == "salvage_part":
            parts.append({"stream": num(f[2]), "part": f[3], "found": f[4], "reason": f[5]})
        elif f[0] == "salvage_found":
            found.append({"stream": num(f[2]), "block": num(f[3]), "at": int(f[4]),
                          "indexed": int(f[5])})
        elif f[0] == "salvage_moved":
            moved = int(f[2])
    return parts, found, moved


# What salvage says of damage that holds no data, of headers found off
# their places and of output no longer in place comes as records in JSON
# too, the same as the robot lines.
@pytest.mark.parametrize("damage", ["zeroed header", "padding", "bytes added", "index"])
def test_salvage_records_agree_with_the_robot_lines(tmp_path, damage):
    data = b"".join(b"%06d lines of salvage\n" % i for i in range(12000))
    xz = ruvo("-c", "--block-size=40000", "-T1", input=data).stdout
    starts = [b["compressed_offset"] for b in blocks(xz)]
    if damage == "zeroed header":
        bad = xz[:starts[2]] + b"\0" + xz[starts[2] + 1:]
    elif damage == "padding":
        bad = xz + b"\0\0\x07\0" + xz
    elif damage == "bytes added":
        bad = xz[:starts[2] + 100] + b"extra" * 20 + xz[starts[2] + 100:]
    else:
        bad = flip(xz, len(xz) - 20)
    put(tmp_path, "f.xz", bad)
    told = False
    for where in [{"cwd": tmp_path}, {"input": bad}]:
        args = ["f.xz"] if "cwd" in where else []
        name = "f.xz" if "cwd" in where else "(stdin)"
        robot = ruvo("--robot", "-t", "--salvage", *args, **where)
        entry = document(ruvo("--json", "-t", "--salvage", *args, **where))["files"][0]
        parts, found, moved = robot_records(
            b"\n".join(line for line in robot.stderr.splitlines()
                       if not line.startswith(b"salvage\t")), name)
        assert entry.get("damaged_parts", []) == parts, where
        assert entry.get("headers_found", []) == found, where
        assert entry.get("moved_from") == moved, where
        told = told or bool(parts or found) or moved is not None
    assert told


# --- repair mode ------------------------------------------------------------

def test_repair_document(tmp_path):
    """The document of --repair, with its blocks and rebuilt parts, and a
    name that is not UTF-8 among the copies."""
    xz = x.stream([x.Block(TEXT[:500]), x.Block(TEXT[500:])])
    damaged = bytearray(xz)
    damaged[7] ^= 0x01                              # the stream flags
    put(tmp_path, "a.xz", bytes(damaged))
    copy = os.fsdecode(b"b\xe9.xz")
    (tmp_path / copy).write_bytes(xz)
    r = ruvo("--json", "--repair", "a.xz", copy, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    doc = document(r)
    assert doc["mode"] == "repair" and doc["totals"] == {"files": 1, "repaired": 1}
    [entry] = doc["files"]
    assert entry["copies"] == ["a.xz", "b\ufffd.xz"]
    assert [b["state"] for b in entry["blocks"]] == ["intact", "intact"]
    assert entry["rebuilt"] == [{"stream": 1, "part": "stream_header"}]
    assert (tmp_path / "a_fixed.xz").read_bytes() == xz
