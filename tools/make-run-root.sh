#!/usr/bin/env bash
# Lays out a sandbox system root for running Quorix off the device.
#   make-run-root.sh ROOT BUILD_DIR
set -euo pipefail
root=$1
build=$2
mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/local/bin" "$root/etc/network" "$root/etc/systemd" \
         "$root/tmp" "$root/var/lib/misc" "$root/opt/TalvoTechnologies/Quorix"
# The root helper identifies its parent by its entry in the real process table.
[ -e "$root/proc" ] || ln -s /proc "$root/proc"

# Harmless programs that only read: the real ones.
for p in pidof readelf zip pgrep ping sleep; do
  real=$(command -v "$p" || true)
  for dir in usr/bin; do
    [ -n "$real" ] && ln -sf "$real" "$root/$dir/$p"
  done
done

# Programs that would change the machine: stubs that only say what they were asked.
stub() {
  cat > "$1" <<STUB
#!/bin/sh
echo "[sandbox] $(basename "$1") \$*" >&2
exit 0
STUB
  chmod 755 "$1"
}
for p in timedatectl dpkg apt-get systemd-run bash mv chmod; do stub "$root/usr/bin/$p"; done
# systemctl only says what it was asked, but reports the GigE Vision discovery service
# (platform/gvbeacon, which the run command starts) active while it runs.
mkdir -p "$root/run"
cat > "$root/usr/bin/systemctl" <<STUB
#!/bin/sh
if [ "\$1" = is-active ]; then
  case "\$2" in
    gvbeacon@*)
      pid=\$(cat "$(cd "$root" && pwd)/run/gvbeacon.pid" 2>/dev/null)
      if [ -n "\$pid" ] && kill -0 "\$pid" 2>/dev/null; then echo active; else echo inactive; fi
      exit 0 ;;
  esac
fi
echo "[sandbox] systemctl \$*" >&2
exit 0
STUB
chmod 755 "$root/usr/bin/systemctl"
for p in ifup ifdown runuser reboot shutdown; do stub "$root/usr/sbin/$p"; done
stub "$root/usr/local/bin/jupyter-lab"
[ -f "$root/etc/network/interfaces" ] || printf 'auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n' > "$root/etc/network/interfaces"

# Main settings file of the sandbox: unprivileged web ports, and the log and change report
# written at exit (into run-root/opt/TalvoTechnologies/Quorix/logs and .../reports). An
# existing file is left as the program last saved it.
# A new sandbox takes QUORIX_HTTP_PORT and QUORIX_HTTPS_PORT, else the first pair of free
# ports from 8080 and 8443 on, so that another checkout's running program keeps its own.
settings="$root/opt/TalvoTechnologies/Quorix/.quorix"
mkdir -p "$settings"
port_in_use() {
  ss -Htln "sport = :$1" 2>/dev/null | grep -q .
}
if [ ! -f "$settings/Quorix.ini" ]; then
  http=${QUORIX_HTTP_PORT:-}
  https=${QUORIX_HTTPS_PORT:-}
  if [ -z "$http" ] || [ -z "$https" ]; then
    for ((step = 0; step < 100; ++step)); do
      http=$((8080 + step)) https=$((8443 + step))
      port_in_use "$http" || port_in_use "$https" || break
    done
  fi
  cat > "$settings/Quorix.ini" <<INI
{
	"Settings" :
	{
		"SaveAtExit" : true,
		"WebServicePort" : $http,
		"WebServicePortHttps" : $https,
		"Processing" :
		{
			"Process0" : true
		}
	}
}
INI
fi

# The virtual camera replays the sample images the build draws; the camera module file
# of the sandbox points it at them.
install="$root/opt/TalvoTechnologies/Quorix"
if [ -d "$build/samples/images/sequence" ]; then
  mkdir -p "$install/images/sequence"
  cp -f "$build"/samples/images/sequence/*.png "$install/images/sequence/"
fi
# The sample plug-in PinCheck in the procedure folder, run by processing step 0 of a new
# sandbox: it mirrors digital inputs 0 and 1 of the simulated I/O box onto outputs 0 and 1.
if [ -f "$build/procedures/libPinCheck.so" ]; then
  mkdir -p "$install/procedures"
  cp -f "$build/procedures/libPinCheck.so" "$install/procedures/"
  [ -f "$settings/Process0.procset" ] || cat > "$settings/Process0.procset" <<'PROCSET'
{
	"Processing" :
	{
		"Mode" : 1,
		"ProcedureName" : "PinCheck",
		"ProcedurePath" : "procedures"
	}
}
PROCSET
fi

# Changes one section of a module file of the sandbox (made when missing or unreadable) and
# writes the file back, aside and renamed, only when the change says so. Standard input is
# the change: Python code that edits `section` (a dict) and sets `changed`.
edit_module_file() {
  python3 - "$1" "$2" "$(cat)" <<'PY'
import json, os, sys
path, name, change = sys.argv[1:4]
try:
    with open(path) as f:
        document = json.load(f)
except (OSError, ValueError):
    document = {}
if not isinstance(document, dict):
    document = {}
section = document.get(name)
if not isinstance(section, dict):
    section = document[name] = {}
scope = {"section": section, "changed": False}
exec(change, scope)
if scope["changed"]:
    with open(path + ".new", "w") as f:
        json.dump(document, f, indent="\t")
    os.replace(path + ".new", path)
PY
}

# There is no image sensor in the sandbox: the camera module file always selects the
# virtual camera (other values in it are kept as the program saved them).
edit_module_file "$settings/default.camset" Camera <<'PY'
VIRTUAL_CAMERA = 26
if section.get("IsVirtual") is not True or not section.get("FilePath") or "CameraModel" not in section:
    section["IsVirtual"] = True
    section["FilePath"] = section.get("FilePath") or "sequence"
    section["CameraModel"] = section.get("CameraModel", VIRTUAL_CAMERA)
    changed = True
# The sample images' size as the area of interest, unless one is set: with the virtual
# camera's model already chosen the sensor defaults are not taken, and an empty area would
# be widened only to the smallest frame the event-video encoder takes.
if not section.get("Right"):
    section.update({"Left": 0, "Right": 639, "Top": 0, "Bottom": 479})
    changed = True
PY

# The event-video recorder (its encoder stand-in lies beside the program in the build
# folder) saves a video on a pulse at input 0 of the simulated I/O box, unless the
# recorder's module file of the sandbox says otherwise:
#   echo "pulse 0 100" > run-root/pkr-control
edit_module_file "$settings/default.kvrset" KVR <<'PY'
if "EventExternal" not in section:
    section["IsEnabled"] = True
    section["EventExternal"] = True
    section["EventPin"] = 0
    changed = True
PY

# As root the program hands its files to the unprivileged user once its ports are bound;
# in the sandbox that user must be able to write what the program writes.
chmod -R a+rwX "$install" "$root/tmp"
