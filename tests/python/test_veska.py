# veska: conversion, identification and tagged segments through the
# installed libveska32.so.
import os
import pathlib
import resource
import subprocess
import sys

import pytest

import veska

# file, second picture, suffix of the expected stream, image flags
CONVERSIONS = [
    ("shifted-one.vok", False, ".expected", 16),
    ("shifted-one.vok", True, ".expected", 16),
    ("shifted-two.vok", False, ".expected", 16),
    ("shifted-two.vok", True, ".expected-second", 16),
    ("wrapped-dht.pic", False, ".expected", 0),
    ("wrapped-nodht.pic", False, ".expected", 0),
    ("wrapped-dht-app1-5.pic", False, ".expected", 2),
    ("wrapped-nodht-app1-6.pic", True, ".expected", 19),
]


def loaded_library():
    """The file of libveska32 this process loaded, as the loader found it."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "/libveska32.so" in line:
                return line.split(None, 5)[-1].strip()
    raise AssertionError("no libveska32 in /proc/self/maps")


def test_the_library_is_the_one_beside_the_package():
    # A wheel carries the library itself; an installed tree puts a link to
    # the installed one there. Debian's python3-veska32 has nothing beside
    # it (it holds no architecture's files) and takes the system's library
    # by its SONAME.
    if os.environ.get("VESKA32_LIBRARY"):
        pytest.skip("VESKA32_LIBRARY names the library")
    here = pathlib.Path(veska.__file__).resolve().parent
    beside = here / "libveska32.so"
    if not beside.exists():
        assert veska.library_path == "libveska32.so.1"
        assert pathlib.Path(loaded_library()).name == "libveska32.so.1.%d.%d" % tuple(
            int(n) for n in veska.__version__.split(".")[1:3])
        return
    assert pathlib.Path(veska.library_path) == beside
    if beside.is_symlink():
        assert beside.resolve().name.startswith("libveska32.so.")
        assert beside.resolve().parent != here
    else:
        assert beside.is_file()


def test_version_and_metadata():
    import importlib.metadata

    from conftest import PROJECT_VERSION
    assert veska.__version__ == PROJECT_VERSION
    assert importlib.metadata.version("veska32") == PROJECT_VERSION


def test_typed_everywhere():
    import inspect

    import veska.pillow
    here = pathlib.Path(veska.__file__).resolve().parent
    assert (here / "py.typed").is_file()
    missing = []
    for module in (veska, veska.pillow):
        for name in module.__all__:
            thing = getattr(module, name)
            functions = []
            if inspect.isfunction(thing):
                functions.append((name, thing))
            elif inspect.isclass(thing):
                functions += [(name + "." + attr, f) for attr, f in vars(thing).items()
                              if inspect.isfunction(f) and (not attr.startswith("_") or attr == "__init__")]
            for qualified, function in functions:
                signature = inspect.signature(function)
                unannotated = [p for p in signature.parameters.values()
                               if p.annotation is inspect.Parameter.empty and p.name not in ("self", "cls")]
                if unannotated or signature.return_annotation is inspect.Signature.empty:
                    missing.append(qualified)
    assert missing == []


@pytest.mark.parametrize("name,second,expected,flags", CONVERSIONS)
def test_convert_gives_the_expected_stream(variants, name, second, expected, flags):
    data = (variants / name).read_bytes()
    want = (variants / (name + expected)).read_bytes()
    assert veska.convert(data, second=second) == want
    assert veska.convert_with_flags(bytearray(data), second) == (want, flags)
    assert veska.convert(memoryview(data), second) == want


def test_identify(variants, samples):
    jpeg = (variants / "shifted-one.vok.expected").read_bytes()
    cases = {
        "shifted-one.vok": veska.VOK,
        "shifted-two.vok": veska.VOK,
        "wrapped-dht.pic": veska.PIC,
        "wrapped-nodht-app1-6.pic": veska.PIC,
        "picture.bmp": None,
    }
    for name, kind in cases.items():
        assert veska.identify((samples / name).read_bytes()) == kind, name
    assert veska.identify(jpeg) is None
    assert veska.identify(b"") is None
    assert veska.identify(b"VOK94") is None
    # Only the first 34 bytes decide.
    assert veska.identify((samples / "wrapped-dht.pic").read_bytes()[:34]) == veska.PIC


def test_convert_refuses_with_the_reason(samples):
    pic = (samples / "wrapped-dht.pic").read_bytes()
    vok = (samples / "shifted-one.vok").read_bytes()
    cases = [
        (b"", "not a marker-shifted"),
        (b"\xff\xd8\xff\xe0 plain JPEG", "not a marker-shifted"),
        ((samples / "picture.bmp").read_bytes(), "not a marker-shifted"),
        (vok[:6], "marker-shifted file without a whole JPEG stream"),
        (vok[:40], "marker-shifted file without a whole JPEG stream"),
        (pic[:54], "bitmap-wrapped file without a whole JPEG stream"),
    ]
    for data, reason in cases:
        with pytest.raises(ValueError, match=reason):
            veska.convert(data)


@pytest.mark.parametrize("wrong,message", [
    (pathlib.Path("photo.vok"), "not a path"),
    ("photo.vok", "not a path"),
    (12, "bytes-like"),
    (None, "bytes-like"),
    ([0x56, 0x4F], "bytes-like"),
], ids=["pathlib.Path", "str", "int", "None", "list"])
def test_data_must_be_bytes(wrong, message):
    for call in (veska.identify, veska.convert, lambda d: veska.find_segment(d, 0xEBFF)):
        with pytest.raises(TypeError, match=message):
            call(wrong)


def test_every_block_is_freed(samples):
    # Each conversion returns a block of about 1 KiB; 20000 blocks never
    # freed would add some 20 MiB to the process.
    data = (samples / "shifted-two.vok").read_bytes()
    veska.convert(data)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(20000):
        veska.convert(data)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < 8 * 1024


def test_library_from_the_environment():
    code = "import veska; print(veska.library_path)"
    lib = os.path.realpath(loaded_library())
    run = subprocess.run([sys.executable, "-c", code], env={**os.environ, "VESKA32_LIBRARY": lib},
                         stdout=subprocess.PIPE, text=True, check=True)
    assert run.stdout.strip() == lib
    run = subprocess.run([sys.executable, "-c", code],
                         env={**os.environ, "VESKA32_LIBRARY": "/nonexistent/libveska32.so"},
                         stderr=subprocess.PIPE, text=True)
    assert run.returncode != 0
    assert "ImportError" in run.stderr and "/nonexistent/libveska32.so" in run.stderr


# ---- Tagged segments ------------------------------------------------------------

CODE = 0xEBFF  # the bytes FF EB


def segment(code, data):
    length = len(data) + 6
    return bytes([code & 0xFF, code >> 8, length & 0xFF, length >> 8, 0xAB, 0x94, 0x28, 0x47]) + data


@pytest.fixture
def jpeg(variants):
    return (variants / "one.jpg").read_bytes()


def test_find_and_get(jpeg):
    image = jpeg + segment(0xECFF, b"other") + segment(CODE, b"hello") + b"tail"
    found = veska.find_segment(image, CODE)
    assert found == veska.Segment(len(jpeg) + 13, 5, True)
    assert veska.get_segment(image, CODE) == b"hello"
    assert veska.get_segment(image, 0xECFF) == b"other"
    assert veska.find_segment(image, 0xECFF).at_end is False
    assert veska.get_segment(jpeg + segment(CODE, b""), CODE) == b""
    assert veska.find_segment(jpeg, CODE) is None
    assert veska.get_segment(jpeg, CODE) is None
    # A segment cut short is no segment.
    assert veska.find_segment(image[:len(jpeg) + 13 + 10], CODE) is None
    for code in (-1, 0x10000):
        with pytest.raises(ValueError, match="marker code"):
            veska.find_segment(image, code)


@pytest.mark.parametrize("before", [b"", segment(CODE, b"old at the end"),
                                    segment(CODE, b"old inside") + b"x" * 40],
                         ids=["none", "at-end", "inside"])
def test_update_replaces_the_segment(tmp_path, jpeg, before, djpeg_ppm):
    path = tmp_path / "photo.jpg"
    path.write_bytes(jpeg + before)
    pixels = djpeg_ppm(jpeg)
    for payload in (b"taken at the harbour", b"", bytes(range(256)) * 127 + b"x" * 249):
        veska.update_segment(path, CODE, payload)
        image = path.read_bytes()
        assert veska.get_segment(image, CODE) == payload
        assert veska.find_segment(image, CODE) == veska.Segment(
            len(image) - len(payload) - 8, len(payload), True)
        assert b"old" not in image
        assert djpeg_ppm(image) == pixels


def test_update_takes_every_kind_of_path(tmp_path, jpeg):
    path = tmp_path / "photo.jpg"
    for name, payload in ((path, b"pathlib"), (str(path), b"str"), (bytes(path), b"bytes")):
        path.write_bytes(jpeg)
        veska.update_segment(name, CODE, payload)
        assert veska.get_segment(path.read_bytes(), CODE) == payload
    veska.update_segment(path, CODE, bytearray(b"bytearray"))
    veska.update_segment(path, CODE, memoryview(b"memoryview"))
    assert veska.get_segment(path.read_bytes(), CODE) == b"memoryview"
    with pytest.raises(TypeError, match="not a path"):
        veska.update_segment(path, CODE, tmp_path / "data.bin")
    # A file descriptor is no name: refused, and left open for its owner.
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(TypeError, match="os.PathLike"):
            veska.update_segment(fd, CODE, b"by descriptor")
        os.fstat(fd)
    finally:
        os.close(fd)


def test_update_refuses_a_file_that_is_not_a_jpeg(tmp_path, jpeg, samples):
    # As veska segment set refuses it without --force.
    for name, content in (("notes.txt", b"shopping list\n"), ("picture.bmp", (samples / "picture.bmp").read_bytes()),
                          ("empty.jpg", b""), ("shifted.vok", (samples / "shifted-one.vok").read_bytes())):
        path = tmp_path / name
        path.write_bytes(content)
        with pytest.raises(ValueError, match=r"does not begin like a JPEG file \(FF D8\); force=True"):
            veska.update_segment(path, CODE, b"x")
        assert path.read_bytes() == content
        veska.update_segment(path, CODE, b"stored anyway", force=True)
        assert veska.get_segment(path.read_bytes(), CODE) == b"stored anyway"
        assert path.read_bytes().startswith(content)


def test_update_refuses_and_leaves_the_file(tmp_path, jpeg):
    path = tmp_path / "photo.jpg"
    path.write_bytes(jpeg)
    with pytest.raises(ValueError, match="too long"):
        veska.update_segment(path, CODE, b"x" * (veska.MAX_SEGMENT_DATA + 1))
    with pytest.raises(ValueError, match="marker code"):
        veska.update_segment(path, 0x12345, b"x")
    assert path.read_bytes() == jpeg
    with pytest.raises(FileNotFoundError):
        veska.update_segment(tmp_path / "missing.jpg", CODE, b"x")
    assert not (tmp_path / "missing.jpg").exists()
    # A folder in the file's place: an OSError that names it.
    (tmp_path / "folder.jpg").mkdir()
    with pytest.raises(OSError) as refused:
        veska.update_segment(tmp_path / "folder.jpg", CODE, b"x", force=True)
    assert "folder.jpg" in str(refused.value)
