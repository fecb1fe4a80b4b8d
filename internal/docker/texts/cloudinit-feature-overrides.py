# Feature switches of cloud-init for this image.
# A failure in user data is logged and boot continues instead of stopping the stage.
ERROR_ON_USER_DATA_FAILURE = False
