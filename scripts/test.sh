#!/usr/bin/env bash
# Installs what is missing, builds Tazro and runs the whole test suite; then
# builds it again with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the suite in that build too; last, builds the libFuzzer targets with
# clang and runs each for a few seconds over its seed corpus. Tests that open
# sockets make network namespaces of their own, so this needs root (or
# CAP_SYS_ADMIN and CAP_NET_ADMIN).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
(cd build && ctest -j "$jobs" --output-on-failure)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAZRO_SANITIZE=ON -DTAZRO_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
# The libraries beneath us (gRPC, protobuf, Qt) keep some allocations until
# exit on purpose; leak checks would report those, not ours.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest -j "$jobs" --output-on-failure)

# Leak checks stay off here too: a fuzz run would report the libraries'
# lasting allocations, not ours.
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTAZRO_FUZZ=ON
cmake --build build-fuzz -j "$jobs"
(cd build-fuzz && ctest -j "$jobs" --output-on-failure)
