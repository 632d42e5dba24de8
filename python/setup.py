"""The extension quavelin._quavelin, linked with the static libquavelin.

The library is taken from QUAVELIN_LIBRARY (a libquavelin.a), else from the
repository's build tree (../build), else from an installed one found by
pkg-config; the header from QUAVELIN_INCLUDE, ../include or pkg-config. No network is needed:
pip install --no-build-isolation ./python
"""
import os
import shutil
import subprocess

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)


def pkg_config(*arguments):
    if not shutil.which("pkg-config"):
        return ""
    try:
        return subprocess.run(["pkg-config", *arguments, "quavelin"], check=True, capture_output=True,
                              text=True).stdout.strip()
    except subprocess.CalledProcessError:
        return ""


def static_library():
    named = os.environ.get("QUAVELIN_LIBRARY")
    if named:
        return named
    built = os.path.join(REPOSITORY, "build", "libquavelin.a")
    if os.path.exists(built):
        return built
    libdir = pkg_config("--variable=libdir")
    if libdir and os.path.exists(os.path.join(libdir, "libquavelin.a")):
        return os.path.join(libdir, "libquavelin.a")
    raise SystemExit("libquavelin.a not found: build the repository (cmake --build build), install the library, "
                     "or name it in QUAVELIN_LIBRARY")


def include_dirs():
    dirs = [os.environ["QUAVELIN_INCLUDE"]] if os.environ.get("QUAVELIN_INCLUDE") else []
    if os.path.exists(os.path.join(REPOSITORY, "include", "quavelin", "quavelin.h")):
        dirs.append(os.path.join(REPOSITORY, "include"))
    dirs += [flag[2:] for flag in pkg_config("--cflags-only-I").split()]
    return dirs


extension = Extension(
    "quavelin._quavelin",
    sources=["src/quavelin_module.cpp"],
    include_dirs=include_dirs(),
    extra_objects=[static_library()],
    libraries=["stdc++", "m", "pthread", "dl"],
    extra_compile_args=["-std=c++17", "-fvisibility=hidden"],
    language="c++",
)

setup(ext_modules=[extension])
