# make run      — install dependencies, build the service (Release, build-release/), start it on ./data
# make test     — install dependencies, build everything (build/), run every test
# make sanitize — the same tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build release run test sanitize clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

# The service alone, optimised and without debug information; the test build keeps its own tree.
release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: release
	mkdir -p data
	./build-release/cmd/app/vyr -data ./data

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

sanitize: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

clean:
	rm -rf $(BUILD) build-release build-asan
