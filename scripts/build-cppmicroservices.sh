#!/usr/bin/env bash
# Builds the CppMicroServices 3.8.12 framework from its release source and
# installs it into PREFIX:
#
#   scripts/build-cppmicroservices.sh SOURCE PREFIX
#
# SOURCE is the release as a user gets it: the source archive from the project's
# releases page (.tar.gz, .tgz, .tar.xz, .txz, .tar.bz2, .tbz2 or .zip), the tree
# it unpacks to, or a git checkout of the tag v3.8.12. An archive whose SHA-256 is
# one of the known ones below is the release; any other source must be a
# CppMicroServices tree whose VERSION file says 3.8.12. PREFIX should last as long
# as what is built against it: an installed package built against the framework
# refers to PREFIX (for example /opt/cppmicroservices-3.8.12, not a cache folder).
#
# It installs the Debian packages the build needs when run as root (and names
# them otherwise), builds without the framework's own tests, examples and
# documentation, and installs, printing a line per stage and the build's
# progress; the full log goes to PREFIX/.build-cppmicroservices.log and is printed
# when a step fails. An install left by an earlier run from the same source is
# reused as it is: the same archive, or any source that unpacks to the same
# files (PREFIX/.cppmicroservices-source records both).
#
# Jobs: CMAKE_BUILD_PARALLEL_LEVEL if set, otherwise every processor.
set -euo pipefail

version=3.8.12
tag_commit=c331a00afb5b7fd6aa81f325585d68df05d58775
# SHA-256 of archives known to hold the tagged tree: "<sha256> <what it is>".
known_archives=(
  "34900bf304a70b32bd5e9967ab18a38fd4849260ff2bf772ba366becebc52bad CppMicroServices-3.8.12.tar.xz, the tagged tree without its submodules"
)
releases_page=https://github.com/CppMicroServices/CppMicroServices/releases/tag/v$version
archive_url=https://github.com/CppMicroServices/CppMicroServices/archive/refs/tags/v$version.tar.gz

name=$(basename "$0")
say() { echo "CppMicroServices: $*"; }
where_to_get_it() {
  cat >&2 <<EOF
$name: CppMicroServices $version is on its releases page, $releases_page
  download its source archive ($archive_url, or the .zip beside it),
  or clone it: git clone --branch v$version https://github.com/CppMicroServices/CppMicroServices.git
  then: $name <the archive, or the tree> <prefix, e.g. /opt/cppmicroservices-$version>
EOF
}
refuse() {
  echo "$name: $*" >&2
  where_to_get_it
  exit 1
}

if [ $# -ne 2 ]; then
  echo "usage: $name SOURCE PREFIX" >&2
  echo "  SOURCE: the CppMicroServices $version source archive (.tar.gz, .tar.xz, .tar.bz2, .zip), its tree, or a git checkout" >&2
  echo "  PREFIX: where to install it; choose a lasting place, e.g. /opt/cppmicroservices-$version" >&2
  where_to_get_it
  exit 2
fi

# need <package>:<command or file>...: installs what is missing when run as root,
# names it and fails otherwise.
need() {
  local missing=() entry what
  for entry in "$@"; do
    what=${entry#*:}
    if [ "${what:0:1}" = / ]; then
      [ -e "$what" ] || missing+=("${entry%%:*}")
    else
      command -v "$what" >/dev/null || missing+=("${entry%%:*}")
    fi
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$name: missing packages: ${missing[*]} (as root: apt-get install ${missing[*]})" >&2
    exit 1
  fi
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  local apt_log
  apt_log=$(mktemp)
  { apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$apt_log" 2>&1 ||
    { cat "$apt_log" >&2; echo "$name: installing ${missing[*]} failed" >&2; exit 1; }
  rm -f "$apt_log"
}
# CMake unpacks every kind of archive.
need cmake:cmake coreutils:sha256sum

given=$1
if [ -d "$given" ]; then
  kind=tree
elif [ -f "$given" ]; then
  case "${given,,}" in
    *.tar.gz | *.tgz | *.tar.xz | *.txz | *.tar.bz2 | *.tbz2 | *.tbz | *.zip | *.tar) kind=archive ;;
    *) refuse "$given is neither a directory nor a source archive (.tar.gz, .tgz, .tar.xz, .txz, .tar.bz2, .tbz2, .zip)" ;;
  esac
else
  refuse "no source archive or tree at $given"
fi
source_path=$(realpath "$given")
mkdir -p "$2"
prefix=$(realpath "$2")
stamp=$prefix/.cppmicroservices-source
config=$prefix/share/cppmicroservices3/cmake/CppMicroServicesConfig.cmake

installed_from() {  # whether the stamp records this line, and the install is there
  [ -f "$config" ] && [ -f "$stamp" ] && grep -qxF "$1" "$stamp"
}
# Earlier versions of this script recorded the archive's checksum alone.
legacy_stamp=$prefix/.cppmicroservices-archive.sha256
if [ -f "$legacy_stamp" ] && [ ! -f "$stamp" ]; then
  echo "archive $(cat "$legacy_stamp")" >"$stamp"
fi

archive_sha256=""
if [ "$kind" = archive ]; then
  archive_sha256=$(sha256sum "$source_path" | cut -d' ' -f1)
  if installed_from "archive $archive_sha256"; then
    say "reusing the install in $prefix (built from this archive)"
    exit 0
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cppmicroservices-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Until the build starts, the log is the work folder's: a reused install keeps its own.
log=$work/unpack.log
started=$SECONDS
# step <what> <command...>: runs the command with its output in the log.
step() {
  local what=$1
  shift
  echo "+ $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    if [[ $log == "$work"/* ]]; then
      echo "$name: $what failed (the log is above)" >&2
    else
      echo "$name: $what failed; the log above is kept in $log" >&2
    fi
    exit 1
  fi
}

# The tree is copied (an archive unpacked) into the work folder: the build mends
# one file of it, and a user's tree stays as it was.
mkdir "$work/unpacked"
if [ "$kind" = archive ]; then
  say "unpacking $(basename "$source_path")"
  if ! cmake -E chdir "$work/unpacked" cmake -E tar xf "$source_path" >>"$log" 2>&1; then
    cat "$log" >&2
    refuse "$given could not be unpacked: a damaged or partial download? Download it again"
  fi
else
  say "copying the tree $source_path"
  step "copying $source_path" tar -C "$source_path" --exclude=./.git -cf "$work/tree.tar" .
  mkdir "$work/unpacked/tree"
  step "copying $source_path" tar -C "$work/unpacked/tree" -xf "$work/tree.tar"
  rm -f "$work/tree.tar"
fi
# The archives hold one top folder (CppMicroServices-3.8.12/); a tree is its own top.
src=""
for candidate in "$work/unpacked" "$work/unpacked"/*/; do
  if [ -f "$candidate/VERSION" ] && [ -f "$candidate/CMakeLists.txt" ]; then
    src=${candidate%/}
    break
  fi
done
[ -n "$src" ] && grep -q '^project(CppMicroServices ' "$src/CMakeLists.txt" ||
  refuse "$given holds no CppMicroServices source tree (a CMakeLists.txt with project(CppMicroServices, and a VERSION file): another project, or a partial download"
found_version=$(head -n 1 "$src/VERSION" | tr -d '[:space:]')
[ "$found_version" = "$version" ] ||
  refuse "$given is CppMicroServices $found_version; this project is built and tested against $version"

known=""
if [ -n "$archive_sha256" ]; then
  for entry in "${known_archives[@]}"; do
    [ "${entry%% *}" = "$archive_sha256" ] && known=${entry#* }
  done
fi
if [ -n "$known" ]; then
  say "the archive is the known $known (SHA-256 $archive_sha256)"
elif [ "$kind" = tree ] && [ -e "$source_path/.git" ] && command -v git >/dev/null; then
  commit=$(git -C "$source_path" rev-parse HEAD 2>/dev/null || echo unknown)
  if [ "$commit" = "$tag_commit" ]; then
    say "a checkout of v$version (commit $commit)"
  else
    say "warning: a checkout at commit $commit, not v$version's $tag_commit; its VERSION file says $version"
  fi
else
  say "version $found_version, from its VERSION file (no known checksum for this source)"
fi

# What identifies the source: every file's path and contents, whatever the archive.
tree_sha256=$(cd "$src" && find . \( -type f -o -type l \) -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if installed_from "tree $tree_sha256"; then
  [ -z "$archive_sha256" ] || echo "archive $archive_sha256" >>"$stamp"
  say "reusing the install in $prefix (built from the same files)"
  exit 0
fi

# What the build needs beyond CMake: a compiler and Boost's headers (Boost.Nowide
# replaces the bundled copy, a submodule the release archives lack).
need g++:g++ make:make libboost-dev:/usr/include/boost/nowide/config.hpp

# With US_USE_SYSTEM_BOOST the framework links a target `boost::boost`; Debian's
# Boost package calls it `Boost::boost`.
step "mending the Boost target name" sed -i 's/\bboost::boost\b/Boost::boost/' "$src/CMakeLists.txt"
grep -q 'Boost::boost' "$src/CMakeLists.txt" ||
  { echo "$name: the Boost target name was not where expected in $src/CMakeLists.txt" >&2; exit 1; }

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
log=$prefix/.build-cppmicroservices.log
cat "$work/unpack.log" >"$log"
say "configuring (the full log: $log)"
# The release offers no switch for its compendium bundles (Declarative Services,
# Configuration Admin) or tools: with threading on they are always built.
step "configuring" cmake -S "$src" -B "$work/build" -G "Unix Makefiles" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DUS_BUILD_TESTING=OFF \
  -DUS_BUILD_EXAMPLES=OFF \
  -DUS_BUILD_DOC_HTML=OFF \
  -DUS_BUILD_DOC_MAN=OFF \
  -DUS_USE_SYSTEM_BOOST=ON \
  -DUS_ENABLE_THREADING_SUPPORT=ON \
  -DBUILD_SHARED_LIBS=ON

# The build's own percentage, a line each time it passes a tenth.
say "building with $jobs jobs"
echo "+ cmake --build $work/build -j $jobs" >>"$log"
shown=0
if ! cmake --build "$work/build" -j "$jobs" 2>&1 | while IFS= read -r line; do
  printf '%s\n' "$line" >>"$log"
  if [[ $line =~ ^\[\ *([0-9]+)%\] ]] && [ $((BASH_REMATCH[1] / 10 * 10)) -gt "$shown" ]; then
    shown=$((BASH_REMATCH[1] / 10 * 10))
    say "building: $shown% ($((SECONDS - started)) s)"
  fi
done; then
  cat "$log" >&2
  echo "$name: building failed; the log above is kept in $log" >&2
  exit 1
fi

say "installing into $prefix"
rm -f "$stamp" "$legacy_stamp"
step "installing" cmake --install "$work/build"
{
  echo "tree $tree_sha256"
  [ -z "$archive_sha256" ] || echo "archive $archive_sha256"
} >"$stamp"
say "installed into $prefix in $((SECONDS - started)) s"
