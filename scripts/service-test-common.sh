# Shared by test.sh and the service tests (tests/service/): the Debian packages that booting the
# installed packages under a real systemd needs, installed when missing. mmdebstrap makes the
# container's root from Debian's packages, systemd-container gives systemd-nspawn, util-linux's
# nsenter runs commands inside the booted container, and git reads the 1.0.0 package's files
# from the history for the upgrade.
DOORLOCK_SERVICE_TEST_PACKAGES="mmdebstrap systemd-container util-linux git"

doorlock_install_service_test_packages() {
    DOORLOCK_PACKAGES="$DOORLOCK_SERVICE_TEST_PACKAGES" doorlock_install_packages
}
