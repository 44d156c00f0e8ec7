"""Presenter descriptions: media file names with key/value pairs, and their
text form.

    >>> with veska.Presenter() as show:
    ...     show.add_media("harbour.jpg").add_key("delay", "5")
    ...     text = show.text()      # b"PRESENTER\\r\\n{\\r\\n}\\r\\n\\r\\nMEDIA\\r\\n..."
    ...     show.write("show.txt")

Media entries keep the order they were added in; a media entry's pairs are
written newest first, as the library holds them. Pairs of the presenter
itself (:meth:`Presenter.add_key`) are kept but never written. Keys, values
and file names are written byte for byte: ``str`` is taken as UTF-8 (file
names as the file system encodes them), and none may hold a NUL character.

A description lives in the library until :meth:`Presenter.close` (or the end
of a ``with`` block, or the object's collection). A :class:`Presenter` may be
shared by threads: each call on it (and on its media entries) takes the
description's own lock, so entries added from several threads at once are
all kept, each whole.
"""

import ctypes
import os
import threading
from typing import Any, List, Optional, Tuple, Union

from . import StrPath, _bind, _int, _os_error, _p, _take_block

__all__ = ["Presenter", "Media"]

_CreatePresenterFile = _bind("CreatePresenterFile", _p)
_AddKeyToPresenterFile = _bind("AddKeyToPresenterFile", _int, _p, ctypes.c_char_p, ctypes.c_char_p)
_AddMediaToPresenterFile = _bind("AddMediaToPresenterFile", _p, _p, ctypes.c_char_p)
_AddKeyToMedia = _bind("AddKeyToMedia", _int, _p, _p, ctypes.c_char_p, ctypes.c_char_p)
_ClosePresenterFile = _bind("ClosePresenterFile", _int, _p)
_GetPresenterFileAsHGlobal = _bind("GetPresenterFileAsHGlobal", _int, _p, ctypes.POINTER(_p))
_GetPresenterFileSize = _bind("GetPresenterFileSize", _int, _p)
_WritePresenterFile = _bind("WritePresenterFile", _int, _p, ctypes.c_char_p)

Text = Union[str, bytes]


def _text(value: Text, what: str) -> bytes:
    if isinstance(value, str):
        value = value.encode("utf-8")
    elif not isinstance(value, bytes):
        raise TypeError("%s must be str or bytes, not %s" % (what, type(value).__name__))
    if b"\0" in value:
        raise ValueError("%s holds a NUL character, which would end it early: %r" % (what, value))
    return value


def _file_name(name: StrPath) -> bytes:
    try:
        encoded = os.fsencode(name)
    except TypeError:
        raise TypeError("the file name must be str, bytes or os.PathLike, not %s"
                        % type(name).__name__) from None
    if b"\0" in encoded:
        raise ValueError("the file name holds a NUL character: %r" % (encoded,))
    return encoded


class Media:
    """A media entry of a :class:`Presenter`, made by
    :meth:`Presenter.add_media`; it lives as long as its description."""

    __slots__ = ("_presenter", "_entry", "file_name")

    def __init__(self, presenter: "Presenter", entry: int, file_name: bytes) -> None:
        self._presenter = presenter
        self._entry = entry
        #: The file name as stored (bytes).
        self.file_name = file_name

    def add_key(self, key: Text, value: Text) -> "Media":
        """Adds the pair ``key=value`` in front of this entry's pairs (it is
        written before those added earlier); returns the entry itself, so
        that calls chain."""
        key_bytes, value_bytes = _text(key, "the key"), _text(value, "the value")
        with self._presenter._lock:
            handle = self._presenter._live()
            if not _AddKeyToMedia(handle, self._entry, key_bytes, value_bytes):
                raise MemoryError("veska: the library could not add the pair (out of memory)")
        return self

    def __repr__(self) -> str:
        return "<veska.Media %r>" % (self.file_name,)


class Presenter:
    """A presenter description, empty when made. Use it in a ``with`` block
    or call :meth:`close` when done."""

    def __init__(self) -> None:
        self._handle: Optional[int] = None
        self._lock = threading.RLock()
        handle = _CreatePresenterFile()
        if not handle:
            raise MemoryError("veska: the library could not create a presenter description")
        self._handle = handle

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("the presenter description is closed")
        return self._handle

    def add_key(self, key: Text, value: Text) -> None:
        """Adds a pair to the description itself; such pairs are kept but
        never written in the text form."""
        key_bytes, value_bytes = _text(key, "the key"), _text(value, "the value")
        with self._lock:
            if not _AddKeyToPresenterFile(self._live(), key_bytes, value_bytes):
                raise MemoryError("veska: the library could not add the pair (out of memory)")

    def add_media(self, file_name: StrPath, **pairs: Text) -> Media:
        """Appends a media entry for `file_name` and returns it; keyword
        arguments become its pairs (the last one written first)."""
        name = _file_name(file_name)
        # Every pair is checked before the entry is added: a refused pair
        # leaves the description as it was.
        checked: List[Tuple[bytes, bytes]] = [(_text(key, "the key"), _text(value, "the value"))
                                              for key, value in pairs.items()]
        # The entry and its pairs go in under one hold of the lock: another
        # thread sees the entry whole.
        with self._lock:
            entry = _AddMediaToPresenterFile(self._live(), name)
            if not entry:
                raise MemoryError("veska: the library could not add the media entry (out of memory)")
            media = Media(self, entry, name)
            for key, value in checked:
                media.add_key(key, value)
        return media

    def size(self) -> int:
        """The size of the text form in bytes."""
        with self._lock:
            size: int = _GetPresenterFileSize(self._live())
        if size < 0:
            raise MemoryError("veska: the library could not make the text form (out of memory)")
        return size

    def text(self) -> bytes:
        """The text form: the presenter file's bytes, with CR LF line ends."""
        block = _p()
        with self._lock:
            size: int = _GetPresenterFileAsHGlobal(self._live(), ctypes.byref(block))
        if size < 0 or not block.value:
            raise MemoryError("veska: the library could not make the text form (out of memory)")
        return _take_block(block.value, size)

    def write(self, path: StrPath) -> None:
        """Writes the text form to the file at `path`: a new file beside it,
        flushed, takes the place of the old one, which stays as it was on
        failure (OSError)."""
        name = _file_name(path)
        with self._lock:
            handle = self._live()
            ctypes.set_errno(0)
            written = _WritePresenterFile(handle, name)
            if not written:
                raise _os_error("cannot write the presenter description", name)

    def close(self) -> None:
        """Releases the description and its entries; closing twice is
        harmless, and any other use afterwards is a ValueError."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                _ClosePresenterFile(handle)

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._handle is None

    def __enter__(self) -> "Presenter":
        self._live()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None and hasattr(self, "_lock"):
            self.close()
