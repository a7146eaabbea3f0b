# Shared by test.sh and the Wine encoder's bench: what running the lock maker's Windows
# encoder library needs, installed when missing. The library is a 32-bit DLL, so Wine needs
# its 32-bit half (wine32, from the i386 architecture, added when absent); mingw-w64 builds
# the bridge program and the test DLL.
DOORLOCK_WINE_PACKAGES="wine wine32 gcc-mingw-w64-i686 g++-mingw-w64-i686"

doorlock_install_wine_packages() {
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "Adding the i386 architecture for wine32"
        dpkg --add-architecture i386
        # The package lists of the new architecture are fetched by the update below.
        dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed" ||
            DEBIAN_FRONTEND=noninteractive apt-get update -q
    fi
    DOORLOCK_PACKAGES="$DOORLOCK_WINE_PACKAGES" doorlock_install_packages
}
