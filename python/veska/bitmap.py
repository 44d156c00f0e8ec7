"""The quarter turn and the cut of packed bitmaps, and BMP files around them.

A packed bitmap is what the library turns and cuts: the 40-byte
BITMAPINFOHEADER, a colour table of exactly 1024 bytes for 8 bits per pixel
or fewer, and the pixel rows, bottom row first, each padded to a multiple of
4 bytes, all little-endian. A BMP file is a 14-byte file header in front of
much the same; :func:`packed_from_bmp` and :func:`bmp_from_packed` go from
one to the other.

    >>> packed = veska.read_bmp("picture.bmp")
    >>> veska.write_bmp("turned.bmp", veska.rotate_right(packed))
    >>> veska.write_bmp("part.bmp", veska.cut(packed, left=0, top=20, right=32, bottom=0))

Every refusal is a :class:`BitmapError` (a ValueError) that says why.
"""

import ctypes
import struct
from typing import Tuple

from . import BytesLike, StrPath, _GlobalAlloc, _GlobalFree, _GlobalLock, _GlobalSize, _GlobalUnlock, \
    _as_bytes, _bind, _p, _take_block

__all__ = ["BitmapError", "rotate_right", "cut", "packed_from_bmp", "bmp_from_packed", "read_bmp",
           "write_bmp"]


class BitmapError(ValueError):
    """A bitmap the operation cannot take, with the reason."""


class _Rect(ctypes.Structure):
    _fields_ = [("left", ctypes.c_int32), ("top", ctypes.c_int32), ("right", ctypes.c_int32),
                ("bottom", ctypes.c_int32)]


_rotateright = _bind("rotateright", _p, _p)
_cut = _bind("cut", _p, ctypes.c_char_p, ctypes.POINTER(_Rect))

_HEADER = 40
_TABLE = 1024
_FILE_HEADER = 14
_GMEM_MOVEABLE = 0x0002
_LARGEST = 0x7FFFFFFF


def _stride(width: int, bits: int) -> int:
    return (width * bits + 31) // 32 * 4


def _fields(packed: bytes) -> Tuple[int, int, int]:
    """Width, height and bits per pixel of a packed bitmap, checked enough
    that its rows can be found."""
    if len(packed) < _HEADER:
        raise BitmapError("not a packed bitmap: %d bytes, less than its 40-byte header" % len(packed))
    width, height, _planes, bits = struct.unpack_from("<iiHH", packed, 4)
    if height < 0:
        raise BitmapError("the bitmap is stored top-down (height %d); only bottom-up bitmaps are taken"
                          % height)
    if width < 0:
        raise BitmapError("the bitmap has a negative width (%d)" % width)
    return width, height, bits


def _pixel_offset(bits: int) -> int:
    return _HEADER + (_TABLE if bits <= 8 else 0)


def _check_rows(packed: bytes, width: int, height: int, bits: int) -> int:
    needed = _pixel_offset(bits) + _stride(width, bits) * height
    if needed > _LARGEST:
        raise BitmapError("the bitmap is too large for the library (2 GiB)")
    if len(packed) < needed:
        raise BitmapError("the bitmap is cut short: its header and rows need %d bytes, %d are there"
                          % (needed, len(packed)))
    return needed


def _take(block: int, size: int, what: str) -> bytes:
    """The `size` bytes of the bitmap in a block the library returned,
    which is freed."""
    if _GlobalSize(block) < size:
        _GlobalFree(block)
        raise BitmapError("the library returned a damaged bitmap from the %s" % what)
    return _take_block(block, size)


def _turn_once(packed: bytes, width: int, height: int, bits: int) -> bytes:
    source = _GlobalAlloc(_GMEM_MOVEABLE, len(packed))
    if not source:
        raise MemoryError("veska: no memory block for the bitmap")
    try:
        pointer = _GlobalLock(source)
        if not pointer:
            raise MemoryError("veska: cannot lock the bitmap's block")
        ctypes.memmove(pointer, packed, len(packed))
        _GlobalUnlock(source)
        turned = _rotateright(source)
    finally:
        _GlobalFree(source)
    if not turned:
        raise BitmapError("the library could not turn the bitmap (too large for a block, or out of memory)")
    return _take(turned, _pixel_offset(bits) + _stride(height, bits) * width, "turn")


def rotate_right(bitmap: BytesLike, turns: int = 1) -> bytes:
    """The packed bitmap turned `turns` quarter turns clockwise (any whole
    number; negative turns go the other way), as a new packed bitmap. Only
    8-bit and 24-bit pictures are turned: the library moves no pixels of
    the others."""
    packed = _as_bytes(bitmap, "bitmap")
    width, height, bits = _fields(packed)
    if bits not in (8, 24):
        raise BitmapError("the bitmap has %d bits per pixel; rotate_right turns 8-bit and 24-bit "
                          "pictures only" % bits)
    packed = packed[:_check_rows(packed, width, height, bits)]
    for _ in range(turns % 4):
        packed = _turn_once(packed, width, height, bits)
        width, height = height, width
    return packed


def cut(bitmap: BytesLike, left: int, top: int, right: int, bottom: int) -> bytes:
    """The rectangle of a 24-bit packed bitmap made of columns `left` up to
    (not including) `right` and stored rows `bottom` up to (not including)
    `top`, counted from the bottom row, as a new packed bitmap. The
    rectangle must lie inside the picture."""
    packed = _as_bytes(bitmap, "bitmap")
    width, height, bits = _fields(packed)
    if bits != 24:
        raise BitmapError("the bitmap has %d bits per pixel; cut takes 24-bit pictures only" % bits)
    _check_rows(packed, width, height, bits)
    if right <= left or top <= bottom:
        raise BitmapError("the rectangle (left %d, top %d, right %d, bottom %d) is empty or inverted: "
                          "right must exceed left and top must exceed bottom" % (left, top, right, bottom))
    if left < 0 or bottom < 0 or right > width or top > height:
        raise BitmapError("the rectangle (left %d, top %d, right %d, bottom %d) does not lie inside the "
                          "%dx%d picture" % (left, top, right, bottom, width, height))
    # The library reads the header and the rows it describes, which the
    # checks above have shown to be there.
    block = _cut(packed, ctypes.byref(_Rect(left, top, right, bottom)))
    if not block:
        raise BitmapError("the library could not cut the bitmap (out of memory?)")
    return _take(block, _HEADER + _stride(right - left, 24) * (top - bottom), "cut")


def _colour_entries(bits: int, used: int) -> int:
    if bits > 8:
        return 0
    return used if used else 1 << bits


def packed_from_bmp(data: BytesLike) -> bytes:
    """The packed bitmap of a BMP file's bytes: uncompressed, bottom-up,
    1, 4, 8, 16, 24 or 32 bits per pixel."""
    data = _as_bytes(data, "the BMP file")
    if len(data) < _FILE_HEADER + 16 or data[:2] != b"BM":
        raise BitmapError("not a BMP file (too short, or no \"BM\" at its start)")
    (info_size,) = struct.unpack_from("<I", data, 14)
    if info_size == 12:
        raise BitmapError("the BMP file has the old 12-byte OS/2 header; only Windows bitmaps are taken")
    if info_size < _HEADER or _FILE_HEADER + info_size > len(data):
        raise BitmapError("the BMP file has a damaged bitmap header")
    width, height, _planes, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    (colours_used,) = struct.unpack_from("<I", data, 46)
    if compression == 0x4745504A:  # "JPEG"
        raise BitmapError("the file is a bitmap-wrapped JPEG, not a picture of pixels "
                          "(veska.convert turns it into a JPEG stream)")
    if compression != 0:
        raise BitmapError("the BMP file is compressed (method %d); only uncompressed bitmaps are taken"
                          % compression)
    if height < 0:
        raise BitmapError("the BMP file is stored top-down; only bottom-up bitmaps are taken")
    if width <= 0 or height == 0:
        raise BitmapError("the BMP file has no pixels (%dx%d)" % (width, height))
    if bits not in (1, 4, 8, 16, 24, 32):
        raise BitmapError("the BMP file has %d bits per pixel, which no bitmap has" % bits)
    entries = _colour_entries(bits, colours_used)
    if entries > 256:
        raise BitmapError("the BMP file has a colour table of %d entries (256 at most)" % colours_used)
    table_start = _FILE_HEADER + info_size
    (pixel_offset,) = struct.unpack_from("<I", data, 10)
    if pixel_offset < table_start or pixel_offset > len(data):
        raise BitmapError("the BMP file has a damaged file header (its pixels would start at byte %d)"
                          % pixel_offset)
    pixels = _stride(width, bits) * height
    if pixels > len(data) - pixel_offset:
        raise BitmapError("the BMP file is cut short: its pixels need %d bytes, %d are there"
                          % (pixels, len(data) - pixel_offset))
    if _pixel_offset(bits) + pixels > _LARGEST:
        raise BitmapError("the bitmap is too large for the library (2 GiB)")
    # A longer header's first 40 bytes are the same fields; some writers
    # leave out the unused end of the colour table.
    header = bytearray(data[_FILE_HEADER:_FILE_HEADER + _HEADER])
    struct.pack_into("<I", header, 0, _HEADER)
    struct.pack_into("<I", header, 20, pixels)
    table = b""
    if bits <= 8:
        given = data[table_start:table_start + min(entries * 4, pixel_offset - table_start)]
        table = given + bytes(_TABLE - len(given))
    return bytes(header) + table + data[pixel_offset:pixel_offset + pixels]


def bmp_from_packed(bitmap: BytesLike) -> bytes:
    """The bytes of a BMP file holding a packed bitmap."""
    packed = _as_bytes(bitmap, "bitmap")
    width, height, bits = _fields(packed)
    _check_rows(packed, width, height, bits)
    (colours_used,) = struct.unpack_from("<I", packed, 32)
    entries = min(_colour_entries(bits, colours_used), 256)
    pixels = _stride(width, bits) * height
    offset = _FILE_HEADER + _HEADER + entries * 4
    start = _pixel_offset(bits)
    file_header = b"BM" + struct.pack("<IHHI", offset + pixels, 0, 0, offset)
    return (file_header + packed[:_HEADER] + packed[_HEADER:_HEADER + entries * 4] +
            packed[start:start + pixels])


def read_bmp(path: StrPath) -> bytes:
    """The packed bitmap of the BMP file at `path`."""
    with open(path, "rb") as f:
        return packed_from_bmp(f.read())


def write_bmp(path: StrPath, bitmap: BytesLike) -> None:
    """Writes a packed bitmap to `path` as a BMP file."""
    data = bmp_from_packed(bitmap)
    with open(path, "wb") as f:
        f.write(data)
