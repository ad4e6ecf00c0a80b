#!/usr/bin/env bash
# Builds the desktop bed's VM from the kernel bed's: the same kernel and
# modules, busybox, and an /init that runs the sound servers of the host's
# /usr (shared into the VM read-only). Unpacks, without installing them, the
# Debian packages that cannot be installed beside PulseAudio (pipewire-alsa,
# pipewire-pulse), at the server's version.
#   build-vm.sh <kernel bed vm dir> <work dir>
# Leaves <work dir>/vmlinuz, <work dir>/initramfs.cpio and <work dir>/extras/.
set -euo pipefail
kvm="$(cd "$1" && pwd)"
mkdir -p "$2"
work="$(cd "$2" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
[ -f "$kvm/vmlinuz" ] && [ -d "$kvm/initramfs/lib/modules" ] ||
    { echo "build-vm: $kvm holds no kernel bed VM (target kernel_bed_vm)" >&2; exit 1; }

# The packages that conflict with installed ones, at the installed server's version.
version="$(dpkg-query -W -f='${Version}' pipewire-bin)"
extras="$work/extras"
if [ "$(cat "$extras/version" 2>/dev/null)" != "$version" ]; then
    rm -rf "$extras"
    mkdir -p "$extras/dl" "$extras/root"
    for package in pipewire-alsa pipewire-pulse; do
        # apt's sandbox user may not write here; the download itself still works.
        (cd "$extras/dl" && apt-get download -q "$package=$version" 2>&1 |
            grep -v "couldn't be accessed by user '_apt'" || true)
        deb="$(ls "$extras/dl/${package}"_*.deb 2>/dev/null | head -n 1 || true)"
        [ -n "$deb" ] || { echo "build-vm: apt-get download $package=$version failed" >&2; exit 1; }
        dpkg -x "$deb" "$extras/root"
    done
    rm -rf "$extras/dl"
    echo "$version" >"$extras/version"
fi
for file in usr/share/alsa/alsa.conf.d/50-pipewire.conf usr/share/alsa/alsa.conf.d/99-pipewire-default.conf \
            usr/share/pipewire/pipewire-pulse.conf; do
    [ -f "$extras/root/$file" ] || { echo "build-vm: $file missing from the unpacked packages" >&2; exit 1; }
done

cp "$kvm/vmlinuz" "$work/vmlinuz"
root="$work/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,lib/modules,etc-template}
cp "$kvm/initramfs/bin/busybox" "$root/bin/busybox"
cp "$kvm/initramfs/lib/modules/"* "$root/lib/modules/"

# What the VM's /etc needs from the host's: users, the loader's cache, the
# alternatives that /usr/bin links through. ALSA's and the servers' own
# configuration is written per case by the runner.
etc="$root/etc-template"
for file in passwd group nsswitch.conf ld.so.cache ld.so.conf ld.so.conf.d alternatives; do
    [ -e "/etc/$file" ] && cp -a "/etc/$file" "$etc/"
done
mkdir -p "$etc/alsa/conf.d"
echo 0123456789abcdef0123456789abcdef >"$etc/machine-id"

install -m 0755 "$here/init.sh" "$root/init"
(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet >"$work/initramfs.cpio")
echo "build-vm: $work/vmlinuz, $work/initramfs.cpio ($(du -h "$work/initramfs.cpio" | cut -f1)), extras $version"
