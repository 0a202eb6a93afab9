# SPDX-License-Identifier: BSD-2-Clause-Patent
# The user's entry points. Each target installs what it needs, configures and
# builds from scratch when there is no build tree yet.
.PHONY: all run test build host efi firmware qemu sign bench deps clean configure-host sanitize fuzz coverage format format-check

JOBS ?= $(shell nproc)

all: build

deps:
	@bash cmake/install-deps.sh

configure-host: deps
	@cmake --preset host >/dev/null

host: configure-host
	@cmake --build --preset host -j $(JOBS)

efi: deps
	@cmake --preset uefi >/dev/null
	@cmake --build --preset uefi -j $(JOBS)

# The firmware file and images: build/uefi/ZuleDxe.depex and ZuleDxe.ffs,
# build/firmware/OVMF_CODE.fd and OVMF_VARS.fd, and the test image in
# build/firmware/test.
firmware: efi
	@cmake --build --preset uefi -j $(JOBS) --target firmware firmware_test

# The test firmware image on the terminal, to OVMF's shell (Ctrl-A X quits).
qemu: firmware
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
	@python3 Tools/signing/zulesign.py --key "$(SIGN_KEY)" --cert "$(SIGN_CERT)" --out-dir build/uefi/signed \
	  build/uefi/ZuleDxe.efi build/uefi/ZuleTool.efi

# Builds only the simulator (quietly: the build log is kept in build/) and
# boots the driver on the default board, or on what ARGS names.
run: configure-host
	@cmake --build --preset host -j $(JOBS) --target zulesim > build/zulesim-build.log 2>&1 \
	  || { cat build/zulesim-build.log; exit 1; }
	@build/bin/zulesim $(ARGS)

test: build
	@ctest --preset host -j $(JOBS)

# The host tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (the QEMU and image checks have nothing to add there).
sanitize: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS each, all at once, in a clang build of
# its own (build/fuzz); prints executions, corpus, coverage and findings.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@bash cmake/fuzz-run.sh $(FUZZ_SECONDS)

# Line and branch coverage of the driver by the host tests, from a gcov build
# of its own (build/coverage-tree); HTML in build/coverage/.
coverage: deps
	@cmake --preset coverage >/dev/null
	@cmake --build --preset coverage -j $(JOBS)
	@find build/coverage-tree -name '*.gcda' -delete
	@ctest --preset coverage -j $(JOBS) >build/coverage-tests.log 2>&1 || { tail -30 build/coverage-tests.log; exit 1; }
	@bash cmake/coverage-report.sh

bench: configure-host
	@cmake --build --preset host -j $(JOBS) --target zule_bench
	@build/bin/zule_bench

# One format for every C and C++ source (.clang-format files); CI checks it.
format: deps
	@bash cmake/check-format.sh --fix

format-check: deps
	@bash cmake/check-format.sh

clean:
	rm -rf build
