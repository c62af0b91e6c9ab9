"""The training run of the profile-guided build: the benchmark's own cases, each a fixed number of calls.

    profile_training.py <build>

Runs against the instrumented module of <build> (PYTHONPATH=<build>/python) and the benchmark
plugin built there, with fixed inputs and call counts, so the same sources give the same profile.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import bench_process  # noqa: E402  (found beside this file)

# The cases of the per-call path and how often each runs: ports 1 to 8 and both payload modes,
# the source's flush, and construction, enough calls that the counts settle.
CASES = {
    "adopt 1 ports": 4000,
    "adopt 2 ports": 2000,
    "adopt 4 ports": 2000,
    "adopt 8 ports": 2000,
    "copy 64 B": 1000,
    "adopt 64 KiB": 200,
    "native flush": 1000,
    "construct native": 50,
}


def main():
    build = pathlib.Path(sys.argv[1])
    builders = bench_process.case_builders(bench_process.Plugins(build / "examples" / "plugins"))
    for name, calls in CASES.items():
        builder, _ = builders[name]
        call, close = builder()
        for _ in range(calls):
            call()
        if close is not None:
            close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
