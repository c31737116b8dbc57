#!/usr/bin/env bash
# The benchmark suite in one command; arguments go to run.py (--help lists them).
exec python3 "$(dirname "$0")/run.py" "$@"
