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
    NOT_VARIANT, NO_STREAM, CUT_IN_METADATA = -1, -2, -4  # VESKA32_CHECK_* of veska32.h
    cases = [
        (b"", NOT_VARIANT),
        (b"\xff\xd8\xff\xe0 plain JPEG", NOT_VARIANT),
        ((samples / "picture.bmp").read_bytes(), NOT_VARIANT),
        (vok[:6], NO_STREAM),
        (vok[:40], CUT_IN_METADATA),
        (pic[:54], NO_STREAM),
    ]
    for data, status in cases:
        with pytest.raises(veska.ConversionError) as refused:
            veska.convert(data)
        facts = veska.read_header(data)
        assert facts.status == status, (data[:8], facts)
        # The library's own text, as every host prints it, and nothing else.
        assert veska.status_text(status) in facts.text
        assert str(refused.value) == "cannot be converted: " + facts.text
        assert isinstance(refused.value, ValueError)
        if status != NOT_VARIANT:
            assert refused.value.facts == facts


def test_status_texts_are_the_librarys():
    texts = {status: veska.status_text(status) for status in range(-6, 2)}
    assert len(set(texts.values())) == len(texts)
    assert "unknown status" not in texts.values()
    assert veska.status_text(-1000) == veska.status_text(2**40) == "unknown status"
    with pytest.raises(TypeError):
        veska.status_text("1")  # type: ignore[arg-type]


def test_read_header_gives_the_pictures_facts(samples, djpeg_ppm):
    vok = (samples / "shifted-one.vok").read_bytes()
    facts = veska.read_header(vok)
    jpeg = veska.convert(vok)
    # The size djpeg decodes is the size the header read reports.
    header = djpeg_ppm(jpeg).split(b"\n", 3)
    assert (facts.width, facts.height) == tuple(int(n) for n in header[1].split())
    assert facts.status == 0 and facts.variant == veska.VOK and facts.converts
    assert facts.output_size == len(jpeg)
    assert 0 <= facts.stream_start < facts.stream_end <= len(vok)
    assert facts.components == 3 and not facts.progressive and facts.frame_code == 0xC0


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


# ---- Arguments, buffers, errors ---------------------------------------------------

@pytest.mark.parametrize("call,message", [
    (lambda: veska.find_segment(b"", "EB"), "marker code must be an int"),
    (lambda: veska.find_segment(b"", True), "marker code must be an int"),
    (lambda: veska.get_segment(b"", 0xEB.__float__()), "marker code must be an int"),
    (lambda: veska.update_segment("x.jpg", True, b""), "marker code must be an int"),
    (lambda: veska.convert(b"VOK94A", second="yes"), "second must be True or False"),
    (lambda: veska.convert(b"VOK94A", second=1), "second must be True or False"),
    (lambda: veska.read_header(b"", second=None), "second must be True or False"),
    (lambda: veska.update_segment("x.jpg", 0xEBFF, b"", force="no"), "force must be True or False"),
], ids=["code str", "code bool", "code float", "update code bool", "second str", "second int",
        "second None", "force str"])
def test_arguments_of_the_wrong_type_are_refused_by_name(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_every_kind_of_buffer_converts_the_same(samples):
    import array
    import mmap
    data = (samples / "shifted-two.vok").read_bytes()
    expected = veska.convert(data)
    with mmap.mmap(-1, len(data)) as mapped:
        mapped[:] = data
        buffers = [bytearray(data), memoryview(data), memoryview(bytearray(data)),
                   memoryview(b"xx" + data)[2:], array.array("B", data), mapped]
        for buffer in buffers:
            assert veska.convert(buffer) == expected, type(buffer)
            assert veska.identify(buffer) == veska.VOK
            assert veska.read_header(buffer) == veska.read_header(data)
    with pytest.raises(ValueError, match="contiguous"):
        veska.convert(memoryview(data)[::2])


def test_buffers_are_read_where_they_lie(samples):
    import tracemalloc
    data = bytearray((samples / "shifted-one.vok").read_bytes()) + bytearray(32 << 20)
    tracemalloc.start()
    try:
        veska.identify(data)
        veska.read_header(data)
        veska.find_segment(data, CODE)
        veska.convert(memoryview(data))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The 32 MiB input is never copied; only the small output is made.
    assert peak < 1 << 20


def test_read_only_buffers_are_read_where_they_lie(samples, tmp_path):
    import mmap
    import tracemalloc
    data = (samples / "shifted-one.vok").read_bytes()
    expected = veska.convert(data)
    # 32 MiB past the picture: a copy of the input would show in the peak.
    path = tmp_path / "big.vok"
    path.write_bytes(data + bytes(32 << 20))
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        sliced = memoryview(b"xx" + data + bytes(32 << 20))[2:]
        for buffer in (mapped, memoryview(mapped), sliced):
            tracemalloc.start()
            try:
                assert veska.identify(buffer) == veska.VOK
                assert veska.read_header(buffer).converts
                assert veska.convert(buffer) == expected
                _, peak = tracemalloc.get_traced_memory()
            finally:
                tracemalloc.stop()
            assert peak < 1 << 20, type(buffer)
        # Nothing of the library's calls holds the map exported after them.
        sliced.release()
    assert mapped.closed


def test_too_large_is_refused_before_anything_is_read():
    import mmap
    # 2 GiB of addresses that are never touched: the size is refused first.
    try:
        huge = mmap.mmap(-1, 0x80000000)
    except (OSError, OverflowError, ValueError):
        pytest.skip("no 2 GiB of address space here")
    with huge:
        for call in (veska.identify, veska.convert, veska.read_header):
            with pytest.raises(ValueError, match="too large"):
                call(huge)


def test_os_errors_carry_errno_and_the_reason(tmp_path, jpeg):
    import errno
    (tmp_path / "folder.jpg").mkdir()
    with pytest.raises(OSError) as refused:
        veska.update_segment(tmp_path / "folder.jpg", CODE, b"x", force=True)
    assert refused.value.errno is not None and refused.value.strerror
    assert os.strerror(refused.value.errno) in refused.value.strerror
    assert refused.value.filename == str(tmp_path / "folder.jpg")
    with veska.Presenter() as show:
        with pytest.raises(OSError) as missing:
            show.write(tmp_path / "no-such-folder" / "show.txt")
    assert missing.value.errno == errno.ENOENT
    assert missing.value.filename == str(tmp_path / "no-such-folder" / "show.txt")


def test_conversion_errors_pickle(samples):
    import pickle
    with pytest.raises(veska.ConversionError) as refused:
        veska.convert((samples / "shifted-one.vok").read_bytes()[:40])
    again = pickle.loads(pickle.dumps(refused.value))
    assert type(again) is veska.ConversionError and str(again) == str(refused.value)
    assert again.facts == refused.value.facts
