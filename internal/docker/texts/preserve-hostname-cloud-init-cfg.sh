#!/bin/bash
# Keeps the host name given at first boot: cloud-init must not set it again.
sed -i '/^preserve_hostname/ s/false/true/' /etc/cloud/cloud.cfg
