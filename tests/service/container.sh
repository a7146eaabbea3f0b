# A Debian 12 system booted under systemd-nspawn, for the service tests: the root tree made by
# mmdebstrap and kept under the build folder, booted on an overlay so that the kept tree never
# changes, commands run inside through nsenter on the container's PID 1.
#
# Sourced by service-tests.sh, which defines fail and skip. container_boot registers its own
# clean-up; the caller runs container_cleanup from its EXIT trap.

CONTAINER_SUITE=bookworm
# The Debian architectures of the root, comma-separated: amd64, and i386 beside it where the
# root needs 32-bit packages.
CONTAINER_ARCHITECTURES=amd64
# Bumped when the way the root is made changes, so that a kept root is made again.
CONTAINER_RECIPE=1

CONTAINER_WORK=
CONTAINER_NSPAWN_PID=
CONTAINER_PID=

# Makes the root tree in DIR with these Debian packages, unless DIR already holds a tree made
# from the same list by the same recipe. The list is written into the tree last, so that an
# interrupted run leaves a tree that is made again.
container_root() { # dir package...
    local dir=$1
    shift
    local wanted
    wanted=$(printf '%s\n' "recipe $CONTAINER_RECIPE" "suite $CONTAINER_SUITE" "architectures $CONTAINER_ARCHITECTURES" \
        $(printf '%s\n' "$@" | sort -u))
    if [ -f "$dir/root/.doorlock-packages" ] && [ "$(cat "$dir/root/.doorlock-packages")" = "$wanted" ]; then
        echo "root tree kept in $dir/root"
        return 0
    fi
    rm -rf "$dir/root" "$dir/root.new"
    mkdir -p "$dir"
    local list
    list=$(printf '%s\n' "$@" | sort -u | paste -sd, -)
    echo "making the root tree with mmdebstrap ($CONTAINER_SUITE, $CONTAINER_ARCHITECTURES: $list)"
    # The variant apt: Essential packages and apt; systemd and dbus to boot, the rest so that
    # apt installs the project's packages without the network.
    if ! mmdebstrap --quiet --variant=apt --architectures="$CONTAINER_ARCHITECTURES" --include="$list" \
        "$CONTAINER_SUITE" "$dir/root.new" > "$dir/mmdebstrap.log" 2>&1; then
        tail -n 30 "$dir/mmdebstrap.log" >&2
        rm -rf "$dir/root.new"
        return 1
    fi
    printf '%s\n' "$wanted" > "$dir/root.new/.doorlock-packages"
    mv "$dir/root.new" "$dir/root"
}

# Boots ROOT with an overlay in WORK (a new, empty folder) and waits until systemd has
# started every unit. Extra arguments go to systemd-nspawn. Returns 1, with the console
# output shown, when the container does not boot.
container_boot() { # root work nspawn-argument...
    local root=$1
    CONTAINER_WORK=$2
    shift 2
    mkdir -p "$CONTAINER_WORK/upper" "$CONTAINER_WORK/over" "$CONTAINER_WORK/merged"
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$CONTAINER_WORK/upper,workdir=$CONTAINER_WORK/over" \
        "$CONTAINER_WORK/merged" || return 1
    # No network of its own to the outside (the service's port never meets the host's), no
    # registration with a machine manager that may not run here, and the cgroup of the caller.
    systemd-nspawn --quiet --register=no --keep-unit --boot --private-network \
        --directory="$CONTAINER_WORK/merged" --machine=doorlock-test "$@" \
        < /dev/null > "$CONTAINER_WORK/console.log" 2>&1 &
    CONTAINER_NSPAWN_PID=$!
    local i pid
    for ((i = 0; i < 300; i++)); do
        kill -0 "$CONTAINER_NSPAWN_PID" 2> /dev/null || break
        for pid in $(ps -o pid= --ppid "$CONTAINER_NSPAWN_PID" 2> /dev/null); do
            if [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = systemd ]; then
                CONTAINER_PID=$pid
                break 2
            fi
        done
        sleep 0.1
    done
    if [ -z "$CONTAINER_PID" ]; then
        cat "$CONTAINER_WORK/console.log" >&2
        return 1
    fi
    # systemctl reaches systemd through its private socket, made early in the boot.
    for ((i = 0; i < 600; i++)); do
        in_container test -S /run/systemd/private 2> /dev/null && break
        kill -0 "$CONTAINER_NSPAWN_PID" 2> /dev/null || break
        sleep 0.1
    done
    local state
    state=$(in_container timeout 120 systemctl is-system-running --wait 2>&1) || true
    case $state in
        running | degraded) ;;
        *)
            cat "$CONTAINER_WORK/console.log" >&2
            echo "system state: $state" >&2
            return 1
            ;;
    esac
    [ "$state" = running ] || in_container systemctl --failed --no-legend >&2 || true
}

# Runs a command inside the booted container as root, in a clean environment.
in_container() {
    nsenter --target "$CONTAINER_PID" --mount --uts --ipc --net --pid --cgroup --root --wd \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root TERM=dumb "$@"
}

# Powers the container off (killed after 30 s), then removes its overlay.
container_cleanup() {
    if [ -n "$CONTAINER_NSPAWN_PID" ] && kill -0 "$CONTAINER_NSPAWN_PID" 2> /dev/null; then
        # SIGTERM asks systemd-nspawn for an orderly power-off of the container.
        kill -TERM "$CONTAINER_NSPAWN_PID" 2> /dev/null || true
        local i
        for ((i = 0; i < 300; i++)); do
            kill -0 "$CONTAINER_NSPAWN_PID" 2> /dev/null || break
            sleep 0.1
        done
        kill -KILL "$CONTAINER_NSPAWN_PID" 2> /dev/null || true
    fi
    [ -z "$CONTAINER_NSPAWN_PID" ] || wait "$CONTAINER_NSPAWN_PID" 2> /dev/null || true
    CONTAINER_NSPAWN_PID=
    CONTAINER_PID=
    if [ -n "$CONTAINER_WORK" ]; then
        if mountpoint -q "$CONTAINER_WORK/merged"; then
            umount "$CONTAINER_WORK/merged" || umount -l "$CONTAINER_WORK/merged" || true
        fi
        rm -rf "$CONTAINER_WORK"
        CONTAINER_WORK=
    fi
}
