#!/bin/bash
# Writes the kernel configuration of the image to /tmp/kernel_config, headed by the path it was
# read from. Without one (a container build holds no kernel tree), the file lists the installed
# kernel packages as comments instead.
set -e
out=/tmp/kernel_config

config=
for f in /lib/modules/*/build/.config /boot/config-*; do
  if [ -f "$f" ]; then
    config=$f
    break
  fi
done

if [ -n "$config" ]; then
  {
    echo "# Kernel configuration from: $config"
    cat "$config"
  } >"$out"
  exit 0
fi

list_kernel_packages() {
  local listing
  if command -v dpkg >/dev/null 2>&1; then
    listing=$(dpkg -l) || return 1
    printf '%s\n' "$listing" | grep 'linux-' || true
  elif command -v rpm >/dev/null 2>&1; then
    listing=$(rpm -qa) || return 1
    printf '%s\n' "$listing" | grep '^kernel' || true
  elif command -v zopk >/dev/null 2>&1; then
    listing=$(zopk list installed) || return 1
    printf '%s\n' "$listing" | grep '^linux' || true
  else
    return 1
  fi
}

{
  echo "# Kernel configuration not available in container build"
  echo "# Installed kernel packages:"
  list_kernel_packages || echo "# Could not list kernel packages"
} >"$out"
