#!/usr/bin/env bash
# Fetches Debian's pipewire-alsa (the ALSA plugin that makes the `pipewire` and
# `default` PCMs) and unpacks it into <dir>/root without installing it: it
# conflicts with the pulseaudio package, which the PulseAudio bed installs on
# the same machine. Writes <dir>/asound.conf, an ALSA configuration made of the
# package's own PCM definitions with the plugin libraries loaded from <dir>.
#   unpack_alsa_plugin.sh <dir>
set -euo pipefail

dir=$(realpath -m "$1")
root="$dir/root"
conf_dir="$root/usr/share/alsa/alsa.conf.d"

# The same version as the server: the plugin speaks the server's protocol.
version=$(dpkg-query -W -f='${Version}' pipewire-bin)

if [ ! -f "$dir/asound.conf" ] || [ "$(cat "$dir/version" 2>/dev/null)" != "$version" ]; then
    rm -rf "$root" "$dir/deb"
    mkdir -p "$dir/deb"
    # apt-get download leaves the file in the working directory.
    if ! (cd "$dir/deb" && apt-get download -q "pipewire-alsa=$version" >/dev/null 2>&1); then
        sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        $sudo apt-get update -qq
        (cd "$dir/deb" && apt-get download -q "pipewire-alsa=$version")
    fi
    dpkg -x "$dir"/deb/pipewire-alsa_*.deb "$root"
    echo "$version" > "$dir/version"
fi

pcm_plugin=$(find "$root" -name libasound_module_pcm_pipewire.so | head -n 1)
ctl_plugin=$(find "$root" -name libasound_module_ctl_pipewire.so | head -n 1)
for f in "$pcm_plugin" "$ctl_plugin" "$conf_dir/50-pipewire.conf" \
         "$conf_dir/99-pipewire-default.conf"; do
    [ -n "$f" ] && [ -f "$f" ] || { echo "unpack_alsa_plugin: $f missing from the package" >&2; exit 1; }
done

# Only the package's definitions: the machine's own alsa.conf would also load
# whatever other packages dropped into alsa.conf.d (the pulse plugin's hook).
# The library looks a PCM type's plugin up in its plugin directory unless
# pcm_type.<type> names the file.
cat > "$dir/asound.conf" <<EOF
# The pipewire and default PCMs of pipewire-alsa $version, unpacked in $root
<$conf_dir/50-pipewire.conf>
<$conf_dir/99-pipewire-default.conf>
pcm_type.pipewire {
	lib "$pcm_plugin"
}
ctl_type.pipewire {
	lib "$ctl_plugin"
}
EOF
echo "$dir/asound.conf"
