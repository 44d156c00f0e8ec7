"""Pillow opens the two JPEG variants once ``veska.pillow.register()`` has
run (importing the module runs it too).

    >>> import veska.pillow
    >>> veska.pillow.register()
    >>> from PIL import Image
    >>> im = Image.open("photo.vok")     # format "VOK"; "PIC" for .pic files

Files are recognised by their content: "VOK94A" at the start (marker-shifted)
and "BM" with "JPEG" at offset 30 (bitmap-wrapped); the extensions .vok and
.pic are registered too. Opening reads the file and the stream's header
facts (:func:`veska.read_header`: size, mode, frames) without converting;
the first ``load()`` (or ``draft``, ``getexif``) converts the frame once into
a standard JPEG stream in memory, which Pillow's own JPEG decoder decodes
once, so everything Pillow does with a JPEG image works the same from then
on (``draft`` before the load picks a smaller decode, as ``thumbnail`` does;
after it, it changes nothing). Only ``seek`` to another frame reads anew. A
marker-shifted file that holds a second picture has two frames
(``n_frames``, ``seek(1)``). ``info["image_flags"]`` holds the image-flags
value the conversion reports: from the open on for a marker-shifted file
(always 16), from the load on for a bitmap-wrapped one (it depends on the
converted stream). Until the load, ``info`` holds nothing else.

Opening reads the whole file and closes it again (when Pillow opened it from
a name); the picture is decoded from memory. A variant file that does not
convert (cut short inside its headers, say) raises UnidentifiedImageError
with the library's text for it.
"""

import io
from typing import Any, List, Optional, Tuple

# Debian's Pillow carries no type information: it is Any here.
from PIL import Image, JpegImagePlugin, UnidentifiedImageError  # type: ignore[import]

import veska

__all__ = ["VokImageFile", "PicImageFile", "register"]


_MODES = {1: "L", 3: "RGB", 4: "CMYK"}


class _VariantImageFile(JpegImagePlugin.JpegImageFile):  # type: ignore[misc]
    _kind: Optional[str] = None

    def _open(self) -> None:
        source = getattr(self, "fp")
        # The first 34 bytes tell both variants; an ordinary bitmap is
        # declined without reading it whole.
        head = source.read(34)
        if veska.identify(head) != self._kind:
            raise SyntaxError("not a %s file" % self.format_description)
        self._data = head + source.read()
        # The header read of the library's own walk: size, mode and frames
        # now, the conversion once, when the pixels are asked for.
        facts = veska.read_header(self._data)
        if not facts.converts:
            # A variant file that does not convert is no other format's
            # either: say why, rather than that nothing knows it.
            raise UnidentifiedImageError("cannot open %s: cannot be converted: %s"
                                         % (self.filename or "the image", facts.text))
        self._facts: List[veska.JpegFacts] = [facts]
        if self._kind == veska.VOK and facts.pictures > 1:
            # A second picture that does not convert is left out.
            second = veska.read_header(self._data, second=True)
            if second.converts:
                self._facts.append(second)
        # Each frame's converted stream and image flags, once converted.
        self._streams: List[Optional[Tuple[bytes, int]]] = [None] * len(self._facts)
        self._frame = 0
        self._show(0)
        # Everything is in memory now: the file Pillow opened from a name is
        # not needed again. A stream the caller handed in stays the caller's.
        if self.filename and source is not None and not source.closed:
            source.close()

    def _show(self, frame: int) -> None:
        """Frame `frame` as its header says it is, not yet converted."""
        facts = self._facts[frame]
        self._size = (facts.width, facts.height)
        self.mode = _MODES.get(facts.components, "RGB")
        self.tile: List[Any] = []
        # A draft of another frame does not carry over to this one.
        self.decoderconfig: Tuple[Any, ...] = ()
        self.info = {}
        if self._kind == veska.VOK:
            # Every marker-shifted conversion reports 16.
            self.info["image_flags"] = 16
        self.fp: Optional[io.BytesIO] = None
        # Set once the frame's stream has been read as Pillow's JPEG plugin
        # reads it; Pillow empties tile after every load, so an empty tile
        # does not tell a converted frame from one that is not.
        self._opened = False

    def _convert(self) -> None:
        """Converts the current frame (once) and reads its JPEG stream as
        Pillow's JPEG plugin does (once per seek)."""
        if self._opened:
            return
        frame = self._frame
        converted = self._streams[frame]
        if converted is None:
            converted = veska.convert_with_flags(self._data, second=frame == 1)
            self._streams[frame] = converted
        stream, flags = converted
        self.fp = io.BytesIO(stream)
        self.info = {}
        JpegImagePlugin.JpegImageFile._open(self)
        self.info["image_flags"] = flags
        self._opened = True

    def load(self) -> Any:
        self._convert()
        return JpegImagePlugin.JpegImageFile.load(self)

    def draft(self, mode: Optional[str], size: Any) -> Any:
        # As for a JPEG file: before the load it picks a smaller decode;
        # once loaded it changes nothing (Pillow's JPEG plugin declines it).
        self._convert()
        return JpegImagePlugin.JpegImageFile.draft(self, mode, size)

    def getexif(self) -> Any:
        self._convert()
        return JpegImagePlugin.JpegImageFile.getexif(self)

    @property
    def n_frames(self) -> int:
        return len(self._facts)

    @property
    def is_animated(self) -> bool:
        return len(self._facts) > 1

    def seek(self, frame: int) -> None:
        if not self._seek_check(frame):
            return
        self._frame = frame
        self._show(frame)

    def tell(self) -> int:
        return self._frame


class VokImageFile(_VariantImageFile):
    """A marker-shifted file (it begins with "VOK94A")."""

    format = "VOK"
    format_description = "marker-shifted JPEG"
    _kind = veska.VOK


class PicImageFile(_VariantImageFile):
    """A bitmap-wrapped file ("BM" with "JPEG" at offset 30)."""

    format = "PIC"
    format_description = "bitmap-wrapped JPEG"
    _kind = veska.PIC


def _accept_vok(prefix: bytes) -> bool:
    return prefix[:6] == b"VOK94A"


def _accept_pic(prefix: bytes) -> bool:
    # Pillow hands over only the first 16 bytes: the "JPEG" at offset 30 is
    # checked by PicImageFile itself, which declines an ordinary bitmap so
    # that the BMP plugin gets it next.
    return prefix[:2] == b"BM"


def register() -> None:
    """Registers the formats VOK and PIC with Pillow, ahead of its own BMP
    plugin; running it again changes nothing."""
    Image.register_open(VokImageFile.format, VokImageFile, _accept_vok)
    Image.register_open(PicImageFile.format, PicImageFile, _accept_pic)
    Image.register_extension(VokImageFile.format, ".vok")
    Image.register_extension(PicImageFile.format, ".pic")
    Image.register_mime(VokImageFile.format, "image/x-vok")
    Image.register_mime(PicImageFile.format, "image/x-pic")
    # Image.open tries formats in the order of Image.ID. The BMP plugin takes
    # every "BM" file and fails on the JPEG compression value instead of
    # passing it on, so both formats go in front of every other one.
    for name in (PicImageFile.format, VokImageFile.format):
        while name in Image.ID:
            Image.ID.remove(name)
        Image.ID.insert(0, name)


register()
