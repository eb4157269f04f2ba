# shellcheck shell=bash
# What every script starts with: strict mode, the checkout as working directory, packages and building.

set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/../.."
readonly CHECKOUT=$PWD

say() { printf '%s\n' "$*" >&2; }

die() {
  say "${0##*/}: $*"
  exit 1
}

is_root() { ((EUID == 0)); }

# Runs a tool. With TOOL_LOG set, what it writes goes there instead, and a failure shows the end of it.
tool() {
  if [[ -z ${TOOL_LOG:-} ]]; then
    "$@"
    return
  fi
  if ! "$@" >>"$TOOL_LOG" 2>&1; then
    tail -n 20 "$TOOL_LOG" >&2
    die "this step failed; the whole of what the tools wrote is in $TOOL_LOG"
  fi
}

# Prints the comment at the head of the running script.
usage() { sed -n '2,/^[^#]/s/^# \?//p' "$CHECKOUT/scripts/${0##*/}"; }

# listed_packages SECTION...
listed_packages() {
  awk -v wanted=" $* " '
    /^\[.*\]$/ { chosen = index(wanted, " " substr($0, 2, length($0) - 2) " "); next }
    chosen && NF && !/^#/ { print $1 }' scripts/packages.txt
}

installed_packages() {
  dpkg-query --show --showformat '${db:Status-Status} ${Package}\n' | sed -n 's/^installed //p'
}

# install_packages SECTION...: installs what is missing of these sections of scripts/packages.txt.
install_packages() {
  if ! command -v dpkg-query >/dev/null; then
    say "This is not Debian: assuming that the equivalents of scripts/packages.txt are installed."
    return
  fi

  local missing sudo=()
  mapfile -t missing < <(comm -23 <(listed_packages "$@" | sort -u) <(installed_packages | sort -u))
  ((${#missing[@]} > 0)) || return 0

  if ! is_root; then
    command -v sudo >/dev/null || die "sudo is not available; as root, run: apt-get install ${missing[*]}"
    sudo=(sudo)
  fi
  if [[ -n ${TOOL_LOG:-} ]]; then
    say "Installing ${#missing[@]} Debian packages, which takes a few minutes the first time."
    printf 'Installing %s\n' "${missing[*]}" >>"$TOOL_LOG"
  else
    say "Installing ${missing[*]}"
  fi
  tool "${sudo[@]}" apt-get update -qq
  tool "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
}

# build_preset PRESET [OPTION...]: configures and builds in build/PRESET; the options go to `cmake --build`.
build_preset() {
  # Relative paths in the compiler cache's keys let several checkouts share it.
  export CCACHE_BASEDIR=$CHECKOUT CCACHE_NOHASHDIR=1
  tool cmake --preset "$1" >/dev/null
  tool cmake --build --preset "$@"
}
