# Front door: `make run`, `make test`, `make bench`.
JOBS ?= $(shell nproc)

.PHONY: deps run build test bench fuzz clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

# Builds only what it runs.
run: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target velmora-relay
	./build/velmora-relay

test: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON
	cmake --build build-test -j $(JOBS)
	ctest --test-dir build-test --output-on-failure -j $(JOBS)

bench: build
	bash bench/run

fuzz: deps
	mkdir -p build-fuzz/corpus
	clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I. -include fuzz/expected_compat.hpp \
	  fuzz/srtla_parse_fuzz.cpp srtla/wire.cpp -lfmt -o build-fuzz/srtla_parse_fuzz
	./build-fuzz/srtla_parse_fuzz -max_total_time=60 build-fuzz/corpus

clean:
	rm -rf build build-test
