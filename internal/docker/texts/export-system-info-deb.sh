#!/bin/bash
# Writes /tmp/system_info.json: kernel, distribution, boot parameters, Python and SELinux state
# of the image.
set -e

out=/tmp/system_info.json

# A JSON string of $1: backslashes, quotes and line ends escaped, other control characters
# dropped.
json_string() {
  local s="$1"
  s="${s//\\/\\\\}"
  s="${s//\"/\\\"}"
  s="${s//$'\t'/\\t}"
  s="${s//$'\n'/\\n}"
  s="${s//$'\r'/\\r}"
  s="$(printf '%s' "$s" | tr -d '\000-\010\013\014\016-\037')"
  printf '"%s"' "$s"
}

# The value of key $1 in /etc/os-release, quotes removed.
os_value() {
  [ -r /etc/os-release ] || return 0
  sed -n "s/^$1=//p" /etc/os-release | head -n 1 | tr -d "\"'"
}

kernel_version=""
if command -v dpkg > /dev/null 2>&1; then
  kernel_version="$(dpkg -l 2> /dev/null | awk '$1 == "ii" && $2 ~ /^linux-image-[0-9]/ { print $3; exit }' | sed 's/^[0-9]*://')" || kernel_version=""
fi
if [ -z "$kernel_version" ]; then
  for d in /lib/modules/*; do
    if [ -e "$d" ]; then
      kernel_version="${d##*/}"
      break
    fi
  done
fi
kernel_version="${kernel_version:-unknown}"

python_version=""
if command -v python3 > /dev/null 2>&1; then
  python_version="$(python3 --version 2>&1 | awk '{ print $2 }')" || python_version=""
fi
python_version="${python_version:-not installed}"

boot_parameters=""
if [ -r /proc/cmdline ]; then
  boot_parameters="$(cat /proc/cmdline)"
elif [ -f /boot/grub/grub.cfg ]; then
  boot_parameters="$(grep -m 1 'linux.*vmlinuz' /boot/grub/grub.cfg || true)"
fi

if command -v getenforce > /dev/null 2>&1; then
  if selinux="$(getenforce 2> /dev/null)"; then selinux="${selinux,,}"; else selinux=unknown; fi
elif [ -f /etc/selinux/config ]; then
  if selinux="$(sed -n 's/^SELINUX=//p' /etc/selinux/config | head -n 1)"; then selinux="${selinux,,}"; else selinux=unknown; fi
else
  selinux=disabled
fi

cat > "$out" << JSON
{
  "kernel_version": $(json_string "$kernel_version"),
  "os": {
    "name": $(json_string "$(os_value NAME)"),
    "version": $(json_string "$(os_value VERSION_ID)"),
    "family": "Debian",
    "description": $(json_string "$(os_value PRETTY_NAME)"),
    "pkg_mgr": "apt"
  },
  "boot_parameters": $(json_string "$boot_parameters"),
  "python_version": $(json_string "$python_version"),
  "selinux": {
    "status": $(json_string "$selinux")
  }
}
JSON

if command -v jq > /dev/null 2>&1; then
  jq '.' "$out" > "$out.tmp"
  mv "$out.tmp" "$out"
fi
