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
``memoryview``, or anything else with the buffer protocol), which the
library reads where they lie, without a copy; file names as ``str``,
``bytes`` or ``os.PathLike``. Every block the library returns is copied into
a ``bytes`` object and freed (``GlobalFree``) before the call returns; the
library's work and that copy run without the interpreter lock, so threads
convert at once. Why a file does not convert is the library's own text
(:func:`status_text`, :func:`read_header`), in a :class:`ConversionError`.
"""

import ctypes
import os
from typing import Any, NamedTuple, Optional, Tuple, Union

__all__ = [
    "__version__",
    "VOK",
    "PIC",
    "MAX_SEGMENT_DATA",
    "BytesLike",
    "StrPath",
    "Segment",
    "JpegFacts",
    "ConversionError",
    "identify",
    "convert",
    "convert_with_flags",
    "read_header",
    "status_text",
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


_lib, _loaded = _load()
#: The library this package loaded: a path, or the SONAME the dynamic
#: linker found.
library_path: str = _loaded

_p = ctypes.c_void_p
_int = ctypes.c_int
_pint = ctypes.POINTER(ctypes.c_int)
_pshort = ctypes.POINTER(ctypes.c_short)


def _bind(name: str, restype: Any, *argtypes: Any) -> Any:
    f = getattr(_lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


class _Facts(ctypes.Structure):
    """VESKA_JPEG_FACTS of veska32.h."""

    _fields_ = [("structSize", _int), ("status", _int), ("variant", _int), ("pictures", _int),
                ("width", _int), ("height", _int), ("components", _int), ("progressive", _int),
                ("frameCode", _int), ("outputSize", _int), ("streamStart", _int),
                ("streamEnd", _int), ("where", _int), ("whereCode", _int),
                ("text", ctypes.c_char * 256)]


# Buffers go in as addresses (c_void_p): bytes as they are, other buffers
# through a ctypes view of their memory, never a copy.
_IsVOKImage = _bind("IsVOKImage", _int, _p, _int)
_IsPICImage = _bind("IsPICImage", _int, _p, _int)
_ConvertVOKImage = _bind("ConvertVOKImage", _p, _p, _int, _pint, _pint, _int)
_ConvertPICImage = _bind("ConvertPICImage", _p, _p, _int, _pint, _pint)
_ReadKnownJpegHeader = _bind("ReadKnownJpegHeader", _int, _p, _int, _int, ctypes.POINTER(_Facts))
_GetStatusText = _bind("GetStatusText", ctypes.c_char_p, _int)
_FindMarkerPosition = _bind("FindMarkerPosition", _int, _p, _int, _int, _pint, _pshort)
_GetMarker = _bind("GetMarker", _int, _int, _p, ctypes.c_char_p, _pshort)
_UpdateJPEGFile = _bind("UpdateJPEGFile", _int, ctypes.c_char_p, _int, _int, ctypes.c_char_p,
                        _int, _int)
_GlobalAlloc = _bind("GlobalAlloc", _p, ctypes.c_uint, ctypes.c_size_t)
_GlobalLock = _bind("GlobalLock", _p, _p)
_GlobalUnlock = _bind("GlobalUnlock", _int, _p)
_GlobalFree = _bind("GlobalFree", _p, _p)
_GlobalSize = _bind("GlobalSize", ctypes.c_size_t, _p)


def _not_a_path(data: object, what: str) -> None:
    if isinstance(data, (str, os.PathLike)):
        raise TypeError("%s must be the file's bytes (bytes, bytearray or memoryview), not a path "
                        "such as %r: read the file first, e.g. pathlib.Path(name).read_bytes()"
                        % (what, data))


def _view(data: BytesLike, what: str) -> memoryview:
    """A flat byte view of the caller's buffer, its size checked, nothing
    copied. A path in place of the bytes, or anything else, is a TypeError
    that says so."""
    _not_a_path(data, what)
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError("%s must be bytes-like (bytes, bytearray or memoryview), not %s"
                        % (what, type(data).__name__)) from None
    if view.nbytes > _MAX_LENGTH:
        raise ValueError("file too large: %d bytes (at most %d)" % (view.nbytes, _MAX_LENGTH))
    if not view.c_contiguous:
        raise ValueError("%s must be one contiguous run of bytes" % what)
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view


class _PyBuffer(ctypes.Structure):
    """Py_buffer of Python's C interface (the same in every CPython 3)."""

    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p),
                ("strides", ctypes.c_void_p), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


_GetBuffer = ctypes.pythonapi.PyObject_GetBuffer
_GetBuffer.restype = ctypes.c_int
_GetBuffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_ReleaseBuffer = ctypes.pythonapi.PyBuffer_Release
_ReleaseBuffer.restype = None
_ReleaseBuffer.argtypes = [ctypes.POINTER(_PyBuffer)]


class _Export:
    """A read-only buffer's memory, exported by the buffer protocol for as
    long as this object lives (an mmap cannot be closed meanwhile), and
    released with it."""

    __slots__ = ("_view",)

    def __init__(self, view: memoryview) -> None:
        self._view = _PyBuffer()
        # PyBUF_SIMPLE: one contiguous run of bytes, which _view() checked;
        # a refusal is raised by ctypes from the exception Python set.
        _GetBuffer(view, ctypes.byref(self._view), 0)

    @property
    def address(self) -> int:
        return int(self._view.buf or 0)

    def __del__(self) -> None:
        if self._view.obj:
            _ReleaseBuffer(ctypes.byref(self._view))


class _Buffer:
    """The address and length of a caller's buffer for the library, valid as
    long as this object lives, never a copy: bytes as they are; a writable
    buffer through a ctypes array over its memory (which also holds it from
    being resized meanwhile); a read-only one (a memoryview of bytes, a
    read-only mmap) through the buffer protocol, which holds it exported."""

    __slots__ = ("address", "length", "_keep")

    def __init__(self, data: BytesLike, what: str = "data") -> None:
        if isinstance(data, bytes):
            if len(data) > _MAX_LENGTH:
                raise ValueError("file too large: %d bytes (at most %d)" % (len(data), _MAX_LENGTH))
            self._keep: Any = data
            self.address: Any = data
            self.length = len(data)
            return
        view = _view(data, what)
        self.length = view.nbytes
        if self.length == 0:
            self._keep = self.address = b""
        elif not view.readonly:
            array = (ctypes.c_char * self.length).from_buffer(view)
            self._keep, self.address = (view, array), array
        elif isinstance(view.obj, bytes) and len(view.obj) == self.length:
            self._keep = self.address = view.obj
        else:
            export = _Export(view)
            self._keep, self.address = (view, export), export.address


def _as_bytes(data: BytesLike, what: str = "data") -> bytes:
    """The caller's bytes as a bytes object, its size checked before
    anything is copied (for the bitmap code, which reads header fields)."""
    if isinstance(data, bytes):
        if len(data) > _MAX_LENGTH:
            raise ValueError("file too large: %d bytes (at most %d)" % (len(data), _MAX_LENGTH))
        return data
    return _view(data, what).tobytes()


def _check_flag(value: object, name: str) -> bool:
    if not isinstance(value, bool):
        raise TypeError("%s must be True or False, not %r" % (name, value))
    return value


def _os_error(what: str, path: "StrPath") -> OSError:
    """The OSError of a file call that failed: errno and the system's text
    for it when the library's last call left one, and the path."""
    number = ctypes.get_errno()
    name = os.fsdecode(path)
    if number:
        return OSError(number, "%s: %s" % (what, os.strerror(number)), name)
    return OSError("%s: %s" % (name, what))


# A new bytes object of a given size, its bytes not yet written, and its
# first byte's address: the copy out of a block then runs without the
# interpreter lock (ctypes.memmove releases it, string_at does not).
_PyBytes_FromStringAndSize: Optional[Any]
_PyBytes_AsString: Any
try:
    _PyBytes_FromStringAndSize = ctypes.pythonapi.PyBytes_FromStringAndSize
    _PyBytes_FromStringAndSize.restype = ctypes.py_object
    _PyBytes_FromStringAndSize.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    _PyBytes_AsString = ctypes.pythonapi.PyBytes_AsString
    _PyBytes_AsString.restype = ctypes.c_void_p
    _PyBytes_AsString.argtypes = [ctypes.py_object]
except AttributeError:  # an interpreter without the C API
    _PyBytes_FromStringAndSize = None


def _copy_out(pointer: int, size: int) -> bytes:
    if _PyBytes_FromStringAndSize is None or size < 65536:
        return ctypes.string_at(pointer, size)
    out: bytes = _PyBytes_FromStringAndSize(None, size)
    # Nothing else holds the new object yet: filling it is still making it.
    ctypes.memmove(_PyBytes_AsString(out), pointer, size)
    return out


def _take_block(block: int, size: int) -> bytes:
    """Copies `size` bytes out of a block the library returned, then frees it."""
    try:
        pointer = _GlobalLock(block)
        if not pointer:
            raise MemoryError("veska: cannot lock the block the library returned")
        try:
            return _copy_out(pointer, size)
        finally:
            _GlobalUnlock(block)
    finally:
        _GlobalFree(block)


def identify(data: BytesLike) -> Optional[str]:
    """Which variant the bytes are: ``"VOK"`` (marker-shifted, beginning with
    "VOK94A"), ``"PIC"`` (bitmap-wrapped: "BM" with "JPEG" at offset 30), or
    None for anything else. Only the first bytes are looked at; whether the
    file converts is for convert() to say."""
    buffer = _Buffer(data)
    if _IsVOKImage(buffer.address, buffer.length):
        return VOK
    if _IsPICImage(buffer.address, buffer.length):
        return PIC
    return None


def status_text(status: int) -> str:
    """The library's one text for a status of :func:`read_header` (and of
    CheckKnownJpegImage): "unknown status" for a value that is none."""
    if isinstance(status, bool) or not isinstance(status, int):
        raise TypeError("status must be an int, not %r" % (status,))
    if not -0x80000000 <= status <= 0x7FFFFFFF:
        return "unknown status"
    text: bytes = _GetStatusText(status)
    return text.decode("utf-8", "replace")


class JpegFacts(NamedTuple):
    """What the conversion takes from a file, as :func:`read_header` reports
    it (the library's VESKA_JPEG_FACTS)."""

    #: 0 whole, 1 cut short, 2 and more damaged but converting, negative
    #: refused (VESKA32_CHECK_* in veska32.h).
    status: int
    #: "VOK", "PIC" or None.
    variant: Optional[str]
    #: Pictures the file holds: 0, 1 or 2.
    pictures: int
    width: int
    height: int
    components: int
    progressive: bool
    #: The frame header's marker code byte (0xC0 to 0xCF), or 0.
    frame_code: int
    #: Bytes of the stream the conversion returns; 0 when refused.
    output_size: int
    #: Offsets in the file of the stream's start and just past its end, or -1.
    stream_start: int
    stream_end: int
    #: Offset in the file of what the status speaks of, or -1, and the
    #: marker code byte of the segment there, or 0.
    where: int
    where_code: int
    #: The status's text with where it is: what to show a person.
    text: str

    @property
    def converts(self) -> bool:
        """True when the conversion returns a stream (status 0 or more)."""
        return self.status >= 0


_VARIANTS = {1: VOK, 2: PIC}


def read_header(data: BytesLike, second: bool = False) -> JpegFacts:
    """What convert() (with the same `second`) would take from the file,
    read by the library's own walk of the stream without converting:
    status, variant, the picture's size and kind, where the stream lies and,
    for a refusal, where the fault is and the library's text for it."""
    second = _check_flag(second, "second")
    buffer = _Buffer(data)
    facts = _Facts()
    facts.structSize = ctypes.sizeof(_Facts)
    _ReadKnownJpegHeader(buffer.address, buffer.length, 1 if second else 0, ctypes.byref(facts))
    return JpegFacts(facts.status, _VARIANTS.get(facts.variant), facts.pictures, facts.width,
                     facts.height, facts.components, bool(facts.progressive), facts.frameCode,
                     facts.outputSize, facts.streamStart, facts.streamEnd, facts.where,
                     facts.whereCode, facts.text.decode("utf-8", "replace"))


class ConversionError(ValueError):
    """A file the library does not convert: the message is the library's
    text for it; ``facts`` holds what :func:`read_header` says of the file
    (None when it is no variant at all)."""

    def __init__(self, message: str, facts: Optional[JpegFacts] = None) -> None:
        super().__init__(message)
        self.facts = facts

    def __reduce__(self) -> Any:
        return (ConversionError, (str(self), self.facts))


def convert_with_flags(data: BytesLike, second: bool = False) -> Tuple[bytes, int]:
    """Like convert(), and also returns the image-flags value the library
    reports: a number 0 to 3 in bits 0 and 1 and a flag in bit 4 (16). A
    marker-shifted file always gives 16."""
    second = _check_flag(second, "second")
    buffer = _Buffer(data)
    size = ctypes.c_int(0)
    flags = ctypes.c_int(0)
    if _IsVOKImage(buffer.address, buffer.length):
        block = _ConvertVOKImage(buffer.address, buffer.length, ctypes.byref(size),
                                 ctypes.byref(flags), 1 if second else 0)
    elif _IsPICImage(buffer.address, buffer.length):
        block = _ConvertPICImage(buffer.address, buffer.length, ctypes.byref(size),
                                 ctypes.byref(flags))
    else:
        raise ConversionError("cannot be converted: " + status_text(-1))
    if not block:
        facts = read_header(data, second)
        if facts.converts:
            raise MemoryError("veska: the library could not allocate the converted stream")
        raise ConversionError("cannot be converted: " + facts.text, facts)
    return _take_block(block, size.value), flags.value


def convert(data: BytesLike, second: bool = False) -> bytes:
    """The standard JPEG stream of a marker-shifted or bitmap-wrapped file.

    `data` is the whole file (bytes, bytearray, memoryview or another
    buffer); it is only read, where it lies. With `second` true a
    marker-shifted file gives its second picture (its first when it holds
    only one); a bitmap-wrapped file holds one picture and ignores it.
    Raises :class:`ConversionError` (a ValueError) with the library's text
    when the bytes are neither variant or hold no stream that converts (cut
    short inside its headers, say). A stream cut short in its picture data
    converts: it has no end-of-image marker."""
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
    if isinstance(code, bool) or not isinstance(code, int):
        raise TypeError("the marker code must be an int such as 0xEBFF, not %r" % (code,))
    if not 0 <= code <= 0xFFFF:
        raise ValueError("marker code out of range: %r (0 to 0xFFFF)" % (code,))


def find_segment(data: BytesLike, code: int) -> Optional[Segment]:
    """The first whole tagged segment with marker code `code` in a file image,
    or None. The code is the segment's first two bytes read low byte first:
    the bytes FF EB are the code 0xEBFF."""
    _check_code(code)
    return _find_segment(_Buffer(data), code)


def _find_segment(buffer: _Buffer, code: int) -> Optional[Segment]:
    at_end = ctypes.c_int(0)
    length = ctypes.c_short(0)
    offset = _FindMarkerPosition(buffer.address, buffer.length, code, ctypes.byref(at_end),
                                 ctypes.byref(length))
    if offset < 0:
        return None
    return Segment(offset, length.value, bool(at_end.value))


def get_segment(data: BytesLike, code: int) -> Optional[bytes]:
    """The data of the first whole tagged segment with marker code `code`, or
    None when the image holds none (an empty segment gives b"")."""
    _check_code(code)
    buffer = _Buffer(data)
    found = _find_segment(buffer, code)
    if found is None:
        return None
    destination = ctypes.create_string_buffer(max(found.length, 1))
    length = ctypes.c_short(0)
    if not _GetMarker(found.offset, buffer.address, destination, ctypes.byref(length)):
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
    force = _check_flag(force, "force")
    payload = _as_bytes(payload, "payload")
    # A name, never a descriptor: open() would take an int and close it.
    try:
        encoded = os.fsencode(path)
    except TypeError:
        raise TypeError("path must be str, bytes or os.PathLike, not %s" % type(path).__name__) from None
    if len(payload) > MAX_SEGMENT_DATA:
        raise ValueError("segment data too long: %d bytes (at most %d)"
                         % (len(payload), MAX_SEGMENT_DATA))
    with open(os.fsdecode(encoded), "rb") as f:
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
