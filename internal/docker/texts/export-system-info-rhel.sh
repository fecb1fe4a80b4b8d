#!/bin/bash
# Writes facts about the image to /tmp/system_info.json: kernel version, OS, boot parameters,
# Python version and SELinux status.
set -e
out=/tmp/system_info.json

json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  printf '"%s"' "$s"
}

os_release_value() {
  sed -n "s/^$1=//p" /etc/os-release 2>/dev/null | head -n 1 | tr -d '"' || true
}

kernel_version=$(rpm -qa --queryformat '%{VERSION}-%{RELEASE}\n' kernel 2>/dev/null | head -n 1 || true)
if [ -z "$kernel_version" ] || [ "$kernel_version" = unknown ]; then
  for d in /lib/modules/*; do
    [ -e "$d" ] && kernel_version=${d##*/}
    break
  done
fi
kernel_version=${kernel_version:-unknown}

boot_parameters=
if [ -r /proc/cmdline ]; then
  boot_parameters=$(cat /proc/cmdline)
elif [ -f /boot/grub2/grub.cfg ]; then
  boot_parameters=$(grep -m 1 'linux.*vmlinuz' /boot/grub2/grub.cfg || true)
fi

python_version="not installed"
if command -v python3 >/dev/null 2>&1; then
  python_version=$(python3 --version 2>&1 | awk '{ print $2 }' || true)
fi

lower() { tr '[:upper:]' '[:lower:]'; }
if command -v getenforce >/dev/null 2>&1; then
  if mode=$(getenforce); then selinux=$(printf '%s' "$mode" | lower); else selinux=unknown; fi
elif [ -f /etc/selinux/config ]; then
  if mode=$(sed -n 's/^SELINUX=//p' /etc/selinux/config); then
    selinux=$(printf '%s' "$mode" | head -n 1 | lower)
  else
    selinux=unknown
  fi
else
  selinux=unknown
fi

cat >"$out" <<JSON
{"kernel_version": $(json_string "$kernel_version"), "os": {"name": $(json_string "$(os_release_value NAME)"), "version": $(json_string "$(os_release_value VERSION_ID)"), "description": $(json_string "$(os_release_value PRETTY_NAME)"), "family": "RedHat", "pkg_mgr": "yum"}, "boot_parameters": $(json_string "$boot_parameters"), "python_version": $(json_string "$python_version"), "selinux": {"status": $(json_string "$selinux")}}
JSON

if command -v jq >/dev/null 2>&1; then
  jq '.' "$out" >"$out.tmp"
  mv "$out.tmp" "$out"
fi
