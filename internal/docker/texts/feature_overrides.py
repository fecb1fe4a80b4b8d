# Managed by the image bake: cloud-init feature settings of this image.
#
# A failing user-data part is logged and the boot goes on; it does not stop cloud-init.
ERROR_ON_USER_DATA_FAILURE = False
