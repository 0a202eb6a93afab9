# SPDX-License-Identifier: BSD-2-Clause-Patent
# The user's entry points. Each target installs the packages it needs and no
# more (the groups of cmake/install-deps.sh; its output goes to standard
# error), configures and builds from scratch when there is no build tree yet.
# The long targets say what they are doing, a line per phase.
.PHONY: all run test build host efi firmware qemu sign bench deps clean configure-host sanitize fuzz fuzz-build fuzz-merge coverage format format-check

JOBS ?= $(shell nproc)

all: build

DEPS = bash cmake/install-deps.sh
# Step lines of the long targets, on standard error beside the build's own.
SAY = @echo >&2 '==>'

# Every package any target needs.
deps:
	@$(DEPS) all

# The host build with its tests and the benchmark.
configure-host:
	@$(DEPS) build sim tests
	@cmake --preset host -DZULE_TESTS=ON >/dev/null

host: configure-host
	@cmake --build --preset host -j $(JOBS)

efi:
	@$(DEPS) efi
	@cmake --preset uefi >/dev/null
	@cmake --build --preset uefi -j $(JOBS)

# The firmware file and images: build/uefi/ZuleDxe.depex and ZuleDxe.ffs,
# build/firmware/OVMF_CODE.fd and OVMF_VARS.fd, and the test image in
# build/firmware/test.
firmware: efi
	@$(DEPS) firmware
	@cmake --build --preset uefi -j $(JOBS) --target firmware firmware_test

# The test firmware image on the terminal, to OVMF's shell (Ctrl-A X quits).
qemu: firmware
	@$(DEPS) qemu
	@python3 Tools/firmware/qemu-shell.py --firmware-dir build/firmware/test --work-dir build/firmware/qemu

build: host efi firmware

# Signed copies of ZuleDxe.efi and ZuleTool.efi for Secure Boot, in
# build/uefi/signed/. SIGN_KEY and SIGN_CERT (PEM) name a platform's own key
# and certificate; the default is Debian's test key, which the snakeoil OVMF
# variables enroll. An encrypted key's pass phrase comes from SIGN_KEY_PASS
# (the test key's is "snakeoil"); the key is decrypted into build/ for the run
# only. See docs/secure-boot.md.
SIGN_KEY ?= /usr/share/ovmf/PkKek-1-snakeoil.key
SIGN_CERT ?= /usr/share/ovmf/PkKek-1-snakeoil.pem
ifdef SIGN_KEY_PASS
export SIGN_KEY_PASS
endif
sign: efi
	@$(DEPS) sign
	@python3 Tools/signing/zulesign.py --key "$(SIGN_KEY)" --cert "$(SIGN_CERT)" --out-dir build/uefi/signed \
	  build/uefi/ZuleDxe.efi build/uefi/ZuleTool.efi

# Builds only the simulator (quietly: the build log is kept in build/) and
# boots the driver on the default board, or on what ARGS names. A first run
# configures the host tree without the tests, so that it needs only the
# compiler, CMake and zulesim's libraries; `make test` adds them later.
run:
	@$(DEPS) build sim
	@[ -f build/host/CMakeCache.txt ] || cmake --preset host -DZULE_TESTS=OFF >/dev/null
	@cmake --build --preset host -j $(JOBS) --target zulesim > build/zulesim-build.log 2>&1 \
	  || { cat build/zulesim-build.log >&2; exit 1; }
	@build/bin/zulesim $(ARGS)

test: build
	@$(DEPS) qemu uefitool sign waveform fuzz
	@ctest --preset host -j $(JOBS)

# The host tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (the QEMU and image checks have nothing to add there).
sanitize:
	@$(DEPS) build sim tests waveform
	$(SAY) sanitize: configuring build/asan
	@cmake --preset asan >/dev/null
	$(SAY) sanitize: building
	@cmake --build --preset asan -j $(JOBS)
	$(SAY) sanitize: running the host tests
	@ctest --preset asan -j $(JOBS) --progress

# Every fuzz target for FUZZ_SECONDS each, all at once, in a clang build of
# its own (build/fuzz); prints executions, corpus, coverage and findings.
# FUZZ_JOBS=N runs each target as N processes sharing its corpus (-fork=N).
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
fuzz: fuzz-build
	@bash cmake/fuzz-run.sh $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz-build:
	@$(DEPS) build sim fuzz
	$(SAY) fuzz: configuring build/fuzz
	@cmake --preset fuzz >/dev/null
	$(SAY) fuzz: building
	@cmake --build --preset fuzz -j $(JOBS)

# Corpora brought back from other machines (FROM="DIR...", each DIR with one
# folder per target, as build/fuzz/corpus has), minimised into the
# repository's seed corpus; inputs that crash are refused and named.
fuzz-merge: fuzz-build
	@bash cmake/fuzz-merge.sh $(FROM)

# Line and branch coverage of the driver by the host tests, from a gcov build
# of its own (build/coverage-tree); HTML in build/coverage/.
coverage:
	@$(DEPS) build sim tests waveform coverage
	$(SAY) coverage: configuring build/coverage-tree
	@cmake --preset coverage >/dev/null
	$(SAY) coverage: building
	@cmake --build --preset coverage -j $(JOBS)
	@find build/coverage-tree -name '*.gcda' -delete
	$(SAY) coverage: running the host tests \(log in build/coverage-tests.log\)
	@ctest --preset coverage -j $(JOBS) --progress --output-log build/coverage-tests.log
	$(SAY) coverage: writing the report
	@bash cmake/coverage-report.sh

bench: configure-host
	@cmake --build --preset host -j $(JOBS) --target zule_bench
	@build/bin/zule_bench

# One format for every C and C++ source (.clang-format files); CI checks it.
format:
	@$(DEPS) format
	@bash cmake/check-format.sh --fix

format-check:
	@$(DEPS) format
	@bash cmake/check-format.sh

clean:
	rm -rf build
