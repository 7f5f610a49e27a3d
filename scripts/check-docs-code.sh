#!/usr/bin/env bash
# scripts/check-docs-code.sh [<repository root>]
#
# The users' pages (README.md, docs/*.md, examples/bundle_providers/README.md) show
# example code that the build compiles and runs: examples/readme/ (target
# readme_example) and examples/bundle_providers/ (the provider bundles and their
# host, built against the real framework). On every page:
#   - a ```cpp block whose first line is "// <file>: ..." shows that whole file;
#   - a ```cpp block whose first line is "// <file>, in part ..." shows pieces of it:
#     the lines between "// ..." lines each appear in the file as they are, one
#     after the other, in the block's order;
#   - a ```cmake block whose first line is "# <file>: ..." shows that whole file, and
#     so do a ```json block after a line "`<file>`:" and a ```text block after a line
#     "`<file>`:" with <file> ending .map;
# with <file> in one of those two folders. Every other ```cpp block is an error;
# other ```cmake, ```json and ```text blocks are snippets and are not compared.
# Every file of the two folders (but their README.md) must be shown whole on some
# page. Prints what differs and fails otherwise.
# ctest runs it as docs_code_blocks.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT

pages=(README.md docs/*.md examples/bundle_providers/README.md)
folders='examples/(readme|bundle_providers)/[A-Za-z0-9_/]*'
failed=0
shown=()
excerpts=0

# isExcerpt <file> <block>: whether the block's pieces (its lines after the first,
# split at "// ..." lines) appear in <file> whole and in order.
isExcerpt() {
  awk '
    NR == FNR { line[++lines] = $0; next }
    FNR == 1 { next }
    /^[[:space:]]*\/\/ \.\.\.[[:space:]]*$/ { pieces++; next }
    { piece[pieces + 0, ++length_[pieces + 0]] = $0 }
    END {
      at = 1
      for (p = 0; p <= pieces; p++) {
        n = length_[p]
        if (n == 0) continue
        found = 0
        for (start = at; start + n - 1 <= lines && !found; start++) {
          same = 1
          for (k = 1; k <= n && same; k++) same = (line[start + k - 1] == piece[p, k])
          if (same) { found = 1; at = start + n }
        }
        if (!found) {
          printf "this piece is not in the file (in this order):\n" > "/dev/stderr"
          for (k = 1; k <= n; k++) print "  " piece[p, k] > "/dev/stderr"
          exit 1
        }
      }
    }
  ' "$1" "$2"
}

for page in "${pages[@]}"; do
  rm -f "$blocks"/*
  # Block n goes to $blocks/n.<language> (cpp, cmake, json or text), the last
  # non-blank line before it to $blocks/n.before; an unterminated block is an error.
  awk -v dir="$blocks" -v page="$page" '
    /^```(cpp|cmake|json|text)[[:space:]]*$/ && !inside {
      inside = 1; n++; language = substr($0, 4); sub(/[[:space:]]*$/, "", language)
      out = dir "/" n "." language; printf "" > out
      print before > (dir "/" n ".before"); close(dir "/" n ".before"); next
    }
    /^```/ && !inside { skipping = !skipping; next }
    /^```[[:space:]]*$/ && inside { inside = 0; close(out); next }
    inside { print >> out; next }
    !skipping && NF { before = $0 }
    END { if (inside) { print page ": a ```" language " block is not closed" > "/dev/stderr"; exit 1 } }
  ' "$page"

  for block in $(ls "$blocks" | sed -n 's/^\([0-9]*\)\.\(cpp\|cmake\|json\|text\)$/\1.\2/p' | sort -n); do
    number=${block%%.*}
    language=${block#*.}
    first=$(head -n 1 "$blocks/$block")
    part=
    case $language in
      cpp)
        file=$(printf '%s\n' "$first" | sed -En "s#^// ($folders\\.[ch]pp):.*#\\1#p")
        part=$(printf '%s\n' "$first" | sed -En "s#^// ($folders\\.[ch]pp), in part.*#\\1#p")
        ;;
      cmake) file=$(printf '%s\n' "$first" | sed -En "s#^\\# (examples/(readme|bundle_providers)/([A-Za-z0-9_-]+/)*CMakeLists\\.txt):.*#\\1#p") ;;
      json) file=$(sed -En "s#^\`($folders\\.json)\`:\$#\\1#p" "$blocks/$number.before") ;;
      text) file=$(sed -En "s#^\`($folders\\.map)\`:\$#\\1#p" "$blocks/$number.before") ;;
    esac
    if [ -n "$part" ]; then
      if [ ! -f "$part" ]; then
        echo "$page: cpp block $number shows part of $part, which does not exist" >&2
        failed=1
      elif ! isExcerpt "$part" "$blocks/$block"; then
        echo "$page: cpp block $number is not a part of $part (above)" >&2
        failed=1
      fi
      excerpts=$((excerpts + 1))
      continue
    fi
    if [ -z "$file" ]; then
      if [ "$language" != cpp ]; then
        continue  # a snippet
      fi
      echo "$page: cpp block $number names no file of examples/readme/ or examples/bundle_providers/: $first" >&2
      failed=1
      continue
    fi
    shown+=("$file")
    if [ ! -f "$file" ]; then
      echo "$page: $language block $number shows $file, which does not exist" >&2
      failed=1
    elif ! diff -u --label "$file" --label "$page, $language block $number" "$file" "$blocks/$block" >&2; then
      echo "$page: $language block $number differs from $file (above)" >&2
      failed=1
    fi
  done
done

while IFS= read -r file; do
  case " ${shown[*]-} " in
    *" $file "*) ;;
    *)
      echo "$file is not shown whole on any of ${pages[*]}" >&2
      failed=1
      ;;
  esac
done < <(find examples/readme examples/bundle_providers -type f ! -name README.md | sort)

if [ "$failed" -ne 0 ]; then
  echo "the pages' code blocks and examples/readme/, examples/bundle_providers/ differ" >&2
  exit 1
fi
echo "${#shown[@]} code blocks equal their files, and $excerpts show parts of them, on ${pages[*]}"
