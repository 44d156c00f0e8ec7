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


def test_the_library_is_the_installed_one_beside_the_package():
    if os.environ.get("VESKA32_LIBRARY"):
        pytest.skip("VESKA32_LIBRARY names the library")
    here = pathlib.Path(veska.__file__).resolve().parent
    assert pathlib.Path(veska.library_path).parent == here
    assert pathlib.Path(veska.library_path).resolve().name.startswith("libveska32.so.")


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
    lib = os.path.realpath(veska.library_path)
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


def test_update_refuses_and_leaves_the_file(tmp_path, jpeg):
    path = tmp_path / "photo.jpg"
    path.write_bytes(jpeg)
    with pytest.raises(ValueError, match="too long"):
        veska.update_segment(path, CODE, b"x" * (veska.MAX_SEGMENT_DATA + 1))
    with pytest.raises(ValueError, match="marker code"):
        veska.update_segment(path, 0x12345, b"x")
    assert path.read_bytes() == jpeg
    with pytest.raises(OSError):
        veska.update_segment(tmp_path / "missing.jpg", CODE, b"x")
    assert not (tmp_path / "missing.jpg").exists()
