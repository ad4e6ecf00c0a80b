#!/usr/bin/env bash
# Boots the kernel bed's VM once and runs every case of one timing pass in it.
#   run-vm.sh <vm dir> <cases.tsv> <det|real> <out dir> <bound seconds>
# det:  qemu's -icount: guest time follows the instructions executed, so the
#       result does not depend on the host's load.
# real: guest time is the host's; each case runs three times (name@1..@3).
# Results land in <out dir>/results/<case>/ through a 9p share; the VM's
# console is <out dir>/console.log and the runner's log <out dir>/runner.log.
# The host kills the VM after <bound seconds>.
set -euo pipefail
vm="$1"
table="$2"
pass="$3"
out="$4"
bound="$5"

for file in "$vm/vmlinuz" "$vm/initramfs.cpio"; do
    [ -f "$file" ] || { echo "run-vm: $file missing: build the target kernel_bed_vm first" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out/results"

# The runner's columns: name setup kind device mode in out delay rate timeout.
awk -F'\t' -v pass="$pass" '
    /^#/ || NF < 11 { next }
    $2 != pass { next }
    {
        line = $3 FS $4 FS $5 FS $6 FS $7 FS $8 FS $9 FS $10 FS $11
        if (pass == "real") for (i = 1; i <= 3; ++i) print $1 "@" i FS line
        else print $1 FS line
    }' "$table" >"$out/cases.tsv"
echo "run-vm: $(wc -l <"$out/cases.tsv") runs in the $pass pass"

timing=()
[ "$pass" = det ] && timing=(-icount shift=0,sleep=off)
status=0
timeout -s KILL "$bound" qemu-system-x86_64 -nographic -no-reboot -m 1024 -smp 1 "${timing[@]}" \
    -kernel "$vm/vmlinuz" -initrd "$vm/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
    -virtfs "local,path=$out,mount_tag=share,security_model=none,id=share" -nic none \
    </dev/null >"$out/console.log" 2>&1 || status=$?
if [ "$status" -eq 137 ]; then
    echo "run-vm: the VM did not finish within $bound s and was killed" >&2
fi
cat "$out/runner.log" 2>/dev/null || true
grep -q "runner: done" "$out/runner.log" 2>/dev/null || {
    echo "run-vm: the runner did not finish (qemu status $status); console:" >&2
    tail -n 20 "$out/console.log" >&2
    exit 1
}
