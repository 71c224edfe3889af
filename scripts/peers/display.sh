# The end-to-end shell test starts its own virtual display (xvfb-run -a); this peer
# only makes sure the packages for it are installed.
PEER_PACKAGES+=(display)
peer_display_start() { :; }
peer_display_stop() { :; }
