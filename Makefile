# Set-up and everyday commands. `make demo` runs the built-in scenario, `make test` runs every
# test; both install what is missing first (Debian packages, a virtual environment).
SHELL := /bin/bash
# The Python the package is built and tested with (3.11 or newer), one virtual environment per
# version: .venv for the version of python3, .venv-3.13 for `make test PYTHON=python3.13`.
PYTHON ?= python3
version_of = $(shell $(1) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
ifndef VENV
ifeq ($(PYTHON),python3)
VENV := .venv
else
PYTHON_VERSION := $(call version_of,$(PYTHON))
ifeq ($(PYTHON_VERSION),)
$(error PYTHON=$(PYTHON) does not run here: name an installed Python 3.11 or newer, by name or by path)
endif
VENV := $(if $(filter $(PYTHON_VERSION),$(call version_of,python3)),.venv,.venv-$(PYTHON_VERSION))
endif
endif
PY := $(VENV)/bin/python
JOBS ?= 2
DEBIAN_PACKAGES := build-essential cmake pkg-config libfftw3-dev libgeographiclib-dev libgtest-dev libsleef-dev libbenchmark-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)


.PHONY: system fftw venv install ctest pytest test fault-probes demo validate validate-quick bench bench-cluster bench-kernels fft-wisdom wheel wheel-test lint-tools lint format sanitize clean
.PHONY: clang test-cpus cross-aarch64 docs oq-env wheels wheels-test sdist sdist-test

# Elsewhere than on Debian or Ubuntu the libraries come from the system's own packages: CMake
# names any it cannot find.
system:
	@command -v dpkg >/dev/null && command -v apt-get >/dev/null || exit 0; \
	missing=$$(for p in $(DEBIAN_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

# FFTW with AVX2 and AVX-512 code, built once from source (packaging/build_fftw.sh) and linked
# statically into the core; every build below uses it.
FFTW_PREFIX := build/fftw
FFTW_LIB := $(FFTW_PREFIX)/lib/libfftw3f.a
FFTW_CMAKE := -DCORVANE_FFTW_ROOT=$(abspath $(FFTW_PREFIX))

$(FFTW_LIB):
	@$(MAKE) --no-print-directory system
	JOBS=$(JOBS) packaging/build_fftw.sh $(FFTW_PREFIX)

fftw: $(FFTW_LIB)

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/pip install -q --upgrade pip

venv: $(VENV)/bin/python

# The build's own requirements (pyproject's build-system.requires) live in the environment, and
# the package is built there without pip's isolation: no download on each install, and CMake
# rebuilds only what changed in build/<wheel tag>. The install itself is redone only when a file
# the package is built from, or a folder holding them (a file added or removed), has changed
# since: `make test` works offline once set up.
BUILD_REQUIRES := $(VENV)/.build-requires
PACKAGE_SOURCES := CMakeLists.txt pyproject.toml $(shell find cmake corvane/src bindings python -not -path '*/__pycache__*')
INSTALLED := $(VENV)/.installed

$(BUILD_REQUIRES): pyproject.toml | $(VENV)/bin/python
	$(VENV)/bin/pip install -q $$($(PY) -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"])')
	touch $@

$(INSTALLED): $(PACKAGE_SOURCES) $(FFTW_LIB) $(BUILD_REQUIRES)
	@$(MAKE) --no-print-directory system
	CMAKE_ARGS="$(FFTW_CMAKE)" CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV)/bin/pip install -q --no-build-isolation '.[test]'
	touch $@

install: $(INSTALLED)

ctest: system $(FFTW_LIB)
	cmake -S . -B build/ctest $(FFTW_CMAKE) -DCORVANE_BUILD_TESTS=ON -DTARVEX_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/ctest -j$(JOBS)
	ctest --test-dir build/ctest --output-on-failure -j$(JOBS)

pytest: install
	$(PY) -m pytest -q tests

test: ctest pytest

# The write path and the readers of files from others under faults (not part of `make test`:
# about a minute; the full-disk probes mount small tmpfs file systems and need root).
fault-probes: install
	$(PY) tools/fault_probes.py

demo: install
	$(VENV)/bin/tarvex demo --out out/demo

# The simulation held to the western models (the full matrix, minutes) and the quick matrix;
# REGION=central-eastern-north-america for the eastern preset. Not part of `make test`.
REGION ?= western-north-america
validate: install
	$(VENV)/bin/tarvex validate --region $(REGION) --out out/validate-$(REGION)

validate-quick: install
	$(VENV)/bin/tarvex validate --region $(REGION) --quick --out out/validate-quick-$(REGION)

bench: install
	$(PY) bench/bench_station.py

# The demo on a local dask cluster against the thread pool, and the memory of streamed outputs.
bench-cluster: install
	$(PY) bench/bench_cluster.py

# A wheel that installs without the Debian packages: FFTW is linked in, auditwheel copies SLEEF
# and GeographicLib into it. The modules use CPython's stable ABI (3.11), so the one wheel
# (dist/tarvex-*-cp311-abi3-manylinux_*.whl) serves every CPython from 3.11 on. wheel-test
# installs it into a fresh virtual environment of each of WHEEL_PYTHONS found here and checks it
# (slow: not part of make test).
WHEEL_PYTHONS ?= python3.11 python3.12 python3.13

wheel: $(BUILD_REQUIRES) $(FFTW_LIB)
	@$(MAKE) --no-print-directory system
	$(VENV)/bin/pip install -q --group wheel
	rm -rf dist/raw dist/tarvex-*.whl && \
	CMAKE_ARGS="$(FFTW_CMAKE)" CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV)/bin/pip wheel -q --no-deps --no-build-isolation -w dist/raw . && \
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VENV)/bin/auditwheel repair -w dist dist/raw/tarvex-*.whl

wheel-test: wheel
	@tested=0; for python in $(WHEEL_PYTHONS); do \
	  command -v $$python >/dev/null || { echo "wheel-test: $$python not found, skipped"; continue; }; \
	  $$python packaging/test_wheel.py dist/tarvex-*-abi3-manylinux_*.whl || exit 1; tested=1; \
	done; [ $$tested = 1 ] || { echo "wheel-test: none of $(WHEEL_PYTHONS) found"; exit 1; }

# The wheels users install (docs/install.md): tagged manylinux_2_28 for x86-64 and aarch64, built
# here without a container. zig (the ziglang package, pinned in the wheel group) is the C and C++
# compiler for glibc 2.28; FFTW (with its AVX2 and AVX-512, or NEON, code), SLEEF and the
# geodesics of GeographicLib are built from source by it and linked in, as is LLVM's C++ runtime,
# so that a module needs nothing of the system but glibc and exports only its PyInit_ entry.
# Each dependency is built once into build/wheel/PROCESSOR/; the modules are built
# incrementally in build/wheel/PROCESSOR/cmake. aarch64 is cross-built: its Python (headers,
# and the type stubs' run) is Debian's arm64 CPython under qemu-user with NumPy's aarch64
# wheel (packaging/aarch64_python.sh). packaging/check_wheel.py then reads every ELF file of
# each wheel (readelf): no glibc symbol version above 2.28, no library needed beyond glibc's,
# no symbol exported but PyInit_*. `make wheels-test` installs each as a user would and runs
# the documented examples and the reference scenarios (aarch64 under qemu-user).
WHEEL_BUILD := build/wheel
WHEEL_PROCESSORS := x86_64 aarch64
WHEEL_GLIBC := 2.28
HOST_PROCESSOR := $(shell uname -m)
WHEEL_GROUP := $(VENV)/.wheel-group
GEOGRAPHICLIB_SOURCE := $(WHEEL_BUILD)/geographiclib
AARCH64_WHEEL_PYTHON := $(WHEEL_BUILD)/aarch64/python
cross_of = $(filter-out $(HOST_PROCESSOR),$(1))

$(WHEEL_GROUP): pyproject.toml | $(VENV)/bin/python
	$(VENV)/bin/pip install -q --group wheel
	touch $@

$(GEOGRAPHICLIB_SOURCE)/include/GeographicLib/Config.h:
	packaging/geographiclib_source.sh $(GEOGRAPHICLIB_SOURCE)

$(AARCH64_WHEEL_PYTHON)/python: | $(VENV)/bin/python
	@$(MAKE) --no-print-directory system DEBIAN_PACKAGES="qemu-user curl"
	PYTHON=$(PY) packaging/aarch64_python.sh $(AARCH64_WHEEL_PYTHON)

# auditwheel repairs only wheels of this machine's processor (it reads every processor's): the
# other's, which has nothing to bundle either, gets its tag from wheel once auditwheel's show
# finds it consistent with it.
wheel_repair = PATH="$(abspath $(VENV))/bin:$$$$PATH" $(VENV)/bin/auditwheel repair --only-plat \
  --plat manylinux_$(subst .,_,$(WHEEL_GLIBC))_$(1) -w dist $(WHEEL_BUILD)/$(1)/raw/tarvex-*.whl
wheel_retag = $(VENV)/bin/auditwheel show $(WHEEL_BUILD)/$(1)/raw/tarvex-*.whl && \
  $(VENV)/bin/python -m wheel tags --remove --platform-tag manylinux_$(subst .,_,$(WHEEL_GLIBC))_$(1) \
    $(WHEEL_BUILD)/$(1)/raw/tarvex-*.whl && mv $(WHEEL_BUILD)/$(1)/raw/tarvex-*-manylinux_*.whl dist/

# The rules of one processor's wheel: its zig wrappers, FFTW, SLEEF (a cross-build takes SLEEF's
# header generators from the native build), then the wheel itself, repaired and checked.
define wheel_rules
$(WHEEL_BUILD)/$(1)/zig/target: | $(WHEEL_GROUP)
	PYTHON=$(PY) packaging/zig_toolchain.sh $(1) $(WHEEL_BUILD)/$(1)/zig

$(WHEEL_BUILD)/$(1)/fftw/lib/libfftw3f.a: | $(WHEEL_BUILD)/$(1)/zig/target
	tools=$(abspath $(WHEEL_BUILD)/$(1)/zig); CC=$$$$tools/cc AR=$$$$tools/ar RANLIB=$$$$tools/ranlib JOBS=$(JOBS) \
	  packaging/build_fftw.sh $(WHEEL_BUILD)/$(1)/fftw $(if $(call cross_of,$(1)),$(1)-linux-gnu)

$(WHEEL_BUILD)/$(1)/sleef/lib/libsleef.a: | $(WHEEL_BUILD)/$(1)/zig/target $(if $(call cross_of,$(1)),$(WHEEL_BUILD)/$(HOST_PROCESSOR)/sleef/lib/libsleef.a)
	tools=$(abspath $(WHEEL_BUILD)/$(1)/zig); CC=$$$$tools/cc AR=$$$$tools/ar RANLIB=$$$$tools/ranlib JOBS=$(JOBS) \
	  SLEEF_NATIVE_BUILD=$(WHEEL_BUILD)/$(HOST_PROCESSOR)/sleef.build packaging/build_sleef.sh $(WHEEL_BUILD)/$(1)/sleef $(call cross_of,$(1))

wheel-$(1): $(BUILD_REQUIRES) $(WHEEL_GROUP) $(WHEEL_BUILD)/$(1)/fftw/lib/libfftw3f.a $(WHEEL_BUILD)/$(1)/sleef/lib/libsleef.a \
            $(GEOGRAPHICLIB_SOURCE)/include/GeographicLib/Config.h $(if $(call cross_of,$(1)),$(AARCH64_WHEEL_PYTHON)/python)
	rm -rf $(WHEEL_BUILD)/$(1)/raw dist/tarvex-*_$(1).whl
	$(if $(call cross_of,$(1)),_PYTHON_HOST_PLATFORM=linux-$(1)) CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) CMAKE_ARGS="\
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/zig.cmake) -DTARVEX_ZIG_TOOLS=$(abspath $(WHEEL_BUILD)/$(1)/zig) \
	  -DCORVANE_FFTW_ROOT=$(abspath $(WHEEL_BUILD)/$(1)/fftw) \
	  -DSLEEF_LIB=$(abspath $(WHEEL_BUILD)/$(1)/sleef/lib/libsleef.a) -DSLEEF_INCLUDE=$(abspath $(WHEEL_BUILD)/$(1)/sleef/include) \
	  -DCORVANE_GEOGRAPHICLIB_SOURCE=$(abspath $(GEOGRAPHICLIB_SOURCE)) -DGEOGRAPHIC_INCLUDE=$(abspath $(GEOGRAPHICLIB_SOURCE))/include \
	  $(if $(call cross_of,$(1)),-DTARVEX_ZIG_EMULATOR=qemu-$(1);-L;$(abspath $(AARCH64_WHEEL_PYTHON))/sysroot \
	    -DPython_INCLUDE_DIR=$(abspath $(AARCH64_WHEEL_PYTHON))/include/python3.11 \
	    -DPython3_INCLUDE_DIR=$(abspath $(AARCH64_WHEEL_PYTHON))/include/python3.11 \
	    -DPython_NumPy_INCLUDE_DIR=$(abspath $(AARCH64_WHEEL_PYTHON))/numpy/numpy/_core/include \
	    -DTARVEX_TARGET_PYTHON=$(abspath $(AARCH64_WHEEL_PYTHON))/python)" \
	  $(VENV)/bin/pip wheel -q --no-deps --no-build-isolation -C build-dir=$(WHEEL_BUILD)/$(1)/cmake -w $(WHEEL_BUILD)/$(1)/raw .
	$(if $(call cross_of,$(1)),$(wheel_retag),$(wheel_repair))
	$(PY) packaging/check_wheel.py --glibc $(WHEEL_GLIBC) dist/tarvex-*-manylinux_*_$(1).whl
endef
$(foreach processor,$(WHEEL_PROCESSORS),$(eval $(call wheel_rules,$(processor))))
.PHONY: $(addprefix wheel-,$(WHEEL_PROCESSORS))

wheels: $(addprefix wheel-,$(WHEEL_PROCESSORS))
	@ls -1 dist/tarvex-*-manylinux_$(subst .,_,$(WHEEL_GLIBC))_*.whl

# Each wheel installed as a user would (packaging/test_wheel.py): the documented examples, then
# the reference scenarios against those of this machine's own build (make install), to 1e-6.
WHEEL_REFERENCE := $(WHEEL_BUILD)/traces-install.npz

wheels-test: wheels install
	$(PY) tools/trace_check.py write $(WHEEL_REFERENCE)
	$(PY) packaging/test_wheel.py dist/tarvex-*-manylinux_$(subst .,_,$(WHEEL_GLIBC))_x86_64.whl --reference $(WHEEL_REFERENCE)
	$(PY) packaging/test_wheel.py dist/tarvex-*-manylinux_$(subst .,_,$(WHEEL_GLIBC))_aarch64.whl --reference $(WHEEL_REFERENCE) \
	  --platform manylinux_$(subst .,_,$(WHEEL_GLIBC))_aarch64 --interpreter $(AARCH64_WHEEL_PYTHON)/python-bare

# The source distribution (dist/tarvex-VERSION.tar.gz), which pip builds where no wheel fits: it
# needs a C++20 compiler, CMake, SLEEF and GeographicLib, and finds FFTW or builds it
# (CORVANE_BUILD_FFTW). sdist-test installs it into a fresh virtual environment, making FFTW from
# source as a machine without it would, and runs the checks of the wheels.
sdist: $(BUILD_REQUIRES)
	rm -f dist/tarvex-*.tar.gz
	$(PY) -c 'from scikit_build_core.build import build_sdist; print("dist/" + build_sdist("dist"))'

sdist-test: sdist install
	$(PY) tools/trace_check.py write $(WHEEL_REFERENCE)
	CMAKE_ARGS=-DCORVANE_BUILD_FFTW=ON CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) \
	  $(PY) packaging/test_wheel.py dist/tarvex-*.tar.gz --reference $(WHEEL_REFERENCE)

# Per-kernel figures of the core (Google Benchmark).
bench-kernels: system $(FFTW_LIB)
	cmake -S . -B build/bench $(FFTW_CMAKE) -DCORVANE_BUILD_BENCH=ON -DTARVEX_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/bench -j$(JOBS) --target bench_kernels
	build/bench/bench_kernels

# FFTW's wisdom for the real transforms, measured on this machine into corvane/src/fft_wisdom.cpp
# (run on an idle machine when the FFT library or the transform lengths change; about seven minutes).
fft-wisdom: system $(FFTW_LIB)
	cmake -S . -B build/bench $(FFTW_CMAKE) -DCORVANE_BUILD_BENCH=ON -DTARVEX_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/bench -j$(JOBS) --target make_fft_wisdom
	build/bench/make_fft_wisdom corvane/src/fft_wisdom.cpp

# Style: clang-format (.clang-format; Debian's clang-format) for the C++ files git tracks,
# ruff (pyproject.toml, version pinned in the lint group) for the Python. `make lint` runs
# every check and fails if any does; `make format` rewrites the files to pass them.
LINT_PACKAGES := clang-format
CXX_FILES = $$(git ls-files '*.cpp' '*.hpp')

lint-tools: venv
	@$(MAKE) --no-print-directory system DEBIAN_PACKAGES="$(LINT_PACKAGES)"
	$(VENV)/bin/pip install -q --group lint

lint: lint-tools
	@status=0; \
	clang-format --style=file --dry-run --Werror $(CXX_FILES) || status=1; \
	$(VENV)/bin/ruff format --check . || status=1; \
	$(VENV)/bin/ruff check . || status=1; \
	exit $$status

format: lint-tools
	clang-format --style=file -i $(CXX_FILES)
	$(VENV)/bin/ruff format .
	$(VENV)/bin/ruff check --fix .

# The manual (docs/*.md, with the API reference generated from the docstrings) as a site in
# build/site, by MkDocs with mkdocstrings; every warning is an error. The compiled module is
# documented from the stubs the build installed beside it, laid out where the docs tool looks.
docs: install
	$(VENV)/bin/pip install -q --group docs
	rm -rf build/docs-stubs && mkdir -p build/docs-stubs/_tarvex
	cp "$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')/_tarvex.pyi" build/docs-stubs/_tarvex/__init__.pyi
	$(VENV)/bin/mkdocs build --strict

# Both suites under AddressSanitizer and UndefinedBehaviorSanitizer (not part of `make test`):
# the C++ tests, then pytest against a sanitized build of the module, with the sanitizer
# runtime preloaded into the interpreter. Any report stops the run.
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g
SAN_PRELOAD = $$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 TARVEX_SANITIZED=1

sanitize: install
	cmake -S . -B build/sanitize $(FFTW_CMAKE) -DCORVANE_BUILD_TESTS=ON -DTARVEX_BUILD_MODULE=ON -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)" -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	# The build imports the module it links (to write its type stubs), so it runs preloaded too.
	$(SAN_ENV) LD_PRELOAD="$(SAN_PRELOAD)" cmake --build build/sanitize -j$(JOBS)
	$(SAN_ENV) ctest --test-dir build/sanitize --output-on-failure -j$(JOBS)
	# The package as installed, but with the sanitized modules (_tarvex beside it, _measures inside it).
	rm -rf build/sanitize/site && mkdir -p build/sanitize/site && cp -r python/tarvex build/sanitize/site/
	cp build/sanitize/_tarvex.*.so build/sanitize/site/ && cp build/sanitize/_measures.*.so build/sanitize/site/tarvex/
	$(SAN_ENV) LD_PRELOAD="$(SAN_PRELOAD)" PYTHONPATH=build/sanitize/site $(PY) -m pytest -q -p no:cacheprovider tests

# The core, both modules and the C++ tests built with Debian's clang, warnings as errors; then
# the C++ tests.
clang: venv $(FFTW_LIB)
	@$(MAKE) --no-print-directory system DEBIAN_PACKAGES="$(DEBIAN_PACKAGES) clang"
	$(VENV)/bin/pip install -q numpy
	CC=clang CXX=clang++ cmake -S . -B build/clang $(FFTW_CMAKE) -DCORVANE_BUILD_TESTS=ON -DTARVEX_BUILD_MODULE=ON \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build build/clang -j$(JOBS)
	ctest --test-dir build/clang --output-on-failure -j$(JOBS)

# The C++ tests and the reference-trace tests on x86-64 processors without AVX (Nehalem) and
# without AVX-512 (Haswell), emulated by qemu-user; then the reference scenarios' traces of
# each against this machine's (relative RMS, and whether the bits are equal).
QEMU_X86_CPUS := Nehalem Haswell-v4

test-cpus: install
	@$(MAKE) --no-print-directory system DEBIAN_PACKAGES="qemu-user"
	cmake -S . -B build/ctest $(FFTW_CMAKE) -DCORVANE_BUILD_TESTS=ON -DTARVEX_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/ctest -j$(JOBS)
	$(PY) tools/trace_check.py write build/traces-native.npz
	set -eo pipefail; for cpu in $(QEMU_X86_CPUS); do \
	  echo "== $$cpu: C++ tests"; \
	  for t in $$(find build/ctest -maxdepth 1 -name 'test_*' -type f -executable | sort); do \
	    qemu-x86_64 -cpu $$cpu $$t --gtest_brief=1 | tail -1; \
	  done; \
	  echo "== $$cpu: reference traces"; \
	  qemu-x86_64 -cpu $$cpu $(PY) -m pytest -q -p no:cacheprovider tests/test_reference_traces.py; \
	  qemu-x86_64 -cpu $$cpu $(PY) tools/trace_check.py write build/traces-$$cpu.npz; \
	  $(PY) tools/trace_check.py compare build/traces-native.npz build/traces-$$cpu.npz --tolerance 1e-5; \
	done

# A cross-build for aarch64 with Debian's cross compiler against arm64 packages unpacked into
# build/aarch64/sysroot (packaging/aarch64_sysroot.sh), FFTW with NEON code and the geodesics
# compiled without fused multiply-adds; CTest and the reference-trace tests under qemu-aarch64,
# then the reference scenarios' traces against this machine's.
AARCH64 := build/aarch64
AARCH64_FFTW := $(AARCH64)/fftw/lib/libfftw3f.a
# The last thing packaging/aarch64_sysroot.sh unpacks.
AARCH64_SYSROOT := $(AARCH64)/geographiclib/src/Geodesic.cpp
AARCH64_PYTHON := $(AARCH64)/python
AARCH64_PATH := $(AARCH64)/pure:$(AARCH64)/build

$(AARCH64_SYSROOT):
	@$(MAKE) --no-print-directory system DEBIAN_PACKAGES="g++-aarch64-linux-gnu qemu-user curl"
	packaging/aarch64_sysroot.sh $(AARCH64)

$(AARCH64_FFTW): | $(AARCH64_SYSROOT)
	JOBS=$(JOBS) packaging/build_fftw.sh $(AARCH64)/fftw aarch64-linux-gnu

cross-aarch64: install $(AARCH64_FFTW)
	# The arm64 Python under qemu, for CMake's module build and the reference scenarios.
	printf '#!/bin/sh\nexec qemu-aarch64 -L %s %s "$$@"\n' "$(abspath $(AARCH64))/sysroot" \
	  "$(abspath $(AARCH64))/sysroot/usr/bin/python3.11" > $(AARCH64)/python && chmod +x $(AARCH64)/python
	cmake -S . -B $(AARCH64)/build -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-linux-gnu.cmake) \
	  -DCORVANE_SYSROOT=$(abspath $(AARCH64))/sysroot -DCORVANE_FFTW_ROOT=$(abspath $(AARCH64))/fftw \
	  -DCORVANE_GEOGRAPHICLIB_SOURCE=$(abspath $(AARCH64))/geographiclib -DPython_EXECUTABLE=$(abspath $(AARCH64_PYTHON)) \
	  -DCORVANE_BUILD_TESTS=ON -DTARVEX_BUILD_MODULE=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(AARCH64)/build -j$(JOBS)
	ctest --test-dir $(AARCH64)/build --output-on-failure -j$(JOBS)
	$(VENV)/bin/pip install -q --target $(AARCH64)/pure --upgrade pytest
	$(PY) tools/trace_check.py write build/traces-native.npz
	PYTHONPATH=$(AARCH64_PATH) $(AARCH64_PYTHON) -m pytest -q -p no:cacheprovider tests/test_reference_traces.py
	PYTHONPATH=$(AARCH64_PATH) $(AARCH64_PYTHON) tools/trace_check.py write build/traces-aarch64.npz
	$(PY) tools/trace_check.py compare build/traces-native.npz build/traces-aarch64.npz --tolerance 1e-6

# OpenQuake's engine, to check that it reads tarvex's ground-motion fields unedited
# (tests/test_ground_motion_sets.py runs a scenario_damage calculation on an export with it). The
# engine's own requirements pin a GDAL that does not install here, so its wheel goes in without
# them, beside the libraries it imports for a scenario calculation (geopandas too: this release
# reads input files through it). The tests find the
# environment at $(OQ_VENV) (or at TARVEX_OQ_PYTHON, a Python that imports openquake).
OQ_VENV ?= .venv-oq
OQ_PACKAGES := numpy scipy pandas h5py toml decorator psutil numba pyproj shapely h3 alpha_shapes pyzmq requests fiona geopandas

$(OQ_VENV)/.ready:
	$(PYTHON) -m venv $(OQ_VENV)
	$(OQ_VENV)/bin/pip install -q --upgrade pip
	$(OQ_VENV)/bin/pip install -q $(OQ_PACKAGES)
	$(OQ_VENV)/bin/pip install -q --no-deps openquake.engine
	$(OQ_VENV)/bin/python -c 'import openquake.hazardlib.gsim, openquake.calculators.base; print("OpenQuake engine ready in $(OQ_VENV)")'
	touch $@

oq-env: $(OQ_VENV)/.ready

clean:
	rm -rf build out dist
