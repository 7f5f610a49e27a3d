#!/usr/bin/env bash
# Builds the CppMicroServices 3 framework from its release source archive and
# installs it into PREFIX:
#
#   scripts/build-cppmicroservices.sh ARCHIVE PREFIX
#
# It checks the archive's SHA-256, installs the Debian packages the build needs
# when run as root (and names them otherwise), builds without the framework's
# own tests, examples and documentation, and installs. The build is quiet: its
# log goes to PREFIX/.build-cppmicroservices.log and is printed only when a step
# fails. An install left by an earlier run from the same archive (the checksum
# is kept in PREFIX/.cppmicroservices-archive.sha256) is reused as it is.
#
# Jobs: CMAKE_BUILD_PARALLEL_LEVEL if set, otherwise every processor.
set -euo pipefail

# The one release the project is tested against.
expected_sha256=34900bf304a70b32bd5e9967ab18a38fd4849260ff2bf772ba366becebc52bad

if [ $# -ne 2 ]; then
  echo "usage: $0 ARCHIVE PREFIX" >&2
  exit 2
fi
if [ ! -f "$1" ]; then
  echo "$0: no archive at $1" >&2
  exit 1
fi
archive=$(realpath "$1")
mkdir -p "$2"
prefix=$(realpath "$2")
stamp=$prefix/.cppmicroservices-archive.sha256
log=$prefix/.build-cppmicroservices.log

if ! command -v sha256sum >/dev/null; then
  echo "$0: sha256sum (coreutils) is missing" >&2
  exit 1
fi
actual_sha256=$(sha256sum "$archive" | cut -d' ' -f1)
if [ "$actual_sha256" != "$expected_sha256" ]; then
  echo "$0: $archive has SHA-256 $actual_sha256, expected $expected_sha256" >&2
  exit 1
fi

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$actual_sha256" ] &&
  [ -f "$prefix/share/cppmicroservices3/cmake/CppMicroServicesConfig.cmake" ]; then
  echo "CppMicroServices: reusing the install in $prefix"
  exit 0
fi

# What the build needs: a compiler, CMake, xz for the archive and Boost's headers
# (Boost.Nowide replaces the bundled copy, a submodule the archive lacks).
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
command -v xz >/dev/null || need+=(xz-utils)
[ -f /usr/include/boost/nowide/config.hpp ] || need+=(libboost-dev)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "$0: missing packages: ${need[*]} (as root: apt-get install ${need[*]})" >&2
    exit 1
  fi
  echo "CppMicroServices: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update -q && apt-get install -y -q --no-install-recommends "${need[@]}"; } >"$log" 2>&1 ||
    { cat "$log" >&2; echo "$0: installing ${need[*]} failed" >&2; exit 1; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cppmicroservices-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
: >"$log"
step() {
  local what=$1
  shift
  echo "+ $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "$0: $what failed; the log above is kept in $log" >&2
    exit 1
  fi
}

echo "CppMicroServices: building $(basename "$archive") into $prefix"
step "unpacking" tar -xJf "$archive" -C "$work"
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'CppMicroServices-*' | head -n 1)
[ -n "$src" ] || { echo "$0: $archive holds no CppMicroServices-* directory" >&2; exit 1; }

# With US_USE_SYSTEM_BOOST the framework links a target `boost::boost`; Debian's
# Boost package calls it `Boost::boost`.
step "mending the Boost target name" sed -i 's/\bboost::boost\b/Boost::boost/' "$src/CMakeLists.txt"
grep -q 'Boost::boost' "$src/CMakeLists.txt" ||
  { echo "$0: the Boost target name was not where expected in $src/CMakeLists.txt" >&2; exit 1; }

# The release offers no switch for its compendium bundles (Declarative Services,
# Configuration Admin) or tools: with threading on they are always built.
step "configuring" cmake -S "$src" -B "$work/build" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DUS_BUILD_TESTING=OFF \
  -DUS_BUILD_EXAMPLES=OFF \
  -DUS_BUILD_DOC_HTML=OFF \
  -DUS_BUILD_DOC_MAN=OFF \
  -DUS_USE_SYSTEM_BOOST=ON \
  -DUS_ENABLE_THREADING_SUPPORT=ON \
  -DBUILD_SHARED_LIBS=ON
step "building" cmake --build "$work/build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
rm -f "$stamp"
step "installing" cmake --install "$work/build"
echo "$actual_sha256" >"$stamp"
echo "CppMicroServices: installed into $prefix"
