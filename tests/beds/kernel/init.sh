#!/bin/busybox sh
# /init of the kernel bed's VM: mounts what the cases need, loads the sound
# core and the 9p share, runs the cases listed on the share, powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
for module in $(cat /lib/modules/boot.order); do
    insmod "/lib/modules/$module.ko" || echo "init: insmod $module failed"
done
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /share; then
    echo "init: share mounted; kernel $(uname -r)"
    run-cases /share/cases.tsv /share/results >/share/runner.log 2>&1
    echo "init: cases done"
    sync
    umount /share
else
    echo "init: no share"
fi
poweroff -f
