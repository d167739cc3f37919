# Two commands do all the set-up on a fresh Debian 12 machine:
#   make run    install what is missing, build, run the agent into a local vek-ingest (loopback only)
#   make test   install what is missing, build both builds, run every test of both
.PHONY: all deps build build-linux build-windows run test test-format test-linux test-windows \
  test-asan test-tsan test-fuzz bench clean deb release

JOBS ?= $(shell nproc)
# Paths inside the tree reach ccache relative to it (and the build folder's own path is left out
# of the hash), so a clone in another folder, as CI makes, finds what this one compiled. Nothing
# may therefore take a source path from __FILE__: the tests get theirs as VEK_SOURCE_DIR.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
CMAKE_FLAGS ?=
LINUX_DIR := build
WINDOWS_DIR := build-windows

all: build

deps:
	@bash scripts/install-deps.sh

build: build-linux build-windows

build-linux: deps
	cmake -S . -B $(LINUX_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(LINUX_DIR) -j $(JOBS)

CONFIGURE_WINDOWS = cmake -S . -B $(WINDOWS_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake $(CMAKE_FLAGS)
build-windows: deps
	$(CONFIGURE_WINDOWS)
	cmake --build $(WINDOWS_DIR) -j $(JOBS)

# The agent uploads into a local vek-ingest over TLS (throwaway CA and keys); loopback only.
run: build-linux
	bash scripts/run-loop.sh $(LINUX_DIR)

# Tests run side by side, one per core (ctest -j): each takes ports, folders and servers of its
# own, and none may rely on a quiet machine. The package is built first, so that its test
# (test_ingest_package.py) finds it up to date and spends no test time compiling.
test-linux: build-linux deb
	ctest --test-dir $(LINUX_DIR) --output-on-failure -j $(JOBS)

# Under wine, now and then a program never starts (status 1, not a byte of output) or one of its
# threads misses a wake-up: a failed test gets up to two more runs there, never on Linux.
test-windows: build-windows
	ctest --test-dir $(WINDOWS_DIR) --output-on-failure --repeat until-pass:3

# Every unit and end-to-end test of the Linux build under AddressSanitizer and
# UndefinedBehaviorSanitizer. A finding ends the program with its own status, which no test
# expects. (-Wno-maybe-uninitialized: g++ 12 with the sanitizers warns falsely inside libstdc++.)
ASAN_DIR := build-asan
SANITIZE_ASAN := -fsanitize=address,undefined -fno-sanitize-recover=undefined
test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=None -DVEK_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="-O1 -g1 $(SANITIZE_ASAN) -fno-omit-frame-pointer -Wno-maybe-uninitialized" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_ASAN)" $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS="exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
	UBSAN_OPTIONS="exitcode=87:print_stacktrace=1" \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# The areas whose tests carry the label "concurrency" (contexts, the process runner, the HTTPS
# client, the program loop, the pipeline, the upload, the screen's job and queue) under
# ThreadSanitizer.
TSAN_DIR := build-tsan
TSAN_TARGETS := context_tests process_tests http_tests tui_tests diagnostics_tests reports_tests \
  agentui_tests ingest_transport_tests ingest_store_tests ingest_console_tests vek-fake-tool
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=None -DVEK_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="-O1 -g1 -fsanitize=thread" $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN_DIR) -L concurrency --output-on-failure -j $(JOBS)

# Each fuzz target for a short run from a copy of fuzz/corpus (clang 16 with libc++).
test-fuzz: deps
	bash scripts/fuzz.sh 20 build-fuzz

# Every C++ file of the project as .clang-format lays it out (clang-format -i fixes one).
test-format: deps
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

test: test-format test-linux test-windows test-asan test-tsan test-fuzz

bench: build-linux
	bash bench/run.sh $(LINUX_DIR)

# The Debian package of vek-ingest (debian/, dh with CMake): $(DEB_DIR)/vek-ingest_VERSION_amd64.deb
# with its .changes and .buildinfo, VERSION being CMakeLists.txt's, checked by lintian. Its CMake
# tree (build-deb/cmake) is kept, so the next run rebuilds only what changed. VEK_DEB_VERSION
# gives a snapshot build a version of its own.
VERSION := $(shell sed -n 's/^project[^ ]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
DEB_DIR := $(CURDIR)/build-deb
DEB_CMAKE_DIR := $(CURDIR)/build-deb/cmake
DEB_NAME = vek-ingest_$(or $(VEK_DEB_VERSION),$(VERSION))_$(shell dpkg --print-architecture)
deb: deps
	mkdir -p $(DEB_DIR)
	rm -f debian/debhelper-build-stamp
	VEK_DEB_BUILD=$(DEB_CMAKE_DIR) VEK_DEB_OUT=$(DEB_DIR) \
	  dpkg-buildpackage -b -us -uc --no-pre-clean \
	  --buildinfo-option=-u$(DEB_DIR) --buildinfo-file=$(DEB_DIR)/$(DEB_NAME).buildinfo \
	  --changes-option=-u$(DEB_DIR) --changes-file=$(DEB_DIR)/$(DEB_NAME).changes
	lintian --fail-on error $(DEB_DIR)/$(DEB_NAME).deb

# What a release hands out, in $(RELEASE_DIR): the Windows agent (the Windows build's, with the
# deployment's CMAKE_FLAGS), the package and SHA256SUMS. With SIGN_CERT and SIGN_KEY (PEM files;
# SIGN_PASS_FILE for an encrypted key, SIGN_TIMESTAMP_URL for the CA's timestamp server; see
# scripts/sign-exe.sh) the agent is signed with Authenticode before the sums are taken.
RELEASE_DIR := $(CURDIR)/release
release: deb
	$(CONFIGURE_WINDOWS)
	cmake --build $(WINDOWS_DIR) -j $(JOBS) --target vek-diagnostics
	rm -rf $(RELEASE_DIR)
	mkdir -p $(RELEASE_DIR)
	cp $(WINDOWS_DIR)/bin/vek-diagnostics.exe $(DEB_DIR)/$(DEB_NAME).deb $(RELEASE_DIR)/
	if [ -n "$(SIGN_CERT)$(SIGN_KEY)" ]; then \
	  SIGN_CERT="$(SIGN_CERT)" SIGN_KEY="$(SIGN_KEY)" SIGN_PASS_FILE="$(SIGN_PASS_FILE)" \
	  SIGN_TIMESTAMP_URL="$(SIGN_TIMESTAMP_URL)" SIGN_PKCS11_MODULE="$(SIGN_PKCS11_MODULE)" \
	  SIGN_PKCS11_ENGINE="$(SIGN_PKCS11_ENGINE)" \
	    bash scripts/sign-exe.sh $(RELEASE_DIR)/vek-diagnostics.exe; \
	fi
	cd $(RELEASE_DIR) && sha256sum vek-diagnostics.exe $(DEB_NAME).deb > SHA256SUMS

clean:
	rm -rf $(LINUX_DIR) $(WINDOWS_DIR) $(ASAN_DIR) $(TSAN_DIR) build-fuzz $(DEB_DIR) $(RELEASE_DIR)
