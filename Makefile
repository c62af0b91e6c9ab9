# The two everyday commands (demo, test) plus build and bench. Each runs under CPython 3.14:
# directly when python3.14 with pytest is on PATH, otherwise inside the project's private root.
.PHONY: all build demo test bench clean

all: build

build:
	scripts/in-py314.sh scripts/build.sh release

demo:
	scripts/in-py314.sh scripts/run-built.sh examples/demo.py

test:
	scripts/in-py314.sh scripts/test.sh

bench:
	scripts/in-py314.sh scripts/run-built.sh bench/bench_process.py

clean:
	rm -rf build
