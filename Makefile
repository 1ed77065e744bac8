# Front door: `make run`, `make test`, `make bench`.
JOBS ?= $(shell nproc)

.PHONY: deps run build test bench fuzz clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

run: build
	./build/velmora-relay

test: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON
	cmake --build build-test -j $(JOBS)
	ctest --test-dir build-test --output-on-failure -j $(JOBS)

bench: build
	bash bench/run

clean:
	rm -rf build build-test
