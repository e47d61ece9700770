# `make demo` and `make test` set up everything they need (Debian packages,
# the .venv with pinned Python packages, the extension) and then run.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
APT_PACKAGES := libtbb-dev libabsl-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD_DIR := build/asan
SAN_LIBS := $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libubsan.so)
PYTEST_ENV := PYTHONPATH=$(CURDIR)/$(BUILD_DIR) LD_PRELOAD="$(SAN_LIBS)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
BUILD_DIR := build/release
PYTEST_ENV :=
endif

# CI builds with warnings as errors.
ifeq ($(CI),true)
WERROR := ON
else
WERROR := OFF
endif
# The wheel vendors TBB and abseil; Arrow and Parquet come from pyarrow.
WHEEL_PLAT := manylinux_2_34_x86_64

.PHONY: all setup system-deps venv build build-tests cpp-tests test tsan demo bench wheel wheel-test clean
all: build

system-deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip

$(VENV)/.deps-stamp: requirements-dev.txt | $(VPY)
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.deps-stamp
setup: system-deps venv

ifeq ($(SANITIZE),1)
# The sanitizer build is run from its build tree rather than installed, so that
# it never replaces the release module in .venv.
build: setup
	$(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTW_SANITIZE=ON -DTW_BUILD_TESTS=ON -DPython_EXECUTABLE=$(CURDIR)/$(VPY) \
	  -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja
	$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS)
else
build: setup
	@echo "building the extension (the first build takes a few minutes)"
	$(VPY) -m pip install -v --no-build-isolation --no-deps . \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.TW_BUILD_TESTS=$(TESTS) -Ccmake.define.TW_WERROR=$(WERROR)
endif

# The C++ test binaries are built only for the test targets.
TESTS ?= OFF
build-tests:
	$(MAKE) build TESTS=ON

cpp-tests: build-tests
	$(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test: cpp-tests $(if $(filter 1,$(SANITIZE)),,wheel)
	$(PYTEST_ENV) $(VPY) -m pytest tests/python -q

# The C++ tests under ThreadSanitizer (the parallel engine, lazy caches).
tsan: setup
	$(VENV)/bin/cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTW_TSAN=ON -DTW_BUILD_TESTS=ON -DPython_EXECUTABLE=$(CURDIR)/$(VPY) \
	  -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja
	$(VENV)/bin/cmake --build build/tsan -j $(JOBS) --target tarnwick_traversal_tests tarnwick_graph_tests
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/cpp/tsan.supp" build/tsan/tarnwick_traversal_tests
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/cpp/tsan.supp" build/tsan/tarnwick_graph_tests

demo: build
	$(VPY) examples/demo.py

$(VENV)/.bench-stamp: requirements-bench.txt $(VENV)/.deps-stamp
	$(VPY) -m pip install -q -r requirements-bench.txt
	touch $@

bench: build $(VENV)/.bench-stamp
	$(VPY) bench/classic.py

# A self-contained wheel in dist/: TBB and abseil vendored, the Arrow and
# Parquet libraries left to the pinned pyarrow.
wheel: setup
	rm -rf dist/raw dist/*.whl
	$(VPY) -m pip wheel -q --no-build-isolation --no-deps . -w dist/raw \
	  -Cbuild-dir=build/release -Ccmake.define.TW_BUILD_TESTS=ON -Ccmake.define.TW_WERROR=$(WERROR)
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VENV)/bin/auditwheel repair -w dist --plat $(WHEEL_PLAT) \
	  --exclude 'libarrow.so.*' --exclude 'libparquet.so.*' dist/raw/tarnwick-*.whl
	rm -rf dist/raw

clean:
	rm -rf build dist
