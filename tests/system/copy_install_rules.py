"""copy_install_rules.py BUILD SOURCE DEST

Copies the build tree's install scripts (every cmake_install.cmake) and
every file of BUILD or SOURCE they name to DEST/build and DEST/source,
the scripts rewritten to name the copies: `cmake --install DEST/build`
then installs what `cmake --install BUILD` does, from a folder that may be
opened to another user when the trees themselves are not.
"""
import os
import re
import shutil
import sys

build, source, dest = (os.path.realpath(p) for p in sys.argv[1:])
# The longer path first: the build tree is often inside the source tree.
roots = sorted([(build, os.path.join(dest, "build")), (source, os.path.join(dest, "source"))],
               key=lambda root: -len(root[0]))
named = re.compile("|".join(re.escape(old) for old, _ in roots) + r'(?=["/])')


def moved(path):
    for old, new in roots:
        if path == old or path.startswith(old + "/"):
            return new + path[len(old):]
    return path


def copy(path):
    target = moved(path)
    if path in (build, source) or os.path.lexists(target):
        return
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.isdir(path):
        shutil.copytree(path, target, symlinks=True)
    elif os.path.isfile(path):
        shutil.copy2(path, target)


for folder, _, files in os.walk(build):
    if "cmake_install.cmake" not in files:
        continue
    script = os.path.join(folder, "cmake_install.cmake")
    with open(script) as f:
        text = f.read()
    # What the rules install is named in quotes; names built at install
    # time (with ${...}) are the destination's, not the trees'.
    for quoted in re.findall(r'"((?:[^"\\]|\\.)*)"', text):
        if named.match(quoted) and "$" not in quoted:
            copy(quoted)
    target = moved(script)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w") as f:
        f.write(named.sub(lambda m: moved(m.group(0)), text))
