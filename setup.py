"""Builds the casefold Python package with the project's own CMake build.

The version is the library's, read from include/casefold.h. The compiled
module is CMake's target casefold_python (python/CMakeLists.txt), built in a
folder of its own and copied to where setuptools puts extension modules. The
JavaScript package, the tests and the benchmarks are left out of that build,
and so out of the sdist (MANIFEST.in): the module needs none of them.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def library_version():
    header = (ROOT / "include" / "casefold.h").read_text(encoding="utf-8")
    parts = [re.search(rf"#define CASEFOLD_VERSION_{name} (\d+)", header).group(1)
             for name in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


def usable_cpus():
    """The CPUs this process may run on (taskset, a container's cpuset), not all the machine has."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class CMakeBuild(build_ext):
    """Builds the module with CMake for the interpreter running this build."""

    def build_extension(self, ext):
        # A folder per interpreter: CMake keeps the Python it found in its
        # cache, so two interpreters (or venvs) of one version must not
        # share one.
        interpreter = hashlib.sha256(os.fsencode(sys.executable)).hexdigest()[:12]
        build_dir = Path(self.build_temp).resolve() / f"cmake-{interpreter}"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                     "-DCASEFOLD_TESTS=OFF", "-DCASEFOLD_PYTHON=ON", "-DCASEFOLD_JS=OFF",
                     f"-DPython3_EXECUTABLE={sys.executable}"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "casefold_python", "--parallel",
                        str(usable_cpus())], check=True)
        built = list((build_dir / "python" / "casefold").glob("_casefold*.so"))
        if len(built) != 1:
            raise RuntimeError(f"the CMake build made {len(built)} modules, not one: {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=library_version(),
    packages=["casefold"],
    package_dir={"": "python"},
    package_data={"casefold": ["py.typed", "__init__.pyi", "dask.pyi"]},
    include_package_data=False,
    ext_modules=[Extension("casefold._casefold", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' own build folders stay out of `build`, which is CMake's.
    options={"build": {"build_base": "build-python"}},
    zip_safe=False,
)
