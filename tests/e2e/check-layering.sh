#!/usr/bin/env bash
# The layers include and link downwards only: winapi <- framework <- framework_app <- agent
# features <- agent/app (the wiring) <- agent/main. Prints every offence; fails on any.
set -u
cd "${1:-$(dirname "$0")/../..}"
status=0

offence() {
    echo "$1"
    status=1
}

sources() { find "$@" -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null; }

# Includes that reach up a layer.
while IFS= read -r hit; do offence "include reaches up: $hit"; done < <(
    sources winapi | xargs -r grep -Hn '#include "\(framework\|framework_app\|agent\)/'
    sources framework | xargs -r grep -Hn '#include "\(framework_app\|agent\)/'
    sources framework_app | xargs -r grep -Hn '#include "agent/'
    sources agent | grep -v '^agent/\(app\|main\)/' | xargs -r grep -Hn '#include "agent/\(app\|main\)/'
)

# Link dependencies that reach up a layer.
while IFS= read -r hit; do offence "link reaches up: $hit"; done < <(
    find winapi -name CMakeLists.txt | xargs -r grep -Hn '\b\(framework\|agent\)_[a-z_]*'
    find framework -name CMakeLists.txt | xargs -r grep -Hn '\b\(framework_app\|agent\)_[a-z_]*'
    find framework_app -name CMakeLists.txt | xargs -r grep -Hn '\bagent_[a-z_]*'
    find agent -name CMakeLists.txt | grep -v '^agent/\(app\|main\)/' |
        xargs -r grep -Hn '\bagent_app\b'
)

[ "$status" -eq 0 ] && echo "layering holds"
exit "$status"
