"""Where the build put the files that the black-box tests, the demo and the benchmarks run.

The build lists them by name in <build>/testing/built-files.json: each target under its file name
("mv-worker", "libvel-mv.so", "vel-mv-remux.elf", "tplayerdemo", "tube-host", ...) and a few laid-out
folders under their own names ("res/soundcloud"); `vel_built_targets` in the top CMakeLists.txt says
how. The build folder is the one in VEL_BUILD_DIR, which CTest sets for every black-box test; a demo
step or a benchmark that is handed a build folder on its command line calls `use_build` first. A test
run by hand without it uses <source>/build.

    import built
    worker = built.path("mv-worker")
"""

import json
import os

ENV = "VEL_BUILD_DIR"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIST = os.path.join("testing", "built-files.json")


class NotBuilt(LookupError):
    """A file the build does not list or has not made."""


def build_dir():
    return os.path.abspath(os.environ.get(ENV) or os.path.join(SOURCE, "build"))


def use_build(folder):
    """Makes `folder` the build folder for this process and every process it starts."""
    os.environ[ENV] = os.path.abspath(folder)


_cache = {}


def files():
    """{name: path} of every listed file of the build folder."""
    folder = build_dir()
    if folder not in _cache:
        try:
            with open(os.path.join(folder, LIST)) as f:
                _cache[folder] = json.load(f)
        except FileNotFoundError:
            raise NotBuilt("%s is not a configured build folder (run make build, or set %s)"
                           % (folder, ENV)) from None
    return _cache[folder]


def path(name):
    """The path of the built file `name`; NotBuilt when the build does not list it or has not made it."""
    listed = files()
    if name not in listed:
        raise NotBuilt("the build in %s does not make %s" % (build_dir(), name))
    found = listed[name]
    if not os.path.exists(found):
        raise NotBuilt("not built: %s (run make build)" % found)
    return found
