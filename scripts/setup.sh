#!/usr/bin/env bash
# scripts/setup.sh demo|test
#
# Makes sure this machine has what building the demo (`demo`) or the whole test
# suite (`test`) needs. What is missing is installed with apt-get when running as
# root on a Debian-like system; otherwise the script names what to install and
# fails. It changes nothing when everything is there, so it is safe to run before
# every build (README's two commands do).
set -euo pipefail

usage() {
  echo "usage: $0 demo|test" >&2
  exit 2
}
[ $# -eq 1 ] || usage
case "$1" in
  demo | test) what=$1 ;;
  *) usage ;;
esac

# Each entry: "<Debian package>:<how to tell it is there>".
#   cmd:<name>          a command on PATH
#   file:<path...>      one of the files exists (globs allowed)
requirements=(
  "cmake:cmd:cmake"
  "g++:cmd:g++"
  "make:cmd:make"
)
if [ "$what" = test ]; then
  requirements+=(
    "libgtest-dev:file:/usr/lib/*/cmake/GTest/GTestConfig.cmake /usr/lib/cmake/GTest/GTestConfig.cmake /usr/local/lib/cmake/GTest/GTestConfig.cmake"
    "libgmock-dev:file:/usr/include/gmock/gmock.h /usr/local/include/gmock/gmock.h"
    "pkg-config:cmd:pkg-config"
    "binutils:cmd:nm"
    "git:cmd:git"
    "clang:cmd:clang++"
    "valgrind:cmd:valgrind"
  )
fi

present() {
  local kind=${1%%:*} what=${1#*:}
  case "$kind" in
    cmd) command -v "$what" >/dev/null 2>&1 ;;
    file)
      local candidate
      # Unquoted on purpose: the list holds globs.
      for candidate in $what; do
        [ -e "$candidate" ] && return 0
      done
      return 1
      ;;
  esac
}

missing=()
for requirement in "${requirements[@]}"; do
  package=${requirement%%:*}
  present "${requirement#*:}" || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  else
    echo "setup: building the $what needs these Debian packages, which are missing: ${missing[*]}" >&2
    if command -v apt-get >/dev/null 2>&1; then
      echo "setup: run this command as root, or install them first (as root: apt-get install ${missing[*]})" >&2
    else
      echo "setup: this is not a Debian-like system; install the equivalents with its package manager" >&2
    fi
    exit 1
  fi
fi

# Debian 12's cmake is 3.25.1; older ones cannot configure the project.
version=$(cmake --version | sed -n '1s/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
read -r major minor <<<"${version:-0 0}"
if [ "$major" -lt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -lt 25 ]; }; then
  echo "setup: cmake 3.25 or newer is needed; this one is $(cmake --version | head -1)" >&2
  exit 1
fi
echo "setup: everything the $what needs is installed"
