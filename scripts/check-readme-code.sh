#!/usr/bin/env bash
# scripts/check-readme-code.sh [<repository root>]
#
# README.md shows its example code as whole files that the build compiles and
# runs: examples/readme/ (target readme_example) and examples/bundle_providers/
# (the provider bundles and their host, built against the real framework). Each
# ```cpp block of README.md starts with the line "// <file>: ...", each ```cmake
# block that shows a file with "# <file>: ...", each ```json block follows a line
# "`<file>`:", and so does each ```text block that shows a linker version script
# (<file> ending .map), with <file> in one of those folders; each must equal its
# file, and every file of those folders must be shown. ```cmake and ```text blocks
# that name no file are snippets and are not compared. Prints what differs and
# fails otherwise.
# ctest runs it as readme_code_blocks.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT

# Block n goes to $blocks/n.<language> (cpp, cmake, json or text), the last non-blank
# line before it to $blocks/n.before; an unterminated block is an error.
awk -v dir="$blocks" '
  /^```(cpp|cmake|json|text)[[:space:]]*$/ && !inside {
    inside = 1; n++; language = substr($0, 4); sub(/[[:space:]]*$/, "", language)
    out = dir "/" n "." language; printf "" > out
    print before > (dir "/" n ".before"); close(dir "/" n ".before"); next
  }
  /^```/ && !inside { skipping = !skipping; next }
  /^```[[:space:]]*$/ && inside { inside = 0; close(out); next }
  inside { print >> out; next }
  !skipping && NF { before = $0 }
  END { if (inside) { print "README.md: a ```" language " block is not closed" > "/dev/stderr"; exit 1 } }
' README.md

folders='examples/(readme|bundle_providers)/[A-Za-z0-9_/]*'
failed=0
shown=()
for block in $(ls "$blocks" | sed -n 's/^\([0-9]*\)\.\(cpp\|cmake\|json\|text\)$/\1.\2/p' | sort -n); do
  number=${block%%.*}
  language=${block#*.}
  first=$(head -n 1 "$blocks/$block")
  case $language in
    cpp) file=$(printf '%s\n' "$first" | sed -En "s#^// ($folders\\.[ch]pp):.*#\\1#p") ;;
    cmake) file=$(printf '%s\n' "$first" | sed -En "s#^\\# (examples/(readme|bundle_providers)/([A-Za-z0-9_]+/)*CMakeLists\\.txt):.*#\\1#p") ;;
    json) file=$(sed -En "s#^\`($folders\\.json)\`:\$#\\1#p" "$blocks/$number.before") ;;
    text) file=$(sed -En "s#^\`($folders\\.map)\`:\$#\\1#p" "$blocks/$number.before") ;;
  esac
  if [ -z "$file" ]; then
    if [ "$language" = cmake ] || [ "$language" = text ]; then
      continue  # a snippet
    fi
    echo "README.md: $language block $number names no file of examples/readme/ or examples/bundle_providers/: $first" >&2
    failed=1
    continue
  fi
  shown+=("$file")
  if [ ! -f "$file" ]; then
    echo "README.md: $language block $number shows $file, which does not exist" >&2
    failed=1
  elif ! diff -u --label "$file" --label "README.md, $language block $number" "$file" "$blocks/$block" >&2; then
    echo "README.md: $language block $number differs from $file (above)" >&2
    failed=1
  fi
done

while IFS= read -r file; do
  case " ${shown[*]-} " in
    *" $file "*) ;;
    *)
      echo "README.md: $file is not shown in a code block" >&2
      failed=1
      ;;
  esac
done < <(find examples/readme examples/bundle_providers -type f | sort)

if [ "$failed" -ne 0 ]; then
  echo "README.md's code blocks and examples/readme/, examples/bundle_providers/ differ" >&2
  exit 1
fi
echo "README.md's ${#shown[@]} code blocks equal their files in examples/readme/ and examples/bundle_providers/"
