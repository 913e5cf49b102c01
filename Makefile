# Entry points: build, test. Sanitizer and fuzz trees live beside build/.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
CTEST_JOBS ?= $(JOBS)

.PHONY: build deps test demo sanitize test-asan test-tsan fuzz fuzz-run clean

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)

deps:
	@./scripts/install-deps.sh

test: deps build
	ctest --test-dir build --output-on-failure -j $(CTEST_JOBS)

# Serves a demo site on 127.0.0.1:8080 through the launcher; builds only
# the programs it runs.
DEMO_TARGETS := QelHttpd QelLogd QelAspd qels qelepoll
demo: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS) --target $(DEMO_TARGETS)
	./scripts/demo.sh

# Unit tests under AddressSanitizer + UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Sanitize -DQEL_SANITIZE=address -DQEL_UNIT_ONLY=ON >/dev/null
	cmake --build build-asan -j $(JOBS) --target unit_tests
	ctest --test-dir build-asan --output-on-failure -j $(CTEST_JOBS) -L unit

# Stateful and threaded code under ThreadSanitizer: one target and one test
# pattern per line, so additions merge cleanly.
TSAN_TARGETS := \
  unit_common \
  unit_engine \
  unit_engine_loops \
  unit_httpd_intake \
  unit_httpd_logging \
  unit_httpd_sites \
  unit_logd \
  unit_net \
  unit_net_loops \
  unit_stated \
  unit_aspd_base \
  unit_aspd_host \
  unit_aspd_requests \
  unit_aspd_hosting \
  unit_aspd_base \
  unit_httpd_bridge \
  unit_httpd_fastcgi \
  unit_httpd_fastcgi_loops
TSAN_TESTS := \
  ^aspd_host\.AspdServe\. \
  ^aspd_requests\.AspdReaders\. \
  ^aspd_requests\.LingeringCloser\. \
  ^engine\. \
  ^engine_loops\. \
  ^net_loops\. \
  ^net\.LingeringClose\. \
  ^net\.SslAcceptorTest\. \
  ^net\.TurnLanes\. \
  ^httpd_intake\.IntakeFaults\. \
  Stress \
  ^common\.ThreadPool\. \
  ^common\.LibSslHelperReload\. \
  ^common\.DaemonWatch\. \
  ^common\.QelMessageSender\. \
  ^httpd_logging\.AccessLog\. \
  ^logd\.(SiteLogWriter|LogServServer|SysLogWriter)\. \
  ^stated\.(SessionStateService|RemotingConfiguration)\. \
  ^aspd_host\.AspdDomains\. \
  ^aspd_base\.BusyLog\. \
  ^aspd_hosting\. \
  ^aspd_base\.SystemLogSender\. \
  ^httpd_logging\.ThrottledSysLog\. \
  ^httpd_bridge\.BridgeLoopback\. \
  ^httpd_bridge\.UpstreamClose\. \
  ^httpd_fastcgi\.FastCgiLoop\. \
  ^httpd_fastcgi_loops\. \
  ^net\.QelSocketStream\.
empty :=
space := $(empty) $(empty)

test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Sanitize -DQEL_SANITIZE=thread -DQEL_UNIT_ONLY=ON >/dev/null
	cmake --build build-tsan -j $(JOBS) --target $(strip $(TSAN_TARGETS))
	ctest --test-dir build-tsan --output-on-failure -j $(CTEST_JOBS) -R '$(subst $(space),|,$(strip $(TSAN_TESTS)))'

sanitize: test-asan test-tsan

# libFuzzer targets (clang); run one with build-fuzz/bin/fuzz_<name> fuzz/corpus/<name>.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON -DQEL_UNIT_ONLY=ON \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
	cmake --build build-fuzz -j $(JOBS)

# Every fuzz target for a short while on its corpus; fails on any finding.
FUZZ_SECONDS ?= 15
fuzz-run: fuzz
	./scripts/fuzz-run.sh build-fuzz/bin $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
