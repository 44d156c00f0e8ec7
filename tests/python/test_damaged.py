# Damaged variant files (tests/fixtures/make-jpegvariants): the reason a file
# is refused reaches the caller, from veska.convert and from Pillow's open.
import io

import pytest
from PIL import Image, ImageFile, UnidentifiedImageError

import veska
import veska.pillow  # noqa: F401  (registers the formats)

CUT_IN_METADATA = -4  # VESKA32_CHECK_CUT_IN_METADATA
BAD_LENGTH = -5  # VESKA32_CHECK_BAD_LENGTH

REFUSED = [
    ("shifted-cut-thumbnail.vok", CUT_IN_METADATA),
    ("shifted-cut-tables.vok", CUT_IN_METADATA),
    ("wrapped-cut-thumbnail.pic", CUT_IN_METADATA),
    ("wrapped-app1-past-end.pic", BAD_LENGTH),
    ("shifted-app1-over-tables.vok", BAD_LENGTH),
]

CONVERTED = ["shifted-cut-scan.vok", "wrapped-gap.pic", "wrapped-header-soi.pic", "shifted-header-soi.vok"]


@pytest.mark.parametrize("name,status", REFUSED)
def test_refusals_say_why(variants, name, status):
    data = (variants / name).read_bytes()
    facts = veska.read_header(data)
    assert facts.status == status
    # The library's text with where it is: the segment the fault lies in.
    assert facts.text.startswith(veska.status_text(status))
    assert facts.where >= 0 and ("byte %d" % facts.where) in facts.text
    with pytest.raises(ValueError) as refused:
        veska.convert(data)
    assert str(refused.value) == "cannot be converted: " + facts.text
    with pytest.raises(UnidentifiedImageError) as opened:
        Image.open(variants / name)
    assert facts.text in str(opened.value) and name in str(opened.value)
    assert "cannot identify" not in str(opened.value)


def test_a_file_without_a_stream_says_so():
    with pytest.raises(ValueError, match="no start-of-image marker"):
        veska.convert(b"VOK94A" + bytes(40))


@pytest.mark.parametrize("name", CONVERTED)
def test_damaged_files_that_convert(variants, name):
    data = (variants / name).read_bytes()
    assert veska.convert(data) == (variants / (name + ".expected")).read_bytes()
    with Image.open(variants / name) as im:
        assert im.size == (48, 64)


def test_a_picture_cut_short_opens_and_loads_as_a_truncated_jpeg(variants):
    data = (variants / "shifted-cut-scan.vok").read_bytes()
    with Image.open(io.BytesIO(data)) as im:
        assert im.size == (48, 64)
        ImageFile.LOAD_TRUNCATED_IMAGES = True
        try:
            im.load()
        finally:
            ImageFile.LOAD_TRUNCATED_IMAGES = False
