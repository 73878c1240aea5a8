#!/usr/bin/env bash
# Installs what is missing, builds Tazro and starts the server in the
# foreground. It listens on TCP port 23 and, with the discovery services,
# UDP ports 67, 68 and 5353: run it as root or give the binary
# CAP_NET_BIND_SERVICE and CAP_NET_RAW.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target tazro
exec build/server/tazro
