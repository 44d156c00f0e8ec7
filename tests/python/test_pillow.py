# veska.pillow: Image.open on the two variants gives the pixels of the
# original encoding, as djpeg decodes it.
import gc
import io
import shutil
import warnings

import pytest
from PIL import Image, UnidentifiedImageError

# Every plugin of Pillow is registered first, the BMP one among them: the
# variant formats must take precedence over it all the same.
Image.init()
import veska  # noqa: E402
import veska.pillow  # noqa: E402,F401  (registers the formats)

# file (in the fixture folder), format, image flags, frames
OPENED = [
    ("shifted-one.vok", "VOK", 16, 1),
    ("shifted-two.vok", "VOK", 16, 2),
    ("wrapped-dht.pic", "PIC", 0, 1),
    ("wrapped-nodht.pic", "PIC", 0, 1),
    ("wrapped-nodht-app1-6.pic", "PIC", 19, 1),
]


def reference(variants, name, djpeg_ppm):
    """The pixels of the JPEG file the variant was made from, decoded by djpeg."""
    source = (variants / name).read_text().strip()
    return Image.open(io.BytesIO(djpeg_ppm((variants / source).read_bytes())))


def same_pixels(a, b):
    return a.mode == b.mode and a.size == b.size and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("name,fmt,flags,frames", OPENED)
def test_open_gives_the_original_pixels(variants, djpeg_ppm, name, fmt, flags, frames):
    with Image.open(variants / name) as im:
        assert im.format == fmt
        assert im.n_frames == frames
        if fmt == "VOK":
            assert im.info["image_flags"] == flags
        im.load()
        assert im.info["image_flags"] == flags
        assert same_pixels(im.convert("RGB"), reference(variants, name + ".source", djpeg_ppm))
        if frames == 2:
            im.seek(1)
            assert im.tell() == 1
            assert same_pixels(im.convert("RGB"),
                               reference(variants, name + ".source-second", djpeg_ppm))
            im.seek(0)
            assert same_pixels(im.convert("RGB"), reference(variants, name + ".source", djpeg_ppm))
        with pytest.raises(EOFError):
            im.seek(frames)


def test_recognised_by_content_whatever_the_name(tmp_path, variants, samples):
    for name, fmt in (("shifted-one.vok", "VOK"), ("wrapped-dht.pic", "PIC")):
        renamed = tmp_path / (name + ".bmp")
        shutil.copy(variants / name, renamed)
        with Image.open(renamed) as im:
            assert im.format == fmt
        with Image.open(io.BytesIO(renamed.read_bytes())) as im:
            assert im.format == fmt
    # An ordinary bitmap is still the BMP plugin's, with its own pixels.
    with Image.open(samples / "picture.bmp") as im:
        assert im.format == "BMP" and im.size == (64, 40)
        im.load()
    # A plain JPEG stays JPEG.
    with Image.open(variants / "shifted-one.vok.expected") as im:
        assert im.format == "JPEG"


def test_broken_files_do_not_open(samples):
    vok = (samples / "shifted-one.vok").read_bytes()
    pic = (samples / "wrapped-dht.pic").read_bytes()
    for data in (vok[:40], pic[:60]):
        with pytest.raises(OSError):
            Image.open(io.BytesIO(data))
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BytesIO(vok[:40]), formats=["VOK"])


def test_register_is_explicit_and_repeatable():
    import veska.pillow
    for _ in range(2):
        veska.pillow.register()
        assert Image.ID[:2] == ["VOK", "PIC"]
        assert Image.ID.count("VOK") == Image.ID.count("PIC") == 1
    assert Image.OPEN["VOK"][0] is veska.pillow.VokImageFile


def test_files_are_closed_and_streams_left_open(variants):
    # The file Pillow opens from a name is closed once it has been read,
    # not left for the garbage collector (which would warn).
    path = variants / "shifted-two.vok"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        for _ in range(5):
            im = Image.open(path)
            im.seek(1)
            im.load()
            del im
        gc.collect()
    assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []
    with open(path, "rb") as f:
        Image.open(f).load()
        assert not f.closed


def test_open_reads_the_header_and_load_converts_once(variants, monkeypatch):
    calls = []
    convert = veska.convert_with_flags

    def counted(data, second=False):
        calls.append(second)
        return convert(data, second)
    monkeypatch.setattr(veska, "convert_with_flags", counted)
    with Image.open(variants / "shifted-two.vok") as im:
        facts = veska.read_header((variants / "shifted-two.vok").read_bytes())
        assert im.size == (facts.width, facts.height) and im.n_frames == 2
        assert calls == []
        im.load()
        im.load()
        assert calls == [False]
        im.seek(1)
        assert calls == [False]
        im.convert("RGB")
        im.seek(0)
        im.load()
        assert calls == [False, True]


@pytest.fixture
def counted(monkeypatch):
    """How many conversions and JPEG decodes have run."""
    calls = {"convert": 0, "decode": 0}
    convert, decoder = veska.convert_with_flags, Image._getdecoder

    def counted_convert(data, second=False):
        calls["convert"] += 1
        return convert(data, second)

    def counted_decoder(*args, **kwargs):
        calls["decode"] += 1
        return decoder(*args, **kwargs)
    monkeypatch.setattr(veska, "convert_with_flags", counted_convert)
    monkeypatch.setattr(Image, "_getdecoder", counted_decoder)
    return calls


# file, frame: both kinds, and the second picture of a marker-shifted file
FRAMES = [("shifted-one.vok", 0), ("shifted-two.vok", 0), ("shifted-two.vok", 1),
          ("wrapped-dht.pic", 0), ("wrapped-nodht.pic", 0)]


def opened(variants, name, frame):
    im = Image.open(variants / name)
    im.seek(frame)
    return im


@pytest.mark.parametrize("name,frame", FRAMES)
def test_pixels_are_decoded_once_however_often_they_are_read(variants, counted, name, frame):
    with opened(variants, name, frame) as im:
        first = [im.getpixel((x, 0)) for x in range(10)]
        im.load()
        im.draft("RGB", (8, 8))
        assert im.getpixel((0, 0)) == first[0]
        assert counted == {"convert": 1, "decode": 1}
        whole = im.tobytes()
    with opened(variants, name, frame) as im:
        im.load()
        assert im.tobytes() == whole


@pytest.mark.parametrize("name,frame", FRAMES)
def test_draft_and_thumbnail_work_as_for_a_jpeg(variants, counted, name, frame):
    with opened(variants, name, frame) as im:
        full = im.size
        im.draft("RGB", (full[0] // 2, full[1] // 2))
        reduced = im.size
        assert reduced[0] < full[0] and reduced[1] < full[1]
        im.load()
        im.load()
        assert im.size == reduced and len(im.tobytes()) == reduced[0] * reduced[1] * 3
        assert counted == {"convert": 1, "decode": 1}
    with opened(variants, name, frame) as im:
        im.thumbnail((8, 8))
        assert max(im.size) == 8 and im.getpixel((0, 0)) is not None
    # A draft of one frame does not reach the other.
    if frame == 1:
        with opened(variants, name, 0) as im:
            im.draft("RGB", (8, 8))
            im.load()
            im.seek(1)
            im.load()
            assert im.size == full
