# The user's entry points. Each target installs what it needs, configures and
# builds from scratch when there is no build tree yet.
.PHONY: all run test build host efi bench deps clean

JOBS ?= $(shell nproc)

all: build

deps:
	@bash cmake/install-deps.sh

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

efi: deps
	@cmake --preset uefi >/dev/null
	@cmake --build --preset uefi -j $(JOBS)

build: host efi

run: host
	@build/bin/zulesim $(ARGS)

test: build
	@ctest --preset host -j $(JOBS)

bench: host
	@build/bin/zule_bench

clean:
	rm -rf build
