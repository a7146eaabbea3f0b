# Shared by package.sh and the package tests: the Debian packages that making and checking the
# .deb needs besides the build's own (scripts/common.sh), installed when missing.
# dpkg-dev gives dpkg-shlibdeps, file lets CPack find the binaries, lintian, systemd
# (systemd-analyze) and desktop-file-utils check the package, its unit and its menu entry.
DOORLOCK_PACKAGING_PACKAGES="dpkg-dev file xz-utils lintian systemd desktop-file-utils"

doorlock_install_packaging_packages() {
    DOORLOCK_PACKAGES="$DOORLOCK_PACKAGING_PACKAGES" doorlock_install_packages
}
