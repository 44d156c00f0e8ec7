"""VESKA32 for Python: the two JPEG variants, tagged segments, presenter
descriptions and the turn and cut of packed bitmaps.

A thin layer over ``libveska32.so`` through ctypes. The library is looked for
where the environment variable ``VESKA32_LIBRARY`` points (the path of the
library file itself), otherwise beside this package (the copy a wheel
carries, or the link ``cmake --install`` and the Debian package put there),
otherwise by the dynamic linker (``libveska32.so.1``).

    >>> import veska
    >>> data = open("photo.vok", "rb").read()
    >>> veska.identify(data)
    'VOK'
    >>> jpeg = veska.convert(data)          # a standard JPEG stream

Presenter descriptions are built with :class:`Presenter`, packed bitmaps
turned and cut with :func:`rotate_right` and :func:`cut` (with
:func:`packed_from_bmp` and :func:`bmp_from_packed` for BMP files).
``veska.pillow.register()`` makes Pillow open both variants (``Image.open``);
importing ``veska.pillow`` registers them too.

Data is passed as bytes-like objects (``bytes``, ``bytearray``,
``memoryview``), file names as ``str``, ``bytes`` or ``os.PathLike``. Every
block the library returns is copied into a ``bytes`` object and freed
(``GlobalFree``) before the call returns.
"""

import ctypes
import os
from typing import NamedTuple, Optional, Tuple, Union

__all__ = [
    "__version__",
    "VOK",
    "PIC",
    "MAX_SEGMENT_DATA",
    "BytesLike",
    "StrPath",
    "Segment",
    "identify",
    "convert",
    "convert_with_flags",
    "find_segment",
    "get_segment",
    "update_segment",
    "library_path",
    "Presenter",
    "Media",
    "BitmapError",
    "rotate_right",
    "cut",
    "packed_from_bmp",
    "bmp_from_packed",
    "read_bmp",
    "write_bmp",
]

try:
    from ._version import version as __version__
except ImportError:  # the source tree itself, never built or installed
    __version__ = "0+unknown"

#: What the functions take as data: the bytes themselves, never a path.
BytesLike = Union[bytes, bytearray, memoryview]
#: What they take as a file name.
StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

#: identify() of a marker-shifted file (it begins with "VOK94A").
VOK = "VOK"
#: identify() of a bitmap-wrapped file ("BM" with "JPEG" at offset 30).
PIC = "PIC"
#: The most data bytes one tagged segment holds.
MAX_SEGMENT_DATA = 32761

# Buffers are passed with a 32-bit signed length.
_MAX_LENGTH = 0x7FFFFFFF

_MAJOR = 1


def _candidates() -> "list[str]":
    explicit = os.environ.get("VESKA32_LIBRARY")
    if explicit:
        return [explicit]
    here = os.path.dirname(os.path.abspath(__file__))
    return [
        os.path.join(here, "libveska32.so"),
        os.path.join(here, "libveska32.so.%d" % _MAJOR),
        "libveska32.so.%d" % _MAJOR,
    ]


def _load() -> "Tuple[ctypes.CDLL, str]":
    errors = []
    for path in _candidates():
        try:
            # use_errno: a failing file call leaves its reason where
            # ctypes.get_errno() finds it.
            return ctypes.CDLL(path, use_errno=True), path
        except OSError as e:
            errors.append("%s (%s)" % (path, e))
    raise ImportError("veska: cannot load libveska32: tried " + "; ".join(errors))


_lib, library_path = _load()
library_path: str

_p = ctypes.c_void_p
_int = ctypes.c_int
_pint = ctypes.POINTER(ctypes.c_int)
_pshort = ctypes.POINTER(ctypes.c_short)


def _bind(name: str, restype, *argtypes):
    f = getattr(_lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


_IsVOKImage = _bind("IsVOKImage", _int, ctypes.c_char_p, _int)
_IsPICImage = _bind("IsPICImage", _int, ctypes.c_char_p, _int)
_ConvertVOKImage = _bind("ConvertVOKImage", _p, ctypes.c_char_p, _int, _pint, _pint, _int)
_ConvertPICImage = _bind("ConvertPICImage", _p, ctypes.c_char_p, _int, _pint, _pint)
_CheckKnownJpegImage = _bind("CheckKnownJpegImage", _int, ctypes.c_char_p, _int, _int)
_FindMarkerPosition = _bind("FindMarkerPosition", _int, ctypes.c_char_p, _int, _int, _pint,
                            _pshort)
_GetMarker = _bind("GetMarker", _int, _int, ctypes.c_char_p, ctypes.c_char_p, _pshort)
_UpdateJPEGFile = _bind("UpdateJPEGFile", _int, ctypes.c_char_p, _int, _int, ctypes.c_char_p,
                        _int, _int)
_GlobalAlloc = _bind("GlobalAlloc", _p, ctypes.c_uint, ctypes.c_size_t)
_GlobalLock = _bind("GlobalLock", _p, _p)
_GlobalUnlock = _bind("GlobalUnlock", _int, _p)
_GlobalFree = _bind("GlobalFree", _p, _p)
_GlobalSize = _bind("GlobalSize", ctypes.c_size_t, _p)


def _as_bytes(data: BytesLike, what: str = "data") -> bytes:
    """The caller's bytes (bytes, bytearray, memoryview or any other object
    with the buffer protocol), checked for size. A path in place of the
    bytes, or anything else, is a TypeError that says so."""
    if isinstance(data, bytes):
        pass
    elif isinstance(data, (str, os.PathLike)):
        raise TypeError("%s must be the file's bytes (bytes, bytearray or memoryview), not a path "
                        "such as %r: read the file first, e.g. pathlib.Path(name).read_bytes()"
                        % (what, data))
    else:
        try:
            data = memoryview(data).tobytes()
        except TypeError:
            raise TypeError("%s must be bytes-like (bytes, bytearray or memoryview), not %s"
                            % (what, type(data).__name__)) from None
    if len(data) > _MAX_LENGTH:
        raise ValueError("file too large: %d bytes (at most %d)" % (len(data), _MAX_LENGTH))
    return data


def _os_error(what: str, path: "StrPath") -> OSError:
    """The OSError of a file call that failed, with the system's reason
    when the library's last call left one."""
    number = ctypes.get_errno()
    if number:
        return OSError(number, "%s: %s" % (what, os.strerror(number)), os.fsdecode(path))
    return OSError("%s: %s" % (os.fsdecode(path), what))


def _take_block(block: int, size: int) -> bytes:
    """Copies `size` bytes out of a block the library returned, then frees it."""
    try:
        pointer = _GlobalLock(block)
        if not pointer:
            raise MemoryError("veska: cannot lock the block the library returned")
        try:
            return ctypes.string_at(pointer, size)
        finally:
            _GlobalUnlock(block)
    finally:
        _GlobalFree(block)


def identify(data: BytesLike) -> Optional[str]:
    """Which variant the bytes are: ``"VOK"`` (marker-shifted, beginning with
    "VOK94A"), ``"PIC"`` (bitmap-wrapped: "BM" with "JPEG" at offset 30), or
    None for anything else. Only the first bytes are looked at; whether the
    file converts is for convert() to say."""
    data = _as_bytes(data)
    if _IsVOKImage(data, len(data)):
        return VOK
    if _IsPICImage(data, len(data)):
        return PIC
    return None


# Why the library refuses a file, by what CheckKnownJpegImage says
# (VESKA32_CHECK_* in veska32.h).
_REFUSALS = {
    -1: "not a marker-shifted or bitmap-wrapped file",
    -2: "it holds no JPEG stream (no start-of-image marker)",
    -3: "it holds no picture (its stream ends before any scan)",
    -4: "it is cut short inside its metadata, before any picture data",
    -5: "a segment's length runs past the end of the file or over the stream's tables",
    -6: "its JPEG stream would be 2 GiB or more",
}


def _refusal(data: bytes, second: bool) -> str:
    check = _CheckKnownJpegImage(data, len(data), 1 if second else 0)
    if check >= 0:
        return "out of memory"
    return _REFUSALS.get(check, "refused by the library (reason %d)" % check)


def convert_with_flags(data: BytesLike, second: bool = False) -> Tuple[bytes, int]:
    """Like convert(), and also returns the image-flags value the library
    reports: a number 0 to 3 in bits 0 and 1 and a flag in bit 4 (16). A
    marker-shifted file always gives 16."""
    data = _as_bytes(data)
    size = ctypes.c_int(0)
    flags = ctypes.c_int(0)
    kind = identify(data)
    if kind == VOK:
        block = _ConvertVOKImage(data, len(data), ctypes.byref(size), ctypes.byref(flags),
                                 1 if second else 0)
    elif kind == PIC:
        block = _ConvertPICImage(data, len(data), ctypes.byref(size), ctypes.byref(flags))
    else:
        raise ValueError("not a marker-shifted (VOK94A) or bitmap-wrapped (BM ... JPEG) file")
    if not block:
        raise ValueError("%s file without a whole JPEG stream: %s"
                         % ("marker-shifted" if kind == VOK else "bitmap-wrapped", _refusal(data, second)))
    return _take_block(block, size.value), flags.value


def convert(data: BytesLike, second: bool = False) -> bytes:
    """The standard JPEG stream of a marker-shifted or bitmap-wrapped file.

    `data` is the whole file (bytes, bytearray or memoryview); it is only
    read. With `second` true a marker-shifted file gives its second picture
    (its first when it holds only one); a bitmap-wrapped file holds one
    picture and ignores it. Raises ValueError with the reason when the bytes
    are neither variant or hold no stream that converts (cut short inside
    its metadata, say). A stream cut short in its picture data converts: it
    has no end-of-image marker."""
    return convert_with_flags(data, second)[0]


class Segment(NamedTuple):
    """Where a tagged segment lies in a file image."""

    #: Offset of the segment's first byte (its marker code).
    offset: int
    #: Number of data bytes it carries (0 to 32761).
    length: int
    #: True when at most four bytes follow it: update_segment() cuts it off.
    at_end: bool


def _check_code(code: int) -> None:
    if not 0 <= code <= 0xFFFF:
        raise ValueError("marker code out of range: %r (0 to 0xFFFF)" % (code,))


def find_segment(data: BytesLike, code: int) -> Optional[Segment]:
    """The first whole tagged segment with marker code `code` in a file image,
    or None. The code is the segment's first two bytes read low byte first:
    the bytes FF EB are the code 0xEBFF."""
    _check_code(code)
    data = _as_bytes(data)
    at_end = ctypes.c_int(0)
    length = ctypes.c_short(0)
    offset = _FindMarkerPosition(data, len(data), code, ctypes.byref(at_end),
                                 ctypes.byref(length))
    if offset < 0:
        return None
    return Segment(offset, length.value, bool(at_end.value))


def get_segment(data: BytesLike, code: int) -> Optional[bytes]:
    """The data of the first whole tagged segment with marker code `code`, or
    None when the image holds none (an empty segment gives b"")."""
    data = _as_bytes(data)
    found = find_segment(data, code)
    if found is None:
        return None
    destination = ctypes.create_string_buffer(max(found.length, 1))
    length = ctypes.c_short(0)
    if not _GetMarker(found.offset, data, destination, ctypes.byref(length)):
        raise ValueError("cannot copy the segment at offset %d" % found.offset)
    return destination.raw[:length.value]


def update_segment(path: StrPath, code: int, payload: BytesLike, force: bool = False) -> None:
    """Stores `payload` (at most 32761 bytes) as the tagged segment with
    marker code `code` at the end of the file at `path`, replacing the one
    the file holds. The file is either changed whole or not at all: on
    failure OSError is raised and the file is as it was.

    A tagged segment belongs in a JPEG file: a file that does not begin
    like one (FF D8) is refused with ValueError unless `force` is true, as
    ``veska segment set`` refuses it without ``--force``."""
    _check_code(code)
    payload = _as_bytes(payload, "payload")
    # A name, never a descriptor: open() would take an int and close it.
    try:
        encoded = os.fsencode(path)
    except TypeError:
        raise TypeError("path must be str, bytes or os.PathLike, not %s" % type(path).__name__) from None
    if len(payload) > MAX_SEGMENT_DATA:
        raise ValueError("segment data too long: %d bytes (at most %d)"
                         % (len(payload), MAX_SEGMENT_DATA))
    with open(encoded, "rb") as f:
        image = f.read()
    if not force and image[:2] != b"\xff\xd8":
        raise ValueError("%s: does not begin like a JPEG file (FF D8); force=True stores the "
                         "segment anyway" % os.fsdecode(path))
    found = find_segment(image, code)
    offset, at_end = (found.offset, found.at_end) if found else (-1, False)
    ctypes.set_errno(0)
    if not _UpdateJPEGFile(encoded, offset, 1 if at_end else 0, payload, len(payload),
                           code):
        raise _os_error("cannot update the tagged segment", path)


# The presenter descriptions and the bitmap operations, in modules of their
# own on the bindings above.
from .presenter import Media, Presenter  # noqa: E402
from .bitmap import (BitmapError, bmp_from_packed, cut, packed_from_bmp, read_bmp,  # noqa: E402
                     rotate_right, write_bmp)
