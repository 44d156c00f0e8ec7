"""The build steps pyproject.toml cannot say: the version from project() in
CMakeLists.txt, the library compiled by CMake into the package, and a wheel
tagged for this platform (the package holds a native library but no Python
extension, so any Python 3 on the platform can load it).

Environment: CMAKE_ARGS (more cache settings for the library's build, split
like a shell line) and CMAKE_BUILD_PARALLEL_LEVEL (parallel jobs).
"""
import os
import re
import shlex
import shutil
import subprocess
import sysconfig

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"^project\(veska32 VERSION ([0-9.]+)", f.read(), re.MULTILINE)
    if found is None:
        raise RuntimeError("CMakeLists.txt: no project(veska32 VERSION ...)")
    return found.group(1)


class BuildPy(build_py):
    """Copies the package, then builds libveska32.so with CMake (the library
    alone: no tool, tests or install rules) and puts it and the version into
    the package."""

    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "veska")
        build_temp = self.get_finalized_command("build").build_temp
        cmake_build = os.path.abspath(os.path.join(build_temp, "veska32-cmake"))
        configure = ["cmake", "-S", HERE, "-B", cmake_build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_SHARED_LIBS=ON", "-DVESKA_TESTS=OFF", "-DVESKA_TOOL=OFF",
                     "-DVESKA_INSTALL=OFF"]
        if shutil.which("ninja") and not os.path.exists(os.path.join(cmake_build, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", cmake_build, "--target", "veska32"], check=True)
        # The real file behind the links (a wheel holds no links), under the
        # name the package loads first.
        library = os.path.realpath(os.path.join(cmake_build, "libveska32.so"))
        self.copy_file(library, os.path.join(package, "libveska32.so"), preserve_mode=True)
        with open(os.path.join(package, "_version.py"), "w", encoding="utf-8") as f:
            f.write("# Made from project() in CMakeLists.txt when the package is built.\n"
                    'version = "%s"\n' % project_version())


class BinaryDistribution(Distribution):
    """The package holds a native library: it is installed where platform
    code goes, and its wheel is a platform wheel."""

    def has_ext_modules(self):
        return True


cmdclass = {"build_py": BuildPy}
try:
    from wheel.bdist_wheel import bdist_wheel

    class BdistWheel(bdist_wheel):
        """A platform wheel for every Python 3: py3-none-<platform>."""

        def get_tag(self):
            return "py3", "none", sysconfig.get_platform().replace("-", "_").replace(".", "_")

    cmdclass["bdist_wheel"] = BdistWheel
except ImportError:  # no wheel package: only an sdist or a plain install
    pass

setup(version=project_version(), cmdclass=cmdclass, distclass=BinaryDistribution)
