# The two everyday commands (demo, test) plus build, bench and sanitize. Each runs under CPython 3.14:
# directly when python3.14 with pytest is on PATH, otherwise inside the project's private root.
.PHONY: all build demo test bench sanitize tsan fuzz clean

all: build

build:
	scripts/in-py314.sh scripts/build.sh release

demo:
	scripts/in-py314.sh scripts/run-built.sh examples/demo.py

test:
	scripts/in-py314.sh scripts/test.sh

bench:
	scripts/in-py314.sh scripts/run-built.sh bench/bench_process.py

sanitize:
	scripts/in-py314.sh scripts/sanitize.sh

tsan:
	scripts/in-py314.sh scripts/tsan.sh

# Each harness runs VARNOK_FUZZ_SECONDS (default 60): make fuzz VARNOK_FUZZ_SECONDS=3600
fuzz:
	scripts/in-py314.sh scripts/fuzz.sh

# The build trees' folder: build/ unless VARNOK_BUILD_DIR moves it (as every script reads it).
VARNOK_BUILD_DIR ?= build

clean:
	rm -rf "$(VARNOK_BUILD_DIR)"
