#!/bin/bash
# Builds GRUB's removable-media EFI boot file with a prefix on the EFI partition and puts GRUB's
# modules on the boot file system, without probing any device. The image is not signed.
#
# Usage: mk-efi-image-rootless.sh TARGET
set -eu

TARGET="$1"
MODULE_DIR="/usr/lib/grub/$TARGET"
if [ ! -d "$MODULE_DIR" ]; then
  echo "mk-efi-image-rootless.sh: no GRUB module directory at $MODULE_DIR" >&2
  exit 1
fi
case "$TARGET" in
  x86_64-efi) BOOT_FILE=BOOTX64.EFI ;;
  *)
    echo "mk-efi-image-rootless.sh: unsupported install target '$TARGET'" >&2
    exit 1
    ;;
esac
if ! command -v grub-mkimage >/dev/null 2>&1; then
  echo "mk-efi-image-rootless.sh: grub-mkimage not found on PATH" >&2
  exit 1
fi

mkdir -p /boot/efi/EFI/BOOT /boot/efi/EFI/ubuntu /boot/grub
OUTPUT="/boot/efi/EFI/BOOT/$BOOT_FILE"
grub-mkimage -d "$MODULE_DIR" -p /EFI/BOOT -o "$OUTPUT" -O "$TARGET" \
  part_gpt fat ext2 normal linux search search_fs_uuid configfile echo test all_video gzio efi_gop efi_uga
if [ ! -s "$OUTPUT" ]; then
  echo "mk-efi-image-rootless.sh: grub-mkimage produced an empty or missing $OUTPUT" >&2
  exit 1
fi
cp "$OUTPUT" /boot/efi/EFI/ubuntu/grubx64.efi
mkdir -p "/boot/grub/$TARGET"
cp -R "$MODULE_DIR/." "/boot/grub/$TARGET/"
