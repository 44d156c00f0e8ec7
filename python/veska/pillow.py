"""Pillow opens the two JPEG variants once ``veska.pillow.register()`` has
run (importing the module runs it too).

    >>> import veska.pillow
    >>> veska.pillow.register()
    >>> from PIL import Image
    >>> im = Image.open("photo.vok")     # format "VOK"; "PIC" for .pic files

Files are recognised by their content: "VOK94A" at the start (marker-shifted)
and "BM" with "JPEG" at offset 30 (bitmap-wrapped); the extensions .vok and
.pic are registered too. The file is converted into a standard JPEG stream in
memory and decoded by Pillow's own JPEG decoder, so everything Pillow does
with a JPEG image (``draft``, ``info``, ``getexif``) works the same. A
marker-shifted file that holds a second picture has two frames
(``n_frames``, ``seek(1)``). ``info["image_flags"]`` holds the image-flags
value the conversion reports.

Opening reads the whole file and closes it again (when Pillow opened it from
a name); the picture is decoded from memory. A variant file that does not
convert (cut short inside its metadata, say) raises UnidentifiedImageError
with the reason.
"""

import io

from PIL import Image, JpegImagePlugin, UnidentifiedImageError

import veska

__all__ = ["VokImageFile", "PicImageFile", "register"]


class _VariantImageFile(JpegImagePlugin.JpegImageFile):
    _kind = None

    def _open(self) -> None:
        source = self.fp
        # The first 34 bytes tell both variants; an ordinary bitmap is
        # declined without reading it whole.
        head = source.read(34)
        if veska.identify(head) != self._kind:
            raise SyntaxError("not a %s file" % self.format_description)
        data = head + source.read()
        try:
            first, flags = veska.convert_with_flags(data)
        except ValueError as e:
            # A variant file that does not convert is no other format's
            # either: say why, rather than that nothing knows it.
            raise UnidentifiedImageError("cannot open %s: %s" % (self.filename or "the image", e)) from e
        self._streams = [first]
        if self._kind == veska.VOK:
            # A file with one picture gives that picture for the second too;
            # a second one that does not convert is left out.
            try:
                second = veska.convert(data, second=True)
            except ValueError:
                second = first
            if second != first:
                self._streams.append(second)
        self._flags = flags
        self._frame = 0
        self._open_stream(0)
        # Everything is in memory now: the file Pillow opened from a name is
        # not needed again. A stream the caller handed in stays the caller's.
        if self.filename and source is not None and not source.closed:
            source.close()

    def _open_stream(self, frame: int) -> None:
        self.fp = io.BytesIO(self._streams[frame])
        self.info = {}
        JpegImagePlugin.JpegImageFile._open(self)
        self.info["image_flags"] = self._flags

    @property
    def n_frames(self) -> int:
        return len(self._streams)

    @property
    def is_animated(self) -> bool:
        return len(self._streams) > 1

    def seek(self, frame: int) -> None:
        if not self._seek_check(frame):
            return
        self._open_stream(frame)
        self._frame = frame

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
