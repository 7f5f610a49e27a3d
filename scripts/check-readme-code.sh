#!/usr/bin/env bash
# scripts/check-readme-code.sh [<repository root>]
#
# README.md shows its C++ code as whole files that the build compiles and runs
# (examples/readme/, target readme_example). Each ```cpp block of README.md starts
# with the line "// examples/readme/<file>: ..." and must equal that file; every
# file of examples/readme/ must be shown. Prints what differs and fails otherwise.
# ctest runs it as readme_code_blocks.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT

# Block n goes to $blocks/n; an unterminated block is an error.
awk -v dir="$blocks" '
  /^```cpp[[:space:]]*$/ && !inside { inside = 1; n++; out = dir "/" n; printf "" > out; next }
  /^```[[:space:]]*$/ && inside { inside = 0; close(out); next }
  inside { print >> out }
  END { if (inside) { print "README.md: a ```cpp block is not closed" > "/dev/stderr"; exit 1 } }
' README.md

failed=0
shown=()
for block in $(ls "$blocks" | sort -n); do
  first=$(head -n 1 "$blocks/$block")
  file=$(printf '%s\n' "$first" | sed -n 's|^// \(examples/readme/[A-Za-z0-9_]*\.[ch]pp\):.*|\1|p')
  if [ -z "$file" ]; then
    echo "README.md: C++ block $block does not start with \"// examples/readme/<file>: ...\": $first" >&2
    failed=1
    continue
  fi
  shown+=("$file")
  if [ ! -f "$file" ]; then
    echo "README.md: C++ block $block shows $file, which does not exist" >&2
    failed=1
  elif ! diff -u --label "$file" --label "README.md, C++ block $block" "$file" "$blocks/$block" >&2; then
    echo "README.md: C++ block $block differs from $file (above)" >&2
    failed=1
  fi
done

for file in examples/readme/*.cpp examples/readme/*.hpp; do
  [ -e "$file" ] || continue
  case " ${shown[*]-} " in
    *" $file "*) ;;
    *)
      echo "README.md: $file is not shown in a C++ block" >&2
      failed=1
      ;;
  esac
done

if [ "$failed" -ne 0 ]; then
  echo "README.md's C++ blocks and examples/readme/ differ" >&2
  exit 1
fi
echo "README.md's ${#shown[@]} C++ blocks equal their files in examples/readme/"
