# The two set-up commands of the README:
#   make demo   builds the two programs of the main job and runs it on this machine
#   make test   builds both builds and passes every test suite
JOBS ?= $(shell nproc)

PREFIX ?= /usr/local
# make install INSTALL_STRIP= installs the programs with their debugging
# information.
INSTALL_STRIP ?= --strip

.PHONY: all deps native ppc demo test bench accuracy fuzz asan tsan soak install uninstall deb clean

all: native ppc

# The fault tests cut links between network namespaces with nftables; the
# package's test checks it with lintian.
deps:
	./tools/install-deps.sh faults deb

native: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(NATIVE_FLAGS)
	cmake --build build -j $(JOBS)

# 32-bit big-endian PowerPC, the board's processor, run under qemu-ppc.
ppc: deps
	cmake -S . -B build-ppc -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake
	cmake --build build-ppc -j $(JOBS)

# Only ratebench and ratebenchd, in build/; the log of what is installed and
# built goes to build/demo-build.log.
demo:
	@JOBS=$(JOBS) tools/demo.sh build

# The native end-to-end tests also pair each side with the big-endian build.
test: NATIVE_FLAGS = -DRATEBENCH_PPC_BIN_DIR=$(CURDIR)/build-ppc/bin
test: ppc native
	ctest --test-dir build --output-on-failure --no-tests=error -j $(JOBS)
	ctest --test-dir build-ppc --output-on-failure --no-tests=error -j $(JOBS)

bench: native
	build/bin/bench_profiler
	bench/idle_loop.sh build/bin/rbshell
	bench/compare.sh build/bin
	bench/conn_rate.sh build/bin
	bench/zbuf.sh build/bin
	bench/run_watch.sh build/bin

# ratebench's figures against links of known truth (root): shaped veth links
# between two network namespaces, iperf3 and bare loops on the same link.
# The table goes to build/accuracy.md and .json, and to docs/accuracy.md.
accuracy: native
	/usr/bin/python3 tests/accuracy/linkrig.py --bin build/bin --md build/accuracy.md \
	    --json build/accuracy.json --doc docs/accuracy.md --command "make accuracy"

# The fuzzers for a set time each (tools/fuzz.sh SECONDS PROCESSES for more).
fuzz:
	tools/fuzz.sh

# Ten thousand mixed client runs against one server, then 500 against a
# zero-copy one (tools/soak.sh RUNS for another count).
soak:
	tools/soak.sh $(SOAK_RUNS)

# The native suites under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer, each in a build of its own.
asan:
	tools/sanitize.sh address
tsan:
	tools/sanitize.sh thread

# The launchers, the shell, macset, rbsweep, their manual pages, the socket
# units and the record schema under $(PREFIX), staged under $(DESTDIR) when
# it is set; uninstall removes what the last install from build/ listed
# (give it the same DESTDIR).
install: native
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)" $(INSTALL_STRIP)
uninstall:
	DESTDIR="$(DESTDIR)" cmake --build build --target uninstall

# The Debian package of what install installs, build/deb/ratebench_*.deb,
# built from build/'s programs, and lintian's verdict on it.
deb:
	./tools/install-deps.sh demo deb
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target ratebench ratebenchd rbshell macset
	deb=$$(packaging/deb/build-deb.sh build build/deb) && lintian --fail-on error "$$deb"

clean:
	rm -rf build build-ppc build-asan build-tsan build-fuzz
