# Two commands for a fresh machine (each sets up what it needs):
#   make run    analyse a position with the shipped network
#   make test   build and run every test (C++ core, sanitizer runs, Python)
PYTHON ?= python3
VENV   ?= .venv
BIN    := $(VENV)/bin
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
SOURCES := $(shell find engine utility bindings python training tests/cpp bench -type f \
             \( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name '*.pyi' \) 2>/dev/null) \
           CMakeLists.txt pyproject.toml data/brakkamod.dat.xz $(wildcard data/BRAKKA.*.xz)

.PHONY: run test typecheck core-tests sanitize bench clean

FFO40 := 'O--OOOOX-OOOOOOXOOXXOOOXOOXOOOXXOOOOOOXX---OOOOX----O--X-------- X; A2:+38;'

run: $(VENV)/.installed
	$(BIN)/brakka solve $(FFO40)
	$(BIN)/brakka analyse $(or $(ARGS),start)

test: core-tests sanitize typecheck $(VENV)/.installed
	$(BIN)/python -m pytest -q tests

# The front end under mypy --strict, and the stubs of both public modules and of the front
# end's private engine module against the built modules (stubtest imports them from the venv).
# mypy reads the public stubs from their source folders: it does not look at single-file stubs
# installed in site-packages (PEP 561 covers packages only).  No stubtest allowlist: the stubs
# describe every name as it is.
typecheck: $(VENV)/.installed
	MYPYPATH=engine/interface:utility $(BIN)/python -m mypy --strict python/brakka
	MYPYPATH=engine/interface:utility $(BIN)/python -m mypy.stubtest brakkamod quorvamod brakka._engine

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)
	$(BIN)/python -m pip install -q --upgrade pip

$(VENV)/.installed: $(BIN)/python $(SOURCES)
	$(BIN)/python -m pip install -q '.[test]'
	touch $@

# The C++ core tests, in an optimised build and under the sanitizers
# (address+undefined for everything, thread for the threaded code).
build/tests/brakka_core_tests: $(SOURCES)
	cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAKKA_TESTS=ON -DBRAKKA_BENCH=ON \
	      -DBRAKKA_WERROR=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build build/tests -j $(JOBS) --target brakka_core_tests

core-tests: build/tests/brakka_core_tests
	build/tests/brakka_core_tests

sanitize:
	@for s in address thread; do \
	  cmake -S . -B build/$$s -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAKKA_TESTS=ON \
	        -DBRAKKA_SANITIZE=$$s -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null || exit 1; \
	  cmake --build build/$$s -j $(JOBS) --target brakka_core_tests || exit 1; \
	done
	build/address/brakka_core_tests
	TSAN_OPTIONS=halt_on_error=1 build/thread/brakka_core_tests '[threads]'

# Benchmarks (not tests): JSON records on standard output, figures as ratios
# against a baseline measured in the same run.
WEIGHTS = $$($(BIN)/python -c 'import brakka; print(brakka.data_dir() / "brakkamod.dat")')
bench: build/tests/brakka_core_tests $(VENV)/.installed
	cmake --build build/tests -j $(JOBS)
	build/tests/perft --depth 12 --mode both
	build/tests/bench_solve_small
	build/tests/bench_evaluation $(WEIGHTS)
	build/tests/bench_pool $(WEIGHTS)
	build/tests/bench_endgame --weights $(WEIGHTS)
	build/tests/bench_endgame --weights $(WEIGHTS) --mode root --threads 8 --first 40 --last 49 --repeats 1
	$(BIN)/python bench/bench_quorvamod.py
	$(BIN)/python bench/bench_midgame.py
	$(BIN)/python bench/bench_calls.py
	$(BIN)/python bench/bench_control.py
	$(BIN)/python bench/bench_ffo.py
	$(BIN)/python training/bootstrap_network.py build/bootstrap.dat
	$(BIN)/python bench/bench_network.py --weights bootstrap=build/bootstrap.dat,trained=$(WEIGHTS)

clean:
	rm -rf build $(VENV)
