#!/usr/bin/env bash
# Boots the desktop bed's VM once and runs the rows of one stack in it, on
# deterministic guest time (qemu -icount: guest time follows the instructions
# executed, so the result does not depend on the host's load).
#   run-vm.sh <vm dir> <cases.tsv> <stack> <out dir> <delayline> <kbed_player> [rows]
# rows: names or extended regular expressions, comma-separated, matched whole
# (default: every row of the stack). Results land in <out dir>/results/<case>/
# through a 9p share; the console is <out dir>/console.log, the runner's log
# <out dir>/runner.log. The VM is killed after the rows' run time plus a margin.
set -euo pipefail
vm="$(cd "$1" && pwd)"
table="$2"
stack="$3"
out="$4"
delayline="$5"
player="$6"
rows="${7:-.*}"
here="$(cd "$(dirname "$0")" && pwd)"

for file in "$vm/vmlinuz" "$vm/initramfs.cpio" "$vm/extras/version"; do
    [ -f "$file" ] || { echo "run-vm: $file missing: build the target desktop_bed_vm first" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out/results" "$out/bin"
out="$(cd "$out" && pwd)"

# The runner's columns: name stack kind device mode in out delay rate seconds.
awk -F'\t' -v stack="$stack" -v rows="$rows" '
    BEGIN { n = split(rows, pattern, ",") }
    /^#/ || NF < 10 || $2 != stack { next }
    { for (i = 1; i <= n; ++i) if ($1 ~ ("^(" pattern[i] ")$")) { print $1 FS $2 FS $3 FS $4 FS $5 FS $6 FS $7 FS $8 FS $9 FS $10; next } }
' "$table" >"$out/cases.tsv"
count="$(wc -l <"$out/cases.tsv")"
[ "$count" -gt 0 ] || { echo "run-vm: no row of stack $stack matches $rows" >&2; exit 1; }
# Boot and the servers' first start, then each case: its run, its server's start and stop,
# twice over: guest time keeps to the instructions, but the host's time per
# instruction grows where the VM shares the cores (CI runs the three stacks
# beside a build). A hang within a case ends with that case's own timeout.
bound="$(awk -F'\t' '{ s += $10 + 40 } END { printf "%d", 2 * (s + 180) }' "$out/cases.tsv")"
echo "run-vm: $count rows of stack $stack, bound $bound s"

cp "$delayline" "$out/bin/delayline"
cp "$player" "$out/bin/kbed_player"
cp "$here/run-cases.sh" "$here/servers.sh" "$out/bin/"
echo "$vm/extras" >"$out/extras.path"

# Not seen as a VM: PulseAudio turns timer-based scheduling off in one (the
# CPU's hypervisor flag, firmware naming the emulator), PipeWire raises its
# smallest quantum.
neutral=(-cpu qemu64,-hypervisor
         -smbios type=0,vendor=Bed,version=1
         -smbios type=1,manufacturer=Bed,product=Bed
         -smbios type=2,manufacturer=Bed,product=Bed)
status=0
started=$(date +%s)
timeout -s KILL "$bound" qemu-system-x86_64 -nographic -no-reboot -m 2048 -smp 1 \
    -icount shift=0,sleep=off "${neutral[@]}" \
    -kernel "$vm/vmlinuz" -initrd "$vm/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
    -virtfs "local,path=/usr,mount_tag=usr,security_model=none,readonly=on,id=usr" \
    -virtfs "local,path=$vm/extras,mount_tag=extras,security_model=none,readonly=on,id=extras" \
    -virtfs "local,path=$out,mount_tag=share,security_model=none,id=share" -nic none \
    </dev/null >"$out/console.log" 2>&1 || status=$?
[ "$status" -eq 137 ] && echo "run-vm: the VM did not finish within $bound s and was killed" >&2
echo "run-vm: the VM ran $(($(date +%s) - started)) s"
cat "$out/runner.log" 2>/dev/null || true
grep -q "runner: done" "$out/runner.log" 2>/dev/null || {
    echo "run-vm: the runner did not finish (qemu status $status); console:" >&2
    tail -n 20 "$out/console.log" >&2
    exit 1
}
