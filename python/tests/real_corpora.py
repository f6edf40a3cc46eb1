"""The real LaTeX and Erlang sources the benchmarks fold, for the tests:
`fetch(name)` gives the path of one file of them, or None where
bench/real_sources.py cannot make it (no package archive reachable)."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
try:
    from real_sources import fetch
finally:
    sys.path.pop(0)

__all__ = ["fetch"]
