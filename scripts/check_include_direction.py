#!/usr/bin/env python3
"""Fails when a project include runs against the layer order.

relay/api -> relay/{ingest, hold, observability} -> relay/core -> {srtla, whep} -> platform: a file may
include its own folder and any folder of a lower layer, never a higher layer nor another folder of its own.
relay/main.cpp sits above every layer; tests, benchmarks and tools are not checked.
"""
import pathlib
import re
import sys

LAYERS = {
    "platform": 0,
    "srtla": 1,
    "whep": 1,
    "relay/core": 2,
    "relay/ingest": 3,
    "relay/hold": 3,
    "relay/observability": 3,
    "relay/api": 4,
    "relay": 5,  # main.cpp only
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(path: str):
    parent = str(pathlib.PurePosixPath(path).parent)
    return parent if parent in LAYERS else None


def violations(root: pathlib.Path):
    for source in sorted(root.glob("**/*")):
        if source.suffix not in (".cpp", ".hpp", ".h"):
            continue
        relative = source.relative_to(root).as_posix()
        own = folder_of(relative)
        if own is None:
            continue
        for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = folder_of(match.group(1))
            if included is None or included == own:
                continue
            if LAYERS[included] >= LAYERS[own]:
                yield f"{relative}:{number}: {own} must not include {match.group(1)}"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = list(violations(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("include direction: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
