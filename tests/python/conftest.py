# The Python package as installed: scripts/test-install puts the installed
# tree's dist-packages folder first on PYTHONPATH and runs these tests with
# Debian's python3, which has Pillow and pytest.
import os
import pathlib
import shutil
import subprocess

import pytest

SAMPLES = pathlib.Path(os.environ.get("VESKA_SAMPLES",
                                      pathlib.Path(__file__).resolve().parents[2] / "samples"))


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
