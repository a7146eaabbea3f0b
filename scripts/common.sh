# Shared by run.sh, test.sh and the fuzz script: the Debian packages the project needs,
# installed when missing, and the configure and build steps of one build directory.
# libclang-rt-dev holds libFuzzer and clang's sanitizer runtimes (clang only recommends it).
DOORLOCK_PACKAGES="cmake ninja-build g++ pkg-config qt6-base-dev qt6-tools-dev qt6-l10n-tools qt6-translations-l10n libsodium-dev libboost-dev libssl-dev libsqlite3-dev sqlite3 libsystemd-dev postgresql libpq-dev iproute2 \
libgtest-dev libgmock-dev clang libclang-rt-dev clang-format fonts-wqy-microhei xvfb xauth python3 nlohmann-json3-dev python3-jsonschema openssl"

doorlock_install_packages() {
    local missing=()
    local p
    for p in $DOORLOCK_PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q
        apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

# Configures one build directory: doorlock_configure DIR [cmake options...]
doorlock_configure() {
    local dir=$1
    shift
    cmake -S "$DOORLOCK_ROOT" -B "$DOORLOCK_ROOT/$dir" -G Ninja "$@" >/dev/null
}

# Configures and builds one build directory: doorlock_build DIR [cmake options...]
doorlock_build() {
    doorlock_configure "$@"
    cmake --build "$DOORLOCK_ROOT/$1" --parallel "$(nproc)"
}
