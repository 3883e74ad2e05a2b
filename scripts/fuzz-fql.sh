#!/usr/bin/env bash
# The query-language fuzz target alone. Usage: scripts/fuzz-fql.sh [seconds]
exec bash "$(dirname "$0")/fuzz.sh" fql "${1:-60}"
