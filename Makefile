# make run      — install dependencies, build the service (Release, build-release/), start it on ./data
# make test     — install dependencies, build everything (build/), run every test
# make sanitize — the same tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)
# make tsan     — the same tests under ThreadSanitizer (build-tsan/)
# make format   — lay out the C++ files by .clang-format (make test checks it)
# make tidy     — clang-tidy (.clang-tidy) over the build tree's compile_commands.json; slow, by hand
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build release run test sanitize tsan format tidy clean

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

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

format:
	./scripts/format.sh

# On the test build: its compile_commands.json and the headers that the build generates.
tidy: build
	JOBS=$(JOBS) ./scripts/tidy.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-release build-asan build-tsan
