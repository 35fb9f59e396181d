# The set-up commands: `make run`, `make test` and `make demo`. Each installs what is missing first.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
RUN_DIR := build/run
# The program folder `make install` fills.
PREFIX ?= /opt/zvmg

.PHONY: setup configure build test run install demo test-asan test-tsan format check-format check-locks clean

setup:
	bash scripts/setup

configure: setup
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

# Formatting and lock rules first, then the tests (in parallel), then the benchmarks one by one with
# their figures in the output.
test: build check-format check-locks
	ctest --preset $(PRESET) -LE bench
	ctest --preset $(PRESET) -L bench --verbose

run: build
	bash scripts/run-gateway $(BUILD_DIR) $(RUN_DIR)

# Every program, plug-in and the relay's files into one program folder; an existing cfg.ini is kept.
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Local live view end to end: test camera, gateway, UDP commands, ffmpeg decoding; writes one picture.
demo: build
	python3 scripts/demo --build-dir $(BUILD_DIR)

test-asan:
	$(MAKE) test PRESET=asan

test-tsan:
	$(MAKE) test PRESET=tsan

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

check-format: setup
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror

# clang's thread-safety analysis over the whole tree (build only).
check-locks: setup
	cmake --preset tsa
	cmake --build --preset tsa

clean:
	rm -rf build
