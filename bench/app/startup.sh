#!/usr/bin/env bash
# Start to port-ready and idle memory of the app against a minimal Beast server in the
# same run; see startup.py. Needs the bench build (-DORVANTIS_BENCH=ON, target
# minimal_server). Usage: bench/app/startup.sh [BIN_DIR] [RUNS]
exec python3 "$(dirname "$0")/startup.py" "$@"
