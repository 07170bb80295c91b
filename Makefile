# make run      — install dependencies, build the service (Release, build-release/), start it on ./data
#                 in the foreground until Ctrl-C (JOBS=2 for two build jobs, VYR_PORT=8081 for another port)
# make install  — the same build, installed by CMake's install rules below PREFIX (/usr/local), into
#                 DESTDIR when given: binary, systemd unit, sysusers.d file, README, proxy-node files
# make test     — install dependencies, build everything (build/), run every test
# make sanitize — the same tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)
# make tsan     — the same tests under ThreadSanitizer (build-tsan/)
# make format   — lay out the C++ files by .clang-format (make test checks it)
# make tidy     — clang-tidy (.clang-tidy) over the build tree's compile_commands.json; slow, by hand
# make fuzz     — the libFuzzer targets (clang, build-fuzz/), each for FUZZ_SECONDS; by hand
BUILD ?= build
JOBS ?= $(shell nproc)
# Many tests spend their time waiting on a child process, a peer or a timer: one test more than
# there are build jobs keeps the cores busy meanwhile (on two cores 634 s against 719 s).
TEST_JOBS ?= $(shell expr $(JOBS) + 1)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

.PHONY: deps build release run install test sanitize tsan fuzz format tidy clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

# The service alone, optimised and without debug information; the test build keeps its own tree.
# The preset itself builds the whole tree (`cmake --build --preset release`), tests included.
release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target vyr

run: release
	mkdir -p data
	./build-release/cmd/app/vyr -data ./data

install: release
	DESTDIR="$(DESTDIR)" cmake --install build-release --prefix "$(PREFIX)"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

sanitize: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target vyr_fuzz_targets
	./scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

format:
	./scripts/format.sh

# On the test build: its compile_commands.json and the headers that the build generates.
tidy: build
	JOBS=$(JOBS) ./scripts/tidy.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-release build-asan build-tsan build-fuzz
