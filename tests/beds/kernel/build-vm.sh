#!/usr/bin/env bash
# Builds the kernel bed's VM: Debian's own kernel (the package linux-image-amd64
# points to, fetched with apt-get download) and an initramfs with busybox, the
# sound and 9p modules, delayline and the player with the libraries they load,
# and ALSA's configuration.
#   build-vm.sh <work dir> <delayline> <kbed_player>
# Leaves <work dir>/vmlinuz and <work dir>/initramfs.cpio.
set -euo pipefail
work="$1"
delayline="$2"
player="$3"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$work/dl"
work="$(cd "$work" && pwd)"

# The kernel package of the day, e.g. linux-image-6.1.0-58-amd64.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}
package="$(kernel_package)"
if [ -z "$package" ]; then
    apt-get update -qq
    package="$(kernel_package)"
fi
[ -n "$package" ] || { echo "build-vm: no linux-image package behind linux-image-amd64" >&2; exit 1; }

deb="$(ls "$work/dl/${package}"_*.deb 2>/dev/null | head -n 1 || true)"
if [ -z "$deb" ]; then
    rm -f "$work/dl"/*.deb
    # apt's sandbox user may not write here; the download itself still works.
    (cd "$work/dl" && apt-get download "$package" 2>&1 | grep -v "couldn't be accessed by user '_apt'" || true)
    deb="$(ls "$work/dl/${package}"_*.deb 2>/dev/null | head -n 1 || true)"
    [ -n "$deb" ] || { echo "build-vm: apt-get download $package failed" >&2; exit 1; }
fi
echo "build-vm: kernel package $(basename "$deb")"

kroot="$work/kernel"
if [ ! -f "$kroot/stamp" ] || [ "$(cat "$kroot/stamp")" != "$(basename "$deb")" ]; then
    rm -rf "$kroot"
    mkdir -p "$kroot"
    dpkg -x "$deb" "$kroot"
    basename "$deb" >"$kroot/stamp"
fi
version="$(ls "$kroot/lib/modules" | head -n 1)"
moddir="$kroot/lib/modules/$version"
cp "$kroot/boot/vmlinuz-$version" "$work/vmlinuz"

# A module's file and the modules it needs, dependencies first.
module_path() {
    local name="$1" alt
    alt="$(echo "$name" | tr _- -_)"
    find "$moddir/kernel" \( -name "$name.ko*" -o -name "$alt.ko*" \) | head -n 1
}
ordered=()
add_module() {
    local name="$1" path dep
    path="$(module_path "$name")"
    [ -n "$path" ] || { echo "build-vm: module $name not in $package" >&2; exit 1; }
    name="$(basename "$path")"
    name="${name%%.ko*}"
    for seen in "${ordered[@]:-}"; do [ "$seen" = "$name" ] && return 0; done
    for dep in $(modinfo -F depends "$path" | tr , ' '); do add_module "$dep"; done
    ordered+=("$name")
}
# Loaded at boot: the 9p share and the sound core. snd-aloop and snd-dummy are
# loaded (and reloaded with other parameters) by the case runner.
for m in virtio_pci 9pnet_virtio 9p snd-pcm snd-timer; do add_module "$m"; done
boot_modules=("${ordered[@]}")
for m in snd-aloop snd-dummy; do add_module "$m"; done

root="$work/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,share,lib/modules,usr/share}
cp "$(command -v busybox)" "$root/bin/busybox"
for name in "${ordered[@]}"; do
    path="$(module_path "$name")"
    case "$path" in
        *.ko.xz) xz -dc "$path" >"$root/lib/modules/$name.ko" ;;
        *.ko.zst) zstd -qdc "$path" >"$root/lib/modules/$name.ko" ;;
        *.ko.gz) gzip -dc "$path" >"$root/lib/modules/$name.ko" ;;
        *) cp "$path" "$root/lib/modules/$name.ko" ;;
    esac
done
printf '%s\n' "${boot_modules[@]}" >"$root/lib/modules/boot.order"

# The two programs and every library (and the loader) ldd lists for them.
cp "$delayline" "$root/bin/delayline"
cp "$player" "$root/bin/kbed_player"
for lib in $(ldd "$delayline" "$player" | awk '/=> \// { print $3 } /^\t\/.*ld-linux/ { print $1 }' | sort -u); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
done
# The loader is also looked for under /lib64 on this machine's layout.
if [ -e /lib64/ld-linux-x86-64.so.2 ] && [ ! -e "$root/lib64/ld-linux-x86-64.so.2" ]; then
    mkdir -p "$root/lib64"
    cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
fi

# ALSA's own configuration, without the drop-in hooks of sound servers
# installed on the host (they would load plugins the VM does not have).
cp -r /usr/share/alsa "$root/usr/share/alsa"
rm -rf "$root/usr/share/alsa/alsa.conf.d"
mkdir -p "$root/usr/share/alsa/alsa.conf.d"

install -m 0755 "$here/init.sh" "$root/init"
install -m 0755 "$here/run-cases.sh" "$root/bin/run-cases"

(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet >"$work/initramfs.cpio")
echo "build-vm: $work/vmlinuz ($version), $work/initramfs.cpio ($(du -h "$work/initramfs.cpio" | cut -f1))"
