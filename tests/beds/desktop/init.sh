#!/bin/busybox sh
# /init of the desktop bed's VM. Builds a root in memory around the host's /usr
# (shared read-only), with a writable /etc, /tmp, /run and home, runs the cases
# listed on the result share in it, and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /lib/modules/boot.order); do
    insmod "/lib/modules/$module.ko" || echo "init: insmod $module failed"
done
root=/newroot
mkdir -p $root
mount -t tmpfs -o size=1g tmpfs $root
mkdir -p $root/usr $root/proc $root/sys $root/dev $root/etc $root/tmp $root/run $root/root \
    $root/var/lib $root/var/tmp $root/share $root/modules
# cache=loose: the programs and libraries of /usr are mapped into memory.
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose,ro usr $root/usr; then
    echo "init: no /usr share"
    poweroff -f
fi
for dir in bin sbin lib lib32 lib64 libx32; do
    [ -e $root/usr/$dir ] && ln -s usr/$dir $root/$dir
done
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share $root/share; then
    echo "init: no result share"
    poweroff -f
fi
# The unpacked packages are seen at the same path as on the host.
extras="$(cat $root/share/extras.path 2>/dev/null)"
if [ -n "$extras" ]; then
    mkdir -p "$root$extras"
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose,ro extras "$root$extras" ||
        echo "init: no extras share"
fi
cp -a /etc-template/. $root/etc/
cp /lib/modules/*.ko $root/modules/
mount -t proc proc $root/proc
mount -t sysfs sysfs $root/sys
mount -t devtmpfs devtmpfs $root/dev
mkdir -p $root/dev/shm $root/dev/pts
mount -t tmpfs tmpfs $root/dev/shm
mount -t devpts devpts $root/dev/pts
chmod 1777 $root/tmp $root/var/tmp
echo "init: root ready; kernel $(uname -r)"
chroot $root /usr/bin/env -i PATH=/usr/sbin:/usr/bin HOME=/root \
    /usr/bin/bash /share/bin/run-cases.sh /share/cases.tsv /share/results >$root/share/runner.log 2>&1
echo "init: cases done"
sync
umount $root/share
poweroff -f
