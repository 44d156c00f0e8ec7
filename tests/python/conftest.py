# The Python package as installed: scripts/test-install runs these tests
# with Debian's python3 (which has Pillow and pytest) against an installed
# tree or the Debian package (their dist-packages folder first on
# PYTHONPATH), and in a venv made from the wheel.
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLES = pathlib.Path(os.environ.get("VESKA_SAMPLES", ROOT / "samples"))
#: The version of project() in CMakeLists.txt, which the package must carry.
PROJECT_VERSION = re.search(r"^project\(veska32 VERSION ([0-9.]+)",
                            (ROOT / "CMakeLists.txt").read_text(), re.MULTILINE).group(1)


@pytest.fixture(scope="session")
def samples():
    return SAMPLES


@pytest.fixture(scope="session")
def djpeg_ppm():
    """Decodes a JPEG stream with libjpeg-turbo's djpeg into PPM bytes."""
    djpeg = shutil.which("djpeg")
    if djpeg is None:
        pytest.skip("djpeg is not installed")

    def decode(jpeg):
        return subprocess.run([djpeg, "-ppm"], input=jpeg, stdout=subprocess.PIPE,
                              check=True).stdout
    return decode


@pytest.fixture(scope="session")
def variants(tmp_path_factory):
    """The variant files of the project's fixture generator, each with
    NAME.expected (the stream its conversion must give) and NAME.source (the
    JPEG file whose pixels that stream holds)."""
    out = tmp_path_factory.mktemp("variants")
    maker = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "make-jpegvariants"
    subprocess.run([str(maker), str(out)], check=True, stdout=subprocess.DEVNULL)
    return out


@pytest.fixture(scope="session")
def magick():
    """Runs ImageMagick's convert (by its full path) on a file and returns
    the BMP file it writes, with the plain 40-byte header."""
    convert = "/usr/bin/convert"
    if not os.access(convert, os.X_OK):
        pytest.skip("ImageMagick is not installed")

    def run(source, *operations, tmp):
        out = tmp / "magick.bmp"
        subprocess.run([convert, str(source), *operations, "BMP3:" + str(out)], check=True)
        return out.read_bytes()
    return run
