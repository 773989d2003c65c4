#!/bin/sh
# Fails when a source folder includes from a folder of a higher layer (see the table of
# docs/building.md). Usage: layers_test.sh SOURCE_DIR
src="${1:?source directory}/src"
status=0
allowed() {
    case "$1" in
        base) echo "base" ;;
        platform) echo "base platform" ;;
        packet) echo "base packet" ;;
        socket) echo "base platform packet socket" ;;
        core) echo "base packet core" ;;
        client) echo "base platform packet socket core client" ;;
        server) echo "base platform packet socket core server" ;;
        *) echo "" ;;
    esac
}
for dir in "$src"/*/; do
    layer=$(basename "$dir")
    ok=$(allowed "$layer")
    if [ -z "$ok" ]; then
        echo "src/$layer: a folder with no layer in the table" >&2
        status=1
        continue
    fi
    for file in "$dir"*; do
        [ -f "$file" ] || continue
        grep -o '^#include "[a-z_]*/' "$file" | sed 's/^#include "//; s#/$##' | sort -u | while read -r used; do
            case " $ok " in
                *" $used "*) ;;
                *) echo "src/$layer/$(basename "$file") includes from $used/" >&2; echo bad ;;
            esac
        done
    done | grep -q bad && status=1
done
exit $status
