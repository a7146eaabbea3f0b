# Shared by test.sh and package.sh: what the lock maker's Windows encoder library needs,
# installed when missing. The library is a 32-bit DLL, so Wine needs its 32-bit half (wine32,
# from the i386 architecture, added when absent); mingw-w64 builds the bridge and the test
# DLLs. A machine whose kernel runs no 32-bit programs runs the tests on 64-bit Wine
# (wine64) with 64-bit builds of the same sources (tests/encoder/wine/CMakeLists.txt).
DOORLOCK_WINE_PACKAGES="wine wine32:i386 wine64 gcc-mingw-w64-i686 g++-mingw-w64-i686 gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64"

doorlock_install_wine_packages() {
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "Adding the i386 architecture for wine32"
        dpkg --add-architecture i386
        # wine32:i386 is missing now, so the install below fetches the new package lists.
    fi
    DOORLOCK_PACKAGES="$DOORLOCK_WINE_PACKAGES" doorlock_install_packages
}

# What building the Wine encoder's bridge needs (package.sh): the 32-bit cross compiler only.
doorlock_install_wine_build_packages() {
    DOORLOCK_PACKAGES="gcc-mingw-w64-i686" doorlock_install_packages
}
