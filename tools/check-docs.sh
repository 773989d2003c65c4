#!/usr/bin/env bash
# Checks the documentation:
#   - every C++ block of README.md and docs/*.md is found, as it stands, in a file under
#     examples/ (those are built, and run by the test suite), so no shown code goes stale;
#   - every relative link of README.md and docs/*.md names a file that exists, and its
#     #anchor a heading of that file;
#   - the README's package line lists exactly the packages .ci/run installs;
#   - unless --text: the reference builds with Doxygen without a single warning
#     (the docs target, in build/docs).
# Usage: tools/check-docs.sh [--text]
set -euo pipefail
cd "$(dirname "$0")/.."
text_only=0
if [ "${1:-}" = "--text" ]; then text_only=1; fi
status=0
fail() {
  echo "check-docs: $*" >&2
  status=1
}

pages=(README.md docs/*.md)
examples=$(find examples -name '*.cpp' -o -name '*.h' | sort)

# C++ blocks, each into a file of its own, then looked for in the examples.
blocks="$(mktemp -d)"
trap 'rm -rf "$blocks"' EXIT
for page in "${pages[@]}"; do
  awk -v dir="$blocks" -v page="$(basename "$page" .md)" '
    /^ *```cpp *$/ { inside = 1; indent = index($0, "`") - 1; n++; file = sprintf("%s/%s.%d", dir, page, n); printf "" > file; next }
    /^ *```/ && inside { inside = 0; close(file); next }
    inside { print substr($0, indent + 1) >> file }' "$page"
done
for block in "$blocks"/*; do
  [ -e "$block" ] || continue
  found=0
  for source in $examples; do
    if want="$(cat "$block")" awk 'BEGIN { RS = "\001"; want = ENVIRON["want"] }
        { if (index($0, want) > 0) found = 1 } END { exit !found }' "$source"; then
      found=1
      break
    fi
  done
  if [ "$found" -eq 0 ]; then
    fail "a C++ block of $(basename "$block" | sed 's/\.\([0-9]*\)$/.md (block \1)/') is in no file under examples/:"
    sed 's/^/    /' "$block" >&2
  fi
done

# Relative links: [text](path) and [text](path#anchor), from the page's own folder.
for page in "${pages[@]}"; do
  dir=$(dirname "$page")
  while read -r link; do
    target=${link%%#*}
    case "$link" in http://*|https://*|mailto:*) continue ;; esac
    if [ -n "$target" ] && [ ! -e "$dir/$target" ]; then
      fail "$page links to $target, which does not exist"
      continue
    fi
    # An anchor must be a heading of the page linked to (as the web views name them).
    case "$link" in *#*) ;; *) continue ;; esac
    anchor=${link#*#}
    file="$dir/${target:-$(basename "$page")}"
    if ! sed -n 's/^#\{1,6\} *//p' "$file" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g' | grep -qx -- "$anchor"; then
      fail "$page links to $link, but ${file#./} has no such heading"
    fi
  done < <(grep -o '\]([^)]*)' "$page" | sed 's/^](//; s/)$//')
done

# The packages a fresh machine needs: the README's apt-get line against .ci/run.
ci=$(sed -n 's/^packages+\{0,1\}=(\(.*\))$/\1/p' .ci/run | tr ' ' '\n' | sed '/^$/d' | sort -u)
readme=$(sed -n 's/^\*\*Packages\*\*: //p' README.md | grep -o '`[^`]*`' | tr -d '`' | sort -u)
if [ -z "$readme" ]; then
  fail "README.md has no '**Packages**: \`name\` ...' line"
elif [ "$ci" != "$readme" ]; then
  fail "the README's package line and .ci/run differ:"
  diff <(echo "$readme") <(echo "$ci") | sed -n 's/^</    only in README.md:/p; s/^>/    only in .ci\/run:/p' >&2
fi

if [ "$text_only" -eq 0 ]; then
  command -v doxygen >/dev/null || { echo "check-docs: doxygen is not installed" >&2; exit 2; }
  # shellcheck source=tools/build-settings.sh
  . tools/build-settings.sh
  cmake -S . -B build/docs "${generator[@]}" -DRUDP_BUILD_TESTS=OFF -DRUDP_BUILD_TOOLS=OFF \
    -DRUDP_BUILD_BENCH=OFF >/dev/null
  cmake --build build/docs --target docs || fail "the reference has Doxygen warnings (above)"
fi
if [ "$status" -eq 0 ]; then echo "check-docs: documentation checked"; fi
exit "$status"
