# Sourced by scripts/run and scripts/test: installs the Debian packages the build needs,
# and only when one of them is missing, so a warm start costs one dpkg-query.
# What building needs; scripts/test adds what the tests need.
nusk_packages=(g++ cmake ninja-build pkg-config python3 ca-certificates ccache
  libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libreadline-dev libtomlplusplus-dev libgtest-dev
  libutf8proc-dev)
nusk_test_packages=(clang libclang-rt-14-dev dpkg-dev file groff-base man-db bash-completion zsh openssl
  iproute2 nftables strace clang-format-14 clang-tidy-14)

nusk_install_deps() {
  local missing=() pkg status
  for pkg in "${nusk_packages[@]}" "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing missing packages: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
  nusk_use_ccache
}

# Compiles go through ccache, so that a clone built before on this machine (a fresh clone in CI,
# say) takes its objects from the cache. Paths under the clone are hashed relative to it, so that
# clones in different folders share the entries. Settings already in the environment win.
nusk_use_ccache() {
  command -v ccache >/dev/null || return 0
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
}
