# veska.rotate_right and veska.cut on packed bitmaps, against what
# ImageMagick makes of the same picture, and the BMP file helpers.
import struct

import pytest

import veska


def packed_bitmap(width, height, bits, fill=lambda row, col: (row * 7 + col * 3) & 0xFF):
    """A packed bitmap: header, the 1024-byte table for 8 bits, padded rows."""
    stride = (width * bits + 31) // 32 * 4
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, stride * height, 2835, 2835, 0, 0)
    table = bytes(range(256)) * 4 if bits <= 8 else b""
    rows = b""
    for row in range(height):
        line = bytes(fill(row, col) for col in range(width * bits // 8))
        rows += line + bytes(stride - len(line))
    return header + table + rows


def pixels(packed):
    bits = struct.unpack_from("<H", packed, 14)[0]
    return packed[40 + (1024 if bits <= 8 else 0):]


def test_turn_matches_imagemagick(samples, magick, tmp_path):
    packed = veska.read_bmp(samples / "picture.bmp")
    turned = veska.rotate_right(packed)
    assert struct.unpack_from("<ii", turned, 4) == (40, 64)
    assert pixels(turned) == pixels(veska.packed_from_bmp(magick(samples / "picture.bmp", "-rotate", "90",
                                                                 tmp=tmp_path)))
    for turns, degrees in ((2, "180"), (-1, "270"), (3, "270")):
        want = veska.packed_from_bmp(magick(samples / "picture.bmp", "-rotate", degrees, tmp=tmp_path))
        assert pixels(veska.rotate_right(packed, turns)) == pixels(want), turns
    assert veska.rotate_right(packed, 4) == packed
    assert veska.rotate_right(packed, 0) == packed


def test_turn_of_8_bits_keeps_the_table():
    packed = packed_bitmap(5, 3, 8)
    turned = veska.rotate_right(bytearray(packed))
    assert turned[40:1064] == packed[40:1064]
    assert struct.unpack_from("<iiHHII", turned, 4)[:2] == (3, 5)
    # Target row r, column c is source row c, column width - 1 - r.
    for r in range(5):
        for c in range(3):
            assert turned[1064 + r * 4 + c] == packed[1064 + c * 8 + (4 - r)]
    assert veska.rotate_right(memoryview(packed), 4) == packed


@pytest.mark.parametrize("rect", [(0, 40, 64, 0), (10, 30, 20, 5), (63, 40, 64, 39), (0, 1, 1, 0)])
def test_cut_matches_imagemagick(samples, magick, tmp_path, rect):
    left, top, right, bottom = rect
    packed = veska.read_bmp(samples / "picture.bmp")
    piece = veska.cut(packed, left=left, top=top, right=right, bottom=bottom)
    assert struct.unpack_from("<ii", piece, 4) == (right - left, top - bottom)
    # ImageMagick counts rows from the top edge; stored rows count from the
    # bottom one.
    geometry = "%dx%d+%d+%d" % (right - left, top - bottom, left, 40 - top)
    want = veska.packed_from_bmp(magick(samples / "picture.bmp", "-crop", geometry, "+repage", tmp=tmp_path))
    assert pixels(piece) == pixels(want)


def test_bmp_files_round_trip(samples, tmp_path):
    original = (samples / "picture.bmp").read_bytes()
    packed = veska.packed_from_bmp(original)
    assert veska.bmp_from_packed(packed) == original
    out = tmp_path / "turned.bmp"
    veska.write_bmp(out, veska.rotate_right(packed))
    assert veska.read_bmp(out) == veska.rotate_right(packed)
    eight = packed_bitmap(6, 2, 8)
    assert veska.packed_from_bmp(veska.bmp_from_packed(eight)) == eight


def header_with(packed, **fields):
    offsets = {"width": (4, "<i"), "height": (8, "<i"), "bits": (14, "<H")}
    data = bytearray(packed)
    for name, value in fields.items():
        at, fmt = offsets[name]
        struct.pack_into(fmt, data, at, value)
    return bytes(data)


TWENTY_FOUR = packed_bitmap(4, 3, 24)
REFUSED = [
    ("rotate", TWENTY_FOUR[:39], "less than its 40-byte header"),
    ("rotate", header_with(TWENTY_FOUR, height=-3), "top-down"),
    ("rotate", header_with(TWENTY_FOUR, width=-4), "negative width"),
    ("rotate", packed_bitmap(4, 3, 16), "16 bits per pixel; rotate_right turns 8-bit and 24-bit"),
    ("rotate", TWENTY_FOUR[:-1], "cut short: its header and rows need 76 bytes, 75 are there"),
    ("rotate", header_with(TWENTY_FOUR, width=0x7FFFFFFF), "too large"),
    ("cut", packed_bitmap(4, 3, 8), "8 bits per pixel; cut takes 24-bit pictures only"),
    ("cut", TWENTY_FOUR[:-1], "cut short"),
    ("cut", header_with(TWENTY_FOUR, height=1000), "cut short"),
]


@pytest.mark.parametrize("operation,bitmap,reason", REFUSED)
def test_bitmap_refusals_say_why(operation, bitmap, reason):
    with pytest.raises(veska.BitmapError, match=reason):
        if operation == "rotate":
            veska.rotate_right(bitmap)
        else:
            veska.cut(bitmap, 0, 1, 1, 0)


@pytest.mark.parametrize("rect,reason", [
    ((0, 3, 5, 0), "does not lie inside the 4x3 picture"),
    ((-1, 3, 2, 0), "does not lie inside"),
    ((0, 4, 1, 0), "does not lie inside"),
    ((2, 3, 2, 0), "empty or inverted"),
    ((0, 1, 1, 2), "empty or inverted"),
])
def test_cut_refuses_a_rectangle_outside(rect, reason):
    with pytest.raises(veska.BitmapError, match=reason):
        veska.cut(TWENTY_FOUR, *rect)


def test_bmp_refusals_say_why(samples):
    bmp = (samples / "picture.bmp").read_bytes()
    cases = [
        (b"", "not a BMP file"),
        ((samples / "shifted-one.vok").read_bytes(), "not a BMP file"),
        ((samples / "wrapped-dht.pic").read_bytes(), "bitmap-wrapped JPEG"),
        (bmp[:14] + struct.pack("<I", 12) + bmp[18:], "OS/2"),
        (bmp[:30] + struct.pack("<I", 1) + bmp[34:], "compressed"),
        (bmp[:22] + struct.pack("<i", -40) + bmp[26:], "top-down"),
        (bmp[:-1], "cut short"),
    ]
    for data, reason in cases:
        with pytest.raises(veska.BitmapError, match=reason):
            veska.packed_from_bmp(data)
    with pytest.raises(TypeError, match="not a path"):
        veska.packed_from_bmp(samples / "picture.bmp")
