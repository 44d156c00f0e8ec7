"""The build steps pyproject.toml cannot say: the version from project() in
CMakeLists.txt, the library compiled by CMake into the package (stripped,
with the C++ run-time linked in, so that it needs nothing but the C
library), and a wheel tagged for the platforms it runs on: py3-none (it
holds a native library but no Python extension, so any Python 3 loads it)
and manylinux_X_Y_ARCH, X.Y being the newest GLIBC_ symbol version the
library needs (and, were it to need libstdc++, the oldest manylinux whose
libstdc++ has every GLIBCXX_ version it names).

Environment: CMAKE_ARGS (more cache settings for the library's build, split
like a shell line) and CMAKE_BUILD_PARALLEL_LEVEL (parallel jobs).
"""
import os
import platform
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


# The newest GLIBCXX_ and CXXABI_ version each manylinux's libstdc++ has.
MANYLINUX_LIBSTDCXX = [
    ((2, 17), (3, 4, 19), (1, 3, 7)),
    ((2, 24), (3, 4, 22), (1, 3, 10)),
    ((2, 27), (3, 4, 24), (1, 3, 11)),
    ((2, 28), (3, 4, 25), (1, 3, 11)),
    ((2, 31), (3, 4, 28), (1, 3, 12)),
    ((2, 34), (3, 4, 29), (1, 3, 13)),
    ((2, 35), (3, 4, 30), (1, 3, 13)),
]


def needed_versions(library):
    """The symbol versions the library needs, by prefix: {"GLIBC": [(2, 14), ...], ...}."""
    dump = subprocess.run(["readelf", "--version-info", "--wide", library], check=True,
                          stdout=subprocess.PIPE, text=True).stdout
    needed = {}
    part = dump.split("Version needs section", 1)[-1] if "Version needs section" in dump else ""
    for name, numbers in re.findall(r"Name: ([A-Z_]+?)_([0-9.]+)\b", part):
        needed.setdefault(name, []).append(tuple(int(n) for n in numbers.split(".")))
    return needed


def manylinux_tag(library):
    needed = needed_versions(library)
    glibc = max(needed.get("GLIBC", [(2, 17)]) + [(2, 17)])[:2]
    cxx, abi = needed.get("GLIBCXX"), needed.get("CXXABI")
    if cxx or abi:
        for policy, newest_cxx, newest_abi in MANYLINUX_LIBSTDCXX:
            if max(cxx or [(0,)]) <= newest_cxx and max(abi or [(0,)]) <= newest_abi:
                glibc = max(glibc, policy)
                break
        else:
            raise RuntimeError("%s needs a libstdc++ newer than any manylinux names" % library)
    return "manylinux_%d_%d_%s" % (glibc[0], glibc[1], platform.machine())


class BuildPy(build_py):
    """Copies the package, then builds libveska32.so with CMake (the library
    alone: no tool, tests or install rules) and puts it and the version into
    the package."""

    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "veska")
        build_temp = self.get_finalized_command("build").build_temp
        cmake_build = os.path.abspath(os.path.join(build_temp, "veska32-cmake"))
        # The C++ run-time inside the library (its symbols stay local to
        # it), and no build folder's name in it.
        configure = ["cmake", "-S", HERE, "-B", cmake_build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_SHARED_LIBS=ON", "-DVESKA_TESTS=OFF", "-DVESKA_TOOL=OFF",
                     "-DVESKA_INSTALL=OFF",
                     "-DCMAKE_SHARED_LINKER_FLAGS=-static-libstdc++ -static-libgcc",
                     "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=%s=." % HERE,
                     "-DCMAKE_C_FLAGS=-ffile-prefix-map=%s=." % HERE]
        if shutil.which("ninja") and not os.path.exists(os.path.join(cmake_build, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", cmake_build, "--target", "veska32"], check=True)
        # The real file behind the links (a wheel holds no links), under the
        # name the package loads first.
        library = os.path.realpath(os.path.join(cmake_build, "libveska32.so"))
        target = os.path.join(package, "libveska32.so")
        self.copy_file(library, target, preserve_mode=True)
        # What a package's library is: no symbols beyond the dynamic ones,
        # no compiler notes.
        subprocess.run(["strip", "--strip-unneeded", "--remove-section=.comment", target], check=True)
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
        """A platform wheel for every Python 3: py3-none-manylinux_X_Y_ARCH
        from the library's needs (elsewhere than Linux, the platform's own
        name)."""

        def get_tag(self):
            library = os.path.join(self.get_finalized_command("build").build_lib, "veska",
                                   "libveska32.so")
            if sysconfig.get_platform().startswith("linux") and os.path.exists(library):
                return "py3", "none", manylinux_tag(library)
            return "py3", "none", sysconfig.get_platform().replace("-", "_").replace(".", "_")

    cmdclass["bdist_wheel"] = BdistWheel
except ImportError:  # no wheel package: only an sdist or a plain install
    pass

setup(version=project_version(), cmdclass=cmdclass, distclass=BinaryDistribution)
