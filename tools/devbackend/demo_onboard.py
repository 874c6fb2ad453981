#!/usr/bin/env python3
"""Setup script of the demo installation (installed there as app/onboard.py).

A real installation's setup asks the person for the backend and the player's name. The demo has
already saved both with `velkor -setup`, so there is nothing to ask: it lets playback start
(exit status 0) when data/config.json names a backend, and stops the run (status 2) otherwise.
"""
import json
import os
import sys


def main(argv):
    if len(argv) != 4 or argv[1] != "--settings" or argv[2] != "--root":
        print("usage: onboard.py --settings --root ROOT", file=sys.stderr)
        return 2
    try:
        with open(os.path.join(argv[3], "data", "config.json"), encoding="utf-8") as f:
            config = json.load(f)
    except (OSError, ValueError):
        config = {}
    if isinstance(config, dict) and config.get("backend"):
        return 0
    print("velkor demo: no backend saved; run the demo with make run", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
